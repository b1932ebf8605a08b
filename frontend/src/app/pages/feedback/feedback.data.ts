/** Fixed tables of the feedback board: statuses, severities and the sample items of a new board. */
import { BadgeTone } from '../../shared/badge';

export type ItemType = 'bug' | 'feature';

export interface FeedbackComment {
  id: string;
  text: string;
  createdAt: string;
}

export interface FeedbackItem {
  id: string;
  type: ItemType;
  title: string;
  description: string;
  stepsToReproduce: string;
  useCase: string;
  severity: string;
  tags: string[];
  status: string;
  votes: number;
  userVoted: boolean;
  comments: FeedbackComment[];
  createdAt: string;
}

export const FEEDBACK_KEY = 'kelo_feedback';

export const STATUS_LABELS: Record<string, string> = {
  open: 'Open',
  'in-progress': 'In Progress',
  planned: 'Planned',
  resolved: 'Resolved',
  completed: 'Completed',
  declined: 'Declined',
  closed: 'Closed',
};

export const STATUS_TONES: Record<string, BadgeTone> = {
  open: 'green',
  'in-progress': 'blue',
  planned: 'amber',
  resolved: 'accent',
  completed: 'accent',
  declined: 'red',
  closed: 'grey',
};

export const SECTION_STATUSES: Record<ItemType, readonly string[]> = {
  bug: ['open', 'in-progress', 'resolved', 'closed'],
  feature: ['open', 'planned', 'in-progress', 'completed', 'declined'],
};

export const SEVERITIES = [
  { value: 'low', label: 'Low — Minor inconvenience' },
  { value: 'medium', label: 'Medium — Noticeable issue' },
  { value: 'high', label: 'High — Breaks my workflow' },
  { value: 'critical', label: 'Critical — App is unusable' },
] as const;

export const SECTION_TEXTS: Record<ItemType, { line: string; noun: string; first: string; file: string; heading: string; submit: string; titleHint: string; descriptionHint: string }> = {
  bug: {
    line: "Browse existing bug reports and upvote ones you've hit — duplicates collapse into one.",
    noun: 'bug reports',
    first: 'report a bug!',
    file: 'Report Bug',
    heading: 'Report a Bug',
    submit: 'Bug Report',
    titleHint: 'Brief description of the bug…',
    descriptionHint: 'What happened? What did you expect instead?',
  },
  feature: {
    line: 'Vote on features you want. The most upvoted get prioritized first.',
    noun: 'feature requests',
    first: 'request a feature!',
    file: 'Request Feature',
    heading: 'Request a Feature',
    submit: 'Feature Request',
    titleHint: 'What feature do you need?',
    descriptionHint: 'Describe the feature in detail…',
  },
};

const HOUR = 3_600_000;
const DAY = 24 * HOUR;

/** The six items a new board starts with, dated back from `now`. */
export function sampleItems(now: number): FeedbackItem[] {
  const at = (ago: number) => new Date(now - ago).toISOString();
  const comment = (id: string, text: string, ago: number): FeedbackComment => ({ id, text, createdAt: at(ago) });
  const item = (i: Omit<FeedbackItem, 'userVoted' | 'stepsToReproduce' | 'useCase'> & Partial<FeedbackItem>): FeedbackItem => ({
    stepsToReproduce: '',
    useCase: '',
    userVoted: false,
    ...i,
  });
  return [
    item({
      id: 'b1',
      type: 'bug',
      title: 'App hangs when running 3+ tasks simultaneously',
      description: 'Starting a third task while two are still running freezes the window until one of them finishes.',
      stepsToReproduce: '1. Start a long research task\n2. Start a second task\n3. Start a third task and try to scroll the chat',
      severity: 'high',
      tags: ['performance', 'tasks'],
      status: 'open',
      votes: 24,
      comments: [comment('c1', 'Same here with four scheduled jobs.', 2 * DAY), comment('c2', 'Happens to me on Windows too.', 5 * HOUR)],
      createdAt: at(5 * DAY),
    }),
    item({
      id: 'b2',
      type: 'bug',
      title: 'Desktop vision fails to find elements in VS Code',
      description: 'The agent cannot click buttons in the VS Code sidebar; it reports that the element was not found.',
      stepsToReproduce: '1. Open VS Code\n2. Ask Kelo to open the Extensions view\n3. Watch the task fail on the click step',
      severity: 'medium',
      tags: ['desktop', 'vision', 'vscode'],
      status: 'in-progress',
      votes: 18,
      comments: [comment('c3', 'Also seen with the dark high-contrast theme.', 12 * HOUR)],
      createdAt: at(3 * DAY),
    }),
    item({
      id: 'b3',
      type: 'bug',
      title: 'Vault passphrase prompt reappears after unlock',
      description: 'After unlocking the vault the passphrase prompt shows up again at the next task.',
      stepsToReproduce: '1. Unlock the vault\n2. Run a task that reads a stored credential\n3. The prompt appears again',
      severity: 'medium',
      tags: ['vault', 'ui'],
      status: 'resolved',
      votes: 11,
      comments: [],
      createdAt: at(7 * DAY),
    }),
    item({
      id: 'f1',
      type: 'feature',
      title: 'Voice input for agent commands',
      description: 'Let me speak a task instead of typing it, with a push-to-talk button in the chat.',
      useCase: 'Giving the agent quick instructions while my hands are busy.',
      severity: '',
      tags: ['voice', 'accessibility', 'ux'],
      status: 'planned',
      votes: 47,
      comments: [comment('c4', 'Would love this.', DAY), comment('c5', 'Yes please, with a wake word.', 8 * HOUR), comment('c6', '+1 for accessibility.', 2 * HOUR)],
      createdAt: at(10 * DAY),
    }),
    item({
      id: 'f2',
      type: 'feature',
      title: 'Global hotkey to open Kelo from anywhere',
      description: 'A system-wide shortcut that brings the Kelo window to the front with the chat focused.',
      useCase: 'Asking the agent something without hunting for the window.',
      severity: '',
      tags: ['hotkey', 'productivity'],
      status: 'open',
      votes: 38,
      comments: [comment('c7', 'This would make it feel native.', 6 * HOUR)],
      createdAt: at(8 * DAY),
    }),
    item({
      id: 'f3',
      type: 'feature',
      title: 'Dark mode toggle in sidebar',
      description: 'A quick switch between light and dark themes right in the sidebar.',
      useCase: 'Switching themes at night without opening the settings.',
      severity: '',
      tags: ['ui', 'dark-mode'],
      status: 'in-progress',
      votes: 22,
      comments: [],
      createdAt: at(4 * DAY),
    }),
  ];
}
