/** The conversation's rules, free of any service so that they can be read and tested alone. */

export type ChatRole = 'user' | 'agent' | 'system' | 'briefing';

export interface ChatMessage {
  role: ChatRole;
  content: string;
  timestamp: Date;
  isThinking?: boolean;
  link?: string;
  externalLink?: string;
  linkLabel?: string;
  briefingId?: string;
  scheduleName?: string;
  /** A notice of what a suspended task still needs. */
  dependency?: boolean;
  /** The task whose text an agent message holds: text of another task never joins it. */
  taskId?: string;
}

export interface ActiveTask {
  task_id: string;
  state: string;
  skill_id?: string;
  skill_name?: string;
}

export interface PlanStep {
  tool: string;
  description: string;
  status: string;
}

export interface HistoryEntry {
  role: 'user' | 'assistant';
  content: string;
}

export const THINKING_TEXT = 'Thinking...';
export const NO_LLM_TEXT =
  '**No LLM configured.** Kelo needs at least one AI model to work. Set up your LLM provider to get started.';
export const BROWSER_RELAY_TEXT =
  "**Kelo Browser Relay required.** This task needs browser control. The extension is bundled with Kelo — install it from Chrome's extensions page.";
/** What the conversation says when the kill switch ended the task it followed. */
export const KILLED_TEXT = 'Stopped all tasks.';
/** What the conversation says when a Stop ended the task it followed. */
export const STOPPED_TEXT = 'Stopped.';
/** The failure of a run whose agent engine died: the watchdog is bringing it back. */
export const ENGINE_LOST_ERROR = 'the agent engine stopped and is being restarted';
/** What the conversation says once the restarted engine is back. */
export const ENGINE_BACK_TEXT = 'The agent engine is back. You can try again.';
/** The same, when a task typed meanwhile is on its way: it goes on by itself. */
export const ENGINE_BACK_BUSY_TEXT = 'The agent engine is back. Your latest task goes on.';
export const HISTORY_LIMIT = 8;

/** A prompt that ran out unanswered (`consent_closed` with `timed_out`): the step it asked about did not run. */
export function expiredPromptText(p: Record<string, unknown>): string {
  const secs = Number(p['timeout_secs']);
  const within = Number.isFinite(secs) && secs > 0 ? `within ${secs} s` : 'in time';
  const step = p['step_description'];
  if (p['action_type'] === 'snaptrade.execute_pending_order') {
    return `The order was not placed: its approval got no answer ${within}.`;
  }
  const named = typeof step === 'string' && step.trim() ? ` "${step.trim()}"` : '';
  return `The step${named} did not run: its approval got no answer ${within}.`;
}

/** A prompt the user denied (`consent_closed` with `denied`): the step it asked about did not run. */
export function deniedPromptText(p: Record<string, unknown>): string {
  if (p['action_type'] === 'snaptrade.execute_pending_order') return 'The order was not placed: you denied it.';
  const step = p['step_description'];
  const named = typeof step === 'string' && step.trim() ? ` "${step.trim()}"` : '';
  return `The step${named} did not run: you denied it.`;
}
/** A failure notice is held back while another non-user message is this fresh. */
export const FRESH_MESSAGE_MS = 5_000;

const NOISE: readonly RegExp[] = [
  /\*\*\w+[._]\w+\*\*\s+failed:/i,
  /tool_result/i,
  /parse_error/i,
  /action_log/i,
  /LLM call failed/i,
  /API error \d{3}/i,
];

/** Agent text that is blank or that only reports internal tool traffic. */
export function isNoiseMessage(content: unknown): boolean {
  if (typeof content !== 'string' || content.trim() === '') return true;
  return NOISE.some((re) => re.test(content));
}

const FRIENDLY: readonly [(t: string) => boolean, string][] = [
  [(t) => t.includes('529') || t.includes('overloaded'), 'The AI service is temporarily overloaded. Please try again in a moment.'],
  [(t) => t.includes('timed out') || t.includes('timeout'), 'The task timed out. Please try again.'],
  [(t) => t.includes('rate limit') || t.includes('429'), 'Rate limit reached. Please wait a moment and try again.'],
  [
    (t) => ['401', 'unauthorized', 'invalid api key', 'invalid x-api-key'].some((k) => t.includes(k)),
    'API key is invalid or expired. Check your LLM settings.',
  ],
  [(t) => t.includes('insufficient') && t.includes('credit'), 'Your AI provider account has insufficient credit. Check your billing settings.'],
  [(t) => t.includes('tool') && t.includes('not found'), 'A required connection is not set up. Check your Connections page and try again.'],
];

/** A leading "Error:", possibly namespaced ("kelo::Error:"), and the blanks after it. */
const ERROR_PREFIX = /^(?:[A-Za-z_][\w]*::)*error:\s*/i;

/** The user-facing text of a task failure. */
export function friendlyError(text: string): string {
  const lower = text.toLowerCase();
  for (const [test, words] of FRIENDLY) if (test(lower)) return words;
  // Cut by code points, so that a character outside the basic plane is never split in two.
  return `Something went wrong: ${Array.from(text.replace(ERROR_PREFIX, '')).slice(0, 200).join('')}`;
}

/** Whether any of the three tiers has both a provider and a model. */
export function isLlmConfigured(config: unknown): boolean {
  const tiers = (config as { tiers?: Record<string, { provider?: unknown; model?: unknown } | null> } | null)?.tiers;
  if (!tiers || typeof tiers !== 'object') return false;
  return ['power', 'balanced', 'vision'].some((id) => {
    const t = tiers[id];
    return !!t && typeof t === 'object' && !!t.provider && !!t.model;
  });
}

/** The conversation as the history of a new instruction: the last entries, without the thinking line. */
export function historyOf(messages: readonly ChatMessage[], limit = HISTORY_LIMIT): HistoryEntry[] {
  return messages
    .filter((m) => !m.isThinking)
    .slice(-limit)
    .map((m) => ({ role: m.role === 'user' ? 'user' : 'assistant', content: m.content }));
}

export interface MissingDependency {
  dependency_type?: string;
  display_name?: string;
  resolution?: string;
}

/** The notice for the first missing dependency, or none for an empty list. */
export function dependencyNotice(missing: unknown): Omit<ChatMessage, 'timestamp' | 'role'> | null {
  if (!Array.isArray(missing) || missing.length === 0) return null;
  const first = (missing[0] ?? {}) as MissingDependency;
  if (first.dependency_type === 'browser') {
    return { content: BROWSER_RELAY_TEXT, externalLink: 'chrome://extensions', linkLabel: 'Open Chrome Extensions' };
  }
  const name = first.display_name || 'a connection';
  const resolution = first.resolution || `Connect ${name} and try again.`;
  return { content: `**${name} required.** ${resolution}`, link: '/kelo-connections', linkLabel: `Connect ${name}` };
}

/** The notice once a suspended task's need was met while others remain: how many, then the first of them. */
export function dependencyProgressNotice(remaining: unknown): Omit<ChatMessage, 'timestamp' | 'role'> | null {
  const first = dependencyNotice(remaining);
  if (!first) return null;
  const n = (remaining as unknown[]).length;
  return {
    ...first,
    content: `Connected. Your task still waits for ${n} more ${n === 1 ? 'thing' : 'things'} before it continues.\n\n${first.content}`,
  };
}

/** Shown when a task resumes after its needs were met and the chat had not seen it resume. */
export const RESUMED_TEXT = 'Everything your task needed is connected — it is running again.';

/** The error text of a failed command answer: a text, an error object's message, else "Unknown error". */
export function answerErrorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return 'Unknown error';
}

/** The task an event names, or the empty text when it names none. */
export function taskIdOf(payload: unknown): string {
  const id = (payload as { task_id?: unknown } | null)?.task_id;
  return typeof id === 'string' ? id : '';
}

/**
 * The task to follow from the `active_tasks` answer: a bare list of task records, of which the
 * first present one that `isOwn` accepts counts (a background task is never the chat's).
 */
export function restoredTask(answer: unknown, isOwn: (id: string) => boolean): ActiveTask | null {
  if (!Array.isArray(answer)) return null;
  const first = answer.find(
    (r) => r && typeof r === 'object' && typeof r['id'] === 'string' && r['id'] !== '' && isOwn(r['id']),
  ) as Record<string, unknown> | undefined;
  if (!first) return null;
  const skill = typeof first['skill_name'] === 'string' ? first['skill_name'] : '';
  const state = typeof first['state'] === 'string' && first['state'] ? first['state'].toUpperCase() : 'RUNNING';
  return { task_id: first['id'] as string, state, skill_id: skill, skill_name: skill };
}

export function stillRunningText(skill: string): string {
  return `Skill "${skill}" is still running. Waiting for results...`;
}

/**
 * Whether a task's event gives the reason a start was refused with: the back end blocks or
 * fails a task while planning it and tells why before it answers the start with that reason.
 */
export function explainsRefusal(type: string, payload: Record<string, unknown>, error: string): boolean {
  if (type === 'task_blocked') {
    return typeof payload['explanation'] === 'string' && error === `Guardian blocked: ${payload['explanation']}`;
  }
  return type === 'task_finished' && payload['state'] === 'FAILED' && payload['error'] === error;
}
