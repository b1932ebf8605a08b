/** Rules of the Analytics page: the report records and how their numbers read. */

export const PERIODS = [
  { id: '7d', label: '7 Days' },
  { id: '30d', label: '30 Days' },
  { id: 'all', label: 'All Time' },
] as const;

export type Period = (typeof PERIODS)[number]['id'];

export interface Summary {
  total_tasks: number;
  completed_tasks: number;
  failed_tasks: number;
  total_cost_usd: number;
  total_tokens: number;
  avg_duration_seconds: number;
}

export interface SkillRow {
  skill_name: string;
  task_count: number;
  avg_duration_seconds: number;
  total_cost_usd: number;
}

export interface DayRow {
  date: string;
  task_count: number;
  cost_usd: number;
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});

export function summaryFrom(value: unknown): Summary {
  const v = obj(value);
  return {
    total_tasks: num(v['total_tasks']),
    completed_tasks: num(v['completed_tasks']),
    failed_tasks: num(v['failed_tasks']),
    total_cost_usd: num(v['total_cost_usd']),
    total_tokens: num(v['total_tokens']),
    avg_duration_seconds: num(v['avg_duration_seconds']),
  };
}

export function skillRowsFrom(value: unknown): SkillRow[] {
  const list = obj(value)['skills'];
  if (!Array.isArray(list)) return [];
  return list.map((r) => {
    const v = obj(r);
    return {
      skill_name: typeof v['skill_name'] === 'string' ? v['skill_name'] : 'unknown',
      task_count: num(v['task_count']),
      avg_duration_seconds: num(v['avg_duration_seconds']),
      total_cost_usd: num(v['total_cost_usd']),
    };
  });
}

/** The day rows, newest first by their date text; equal dates keep their order. */
export function dayRowsFrom(value: unknown): DayRow[] {
  const list = obj(value)['days'];
  if (!Array.isArray(list)) return [];
  const rows = list.map((r) => {
    const v = obj(r);
    return { date: typeof v['date'] === 'string' ? v['date'] : '', task_count: num(v['task_count']), cost_usd: num(v['cost_usd']) };
  });
  return rows.sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
}

export function costText(usd: number): string {
  if (!usd) return '$0.00';
  if (usd < 0.01) return '<$0.01';
  return `$${usd.toFixed(2)}`;
}

export function durationText(seconds: number): string {
  if (!seconds) return '--';
  if (seconds < 60) return `${Math.round(seconds)}s`;
  return `${(seconds / 60).toFixed(1)} min`;
}

export function tokensText(n: number): string {
  if (!n) return '0';
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return String(n);
}

/** "Mon, Jan 5" for the local day of a year-month-day text; anything unreadable unchanged. */
export function dayText(date: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return date;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (Number.isNaN(d.getTime())) return date;
  return d.toLocaleDateString('en-US', { weekday: 'short', month: 'short', day: 'numeric' });
}

/** A day's bar width in percent of the busiest shown day. */
export function barWidth(count: number, rows: readonly DayRow[]): number {
  const most = Math.max(1, ...rows.map((r) => r.task_count));
  return (count / most) * 100;
}

/** "1 task", "2 tasks". */
export function counted(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}
