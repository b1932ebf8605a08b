// Reading a plain-language task: which built-in skill it points to, when it should run,
// what the job should be called and how it splits into steps. Pure text functions.

export interface SkillMatch {
  id: string;
  label: string;
  icon: string;
  iconBg: string;
}

export interface Schedule {
  cron: string;
  label: string;
}

export type Trigger = { type: 'webhook'; label: string } | { type: 'cron'; label: string; cron: string } | { type: 'manual'; label: string };

export interface TaskTemplate {
  ref: string;
  instruction: string;
  blocked_by: string[];
}

const SKILLS: readonly (SkillMatch & { keywords: readonly string[] })[] = [
  {
    id: 'email_triage',
    label: 'Email Triage',
    icon: 'mail',
    iconBg: 'bg-blue-50 text-blue-600 dark:bg-blue-500/15 dark:text-blue-400',
    keywords: ['email triage', 'triage email', 'triage inbox', 'triage my email', 'triage my inbox', 'check email', 'check my email', 'check inbox'],
  },
  {
    id: 'email_composer',
    label: 'Email Composer',
    icon: 'send',
    iconBg: 'bg-indigo-50 text-indigo-600 dark:bg-indigo-500/15 dark:text-indigo-400',
    keywords: [
      'compose email',
      'write email',
      'send email',
      'draft email',
      'email compose',
      'send a report',
      'send report',
      'send digest',
      'send a digest',
      'compose digest',
      'compose a digest',
      'email someone',
    ],
  },
  {
    id: 'doc_summarizer',
    label: 'Doc Summarizer',
    icon: 'file-text',
    iconBg: 'bg-emerald-50 text-emerald-600 dark:bg-emerald-500/15 dark:text-emerald-400',
    keywords: ['summarize', 'summary', 'summarise', 'summarize doc', 'summarize document', 'doc summary', 'document summary'],
  },
  {
    id: 'form_filler',
    label: 'Form Filler',
    icon: 'clipboard',
    iconBg: 'bg-amber-50 text-amber-600 dark:bg-amber-500/15 dark:text-amber-400',
    keywords: ['fill form', 'form fill', 'form filler', 'fill out form', 'fill out the form', 'fill application'],
  },
  {
    id: 'app_launcher',
    label: 'App Launcher',
    icon: 'monitor',
    iconBg: 'bg-purple-50 text-purple-600 dark:bg-purple-500/15 dark:text-purple-400',
    keywords: ['launch app', 'app launch', 'open app', 'start app', 'app launcher', 'open application'],
  },
];

export function matchSkill(text: string): SkillMatch | null {
  const lower = text.toLowerCase();
  for (const { keywords, ...skill } of SKILLS) {
    if (keywords.some((k) => lower.includes(k))) return skill;
  }
  return null;
}

const DAY_NAMES = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];
const HOUR_WORDS: readonly [string, number][] = [
  ['morning', 9],
  ['afternoon', 14],
  ['evening', 18],
  ['night', 22],
  ['noon', 12],
  ['midday', 12],
];

/** `word` (or its plural) as a word of its own in the lower-case text. */
function wholeWord(lower: string, word: string): boolean {
  return new RegExp(`\\b${word}s?\\b`).test(lower);
}

function clockText(hour: number, minute: number): string {
  const suffix = hour < 12 ? 'AM' : 'PM';
  const shown = hour === 0 ? 12 : hour > 12 ? hour - 12 : hour;
  const minutes = minute > 0 ? `:${String(minute).padStart(2, '0')}` : '';
  return `${shown}${minutes} ${suffix}`;
}

// A time of day as people write one: "at 9am", "at 2:30 pm", "at 17:45", "at 6 o'clock". A bare
// number after "at" is none ("look at 3 files"), and neither is an hour or minute no clock has.
const CLOCK_TIME = /\bat\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm|o'clock)?(?!\w)/g;

function clockTime(lower: string): [number, number] | null {
  for (const m of lower.matchAll(CLOCK_TIME)) {
    const [, h, mm, suffix] = m;
    if (mm === undefined && suffix === undefined) continue;
    let hour = Number(h);
    const minute = mm === undefined ? 0 : Number(mm);
    if (minute > 59) continue;
    if (suffix === 'am' || suffix === 'pm') {
      if (hour < 1 || hour > 12) continue;
      if (suffix === 'pm' && hour < 12) hour += 12;
      if (suffix === 'am' && hour === 12) hour = 0;
    } else if (hour > 23) {
      continue;
    }
    return [hour, minute];
  }
  return null;
}

const PERIODS =
  'minutes?|mins?|hours?|hrs?|days?|weeks?|months?|mornings?|afternoons?|evenings?|nights?|weekdays?|weekends?|' +
  'mondays?|tuesdays?|wednesdays?|thursdays?|fridays?|saturdays?|sundays?';
// Words that say when, each a whole word: "every" counts only before a period ("every 5 minutes",
// "every Friday"), not in "everything", "everyone" or "every file"; "night" not in "knight".
const SCHEDULE_WORDS: readonly RegExp[] = [
  new RegExp(`\\b(?:every|each)\\s+(?:\\d+\\s*|other\\s+)?(?:${PERIODS})\\b`),
  /\b(?:daily|weekly|hourly|monthly|nightly|twice a day|twice daily)\b/,
  /\b(?:mornings?|afternoons?|evenings?|nights?|weekdays?|weekends?)\b/,
  /\b(?:mondays?|tuesdays?|wednesdays?|thursdays?|fridays?|saturdays?|sundays?)\b/,
  /\bmon-fri\b/,
];

/** Whether the text says when it should run: a schedule word or a time of day. */
export function hasSchedule(text: string): boolean {
  const t = text.toLowerCase();
  return SCHEDULE_WORDS.some((w) => w.test(t)) || clockTime(t) !== null;
}

export function parseSchedule(text: string): Schedule {
  const t = text.toLowerCase();
  if (t.includes('every minute')) return { cron: '* * * * *', label: 'Every minute' };
  if (t.includes('every hour') || t.includes('hourly')) return { cron: '0 * * * *', label: 'Every hour' };
  if (t.includes('twice a day') || t.includes('twice daily')) return { cron: '0 9,17 * * *', label: 'Twice daily (9 AM & 5 PM)' };

  const minutes = /every\s+(\d+)\s*(?:minutes|minute|mins|min)/.exec(t);
  if (minutes) {
    const n = Number(minutes[1]);
    if (n >= 1 && n <= 59) return { cron: `*/${n} * * * *`, label: `Every ${n} minute${n === 1 ? '' : 's'}` };
  }
  const hours = /every\s+(\d+)\s*(?:hours|hour)/.exec(t);
  if (hours) {
    const n = Number(hours[1]);
    if (n >= 1 && n <= 23) return { cron: `0 */${n} * * *`, label: `Every ${n} hour${n === 1 ? '' : 's'}` };
  }

  let hour = 9;
  let minute = 0;
  const time = clockTime(t);
  if (time) {
    [hour, minute] = time;
  } else {
    const word = HOUR_WORDS.find(([w]) => wholeWord(t, w));
    if (word) hour = word[1];
  }

  let dow = '*';
  if (['weekday', 'week day', 'mon-fri', 'monday to friday', 'monday through friday'].some((w) => t.includes(w))) dow = '1-5';
  else if (wholeWord(t, 'weekend')) dow = '0,6';
  else {
    const day = DAY_NAMES.findIndex((d) => wholeWord(t, d));
    if (day >= 0) dow = String(day);
  }

  const clock = clockText(hour, minute);
  let label: string;
  if (dow === '*') label = `Daily at ${clock}`;
  else if (dow === '1-5') label = `Weekdays at ${clock}`;
  else if (dow === '0,6') label = `Weekends at ${clock}`;
  else {
    const name = DAY_NAMES[Number(dow)];
    label = `Every ${name.charAt(0).toUpperCase()}${name.slice(1)} at ${clock}`;
  }
  return { cron: `${minute} ${hour} * * ${dow}`, label };
}

const PERIOD_WORDS =
  'morning|afternoon|evening|night|weekday|weekend|monday|tuesday|wednesday|thursday|friday|saturday|sunday|minute|hour|day|week|month';

export function cleanInstruction(text: string): string {
  const cleaned = text
    .replace(/^\s*(?:please|can you|i want to|i'd like to|run|start|execute|set up|create|make)\s+/i, '')
    .replace(/\bevery\s+\d+\s*(?:minutes?|mins?|hours?|hrs?)\b/gi, '')
    .replace(new RegExp(`\\b(?:every|each)\\s+(?:${PERIOD_WORDS})\\b`, 'gi'), '')
    .replace(/\bat\s+\d{1,2}(?::\d{2})?\s*(?:am|pm)?\b/gi, '')
    .replace(/\b(?:daily|weekly|hourly|monthly|nightly)\b/gi, '')
    .replace(/mon-fri|monday to friday|monday through friday/gi, '')
    .replace(/^\s*when\s+(?:a\s+)?webhook\s+(?:fires|fire|triggers|trigger|is called)[,.]?\s*/i, '')
    .replace(/^\s*(?:whenever|when|if)\s+/i, '')
    .replace(/\s+\./g, '.')
    .replace(/^[\s,.]+|[\s,.]+$/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  return cleaned === '' ? text.trim() : cleaned;
}

const NAME_CUT_WORDS = 'once|after|then|based on|give me|combine|compare|what should|tell me|let me know';
const NAME_LIMIT = 45;

/**
 * A job's name: the task's first clause in the user's own words (what follows "then", "once",
 * "tell me"… is left out), cut at a word within 45 characters with an ellipsis.
 */
export function shortJobName(text: string): string {
  let name = text
    .replace(new RegExp(`[.,;:]\\s*(?:${NAME_CUT_WORDS})\\b[\\s\\S]*$`, 'i'), '')
    .replace(/[\s.,;:!?]+$/, '')
    .replace(/\s+/g, ' ')
    .trim();
  if (name === '') name = text.trim();
  if (name.length > NAME_LIMIT) {
    name = name.slice(0, NAME_LIMIT - 1);
    const space = name.lastIndexOf(' ');
    if (space > 15) name = name.slice(0, space);
    name = name.replace(/[\s.,;:]+$/, '') + '…';
  }
  return name.charAt(0).toUpperCase() + name.slice(1);
}

export function splitSteps(text: string): string[] {
  const steps = text
    .split(/\b(?:and then|after that|followed by|afterwards|then|next)\b|→|->|>>/i)
    .map((s) => s.trim())
    .filter((s) => s.length > 3);
  return steps.length > 0 ? steps : [text];
}

const SYNTHESIS_CUE = new RegExp(
  '\\b(?:' +
    [
      'once you(?:\\s+(?:have|get|gather|collect))?',
      'after\\s+(?:getting|gathering|fetching|reading|collecting|checking)',
      'based on\\s+(?:the|that|this|both|all|what)',
      'then\\s+(?:analyze|analyse|generate|give|produce|create|compare|combine|summarize|synthesize|recommend|decide|forecast)',
      'give me\\s+(?:a\\s+)?(?:signal|recommendation|analysis|summary|report|decision|forecast|verdict|insight)',
      '(?:compare|combine)\\s+(?:them|both|all|the results|these|the data)',
      'what should (?:i|we) do',
      'tell me what',
      'let me know if',
    ].join('|') +
    ')\\b',
  'i',
);

const SPLIT_AFTER_MARK =
  '(?:once you|after (?:getting|gathering|fetching|reading|collecting)|based on|then analyze|then generate|then give|then produce|then compare|then combine|then summarize|then recommend|give me a)';
const SPLIT_POINTS: readonly RegExp[] = [
  new RegExp(`\\.\\s+${SPLIT_AFTER_MARK}`, 'i'),
  new RegExp(`[,;]\\s*${SPLIT_AFTER_MARK}`, 'i'),
  /\s+(?:and\s+)?(?:once you have|based on that|based on both|then analyze|then compare|then synthesize|then generate|then give me a|give me a\s+(?:signal|recommendation|analysis|summary|report|decision|forecast|verdict))/i,
];
const SOURCE_SPLIT =
  /,\s*(?:and\s+)?|\s+and\s+(?=(?:open|check|read|get|fetch|monitor|watch|look at|search|find|scan|visit|navigate to|go to|pull)\b)/i;
const SOURCE_TEXT_LIMIT = 70;

export function splitGatherAndSynthesis(text: string): TaskTemplate[] | null {
  if (!SYNTHESIS_CUE.test(text)) return null;
  let at = -1;
  for (const pattern of SPLIT_POINTS) {
    const m = pattern.exec(text);
    if (m && m.index > 10) {
      at = m.index;
      break;
    }
  }
  if (at < 0) return null;
  const gathering = text.slice(0, at).trim();
  const synthesis = text.slice(at).replace(/^[,.;\s]+/, '').trim();
  if (synthesis === '' || gathering.length < 5) return null;

  let sources = gathering
    .split(SOURCE_SPLIT)
    .map((s) => s.trim())
    .filter((s) => s.length > 5);
  if (sources.length === 0) sources = [gathering];

  const data = sources.map((source, k): TaskTemplate => ({ ref: `DATA_${k}`, instruction: source, blocked_by: [] }));
  const lines = data.map((d) => {
    const shown = d.instruction.length > SOURCE_TEXT_LIMIT ? `${d.instruction.slice(0, SOURCE_TEXT_LIMIT)}...` : d.instruction;
    return `${shown}: $${d.ref}.result`;
  });
  return [...data, { ref: 'SYNTHESIS', blocked_by: data.map((d) => d.ref), instruction: `${lines.join('\n')}\n\n${synthesis}` }];
}

export function detectTrigger(text: string): Trigger {
  const t = text.toLowerCase();
  if (t.includes('webhook') || t.includes('when called') || t.includes('when triggered')) return { type: 'webhook', label: 'Webhook' };
  if (hasSchedule(text)) {
    const { cron, label } = parseSchedule(text);
    return { type: 'cron', cron, label };
  }
  return { type: 'manual', label: 'Manual' };
}
