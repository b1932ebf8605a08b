/** Rules of the task pages: cron texts in English, run states, counts and row actions. */
import { BadgeTone } from '../../shared/badge';
import { toDate } from '../../shared/format';

const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];

/** "9 AM", "5:30 PM"; none when the hour or the minute is not a number. */
export function clockText(hour: string, minute: string): string | null {
  const h = parseInt(hour, 10);
  const m = parseInt(minute, 10);
  if (Number.isNaN(h) || Number.isNaN(m)) return null;
  const suffix = h < 12 ? 'AM' : 'PM';
  const shown = h === 0 ? 12 : h > 12 ? h - 12 : h;
  return `${shown}${m !== 0 ? `:${String(m).padStart(2, '0')}` : ''} ${suffix}`;
}

/** A five-field cron text in plain English; anything it cannot read is shown unchanged. */
export function cronToEnglish(cron: string): string {
  const fields = cron.trim().split(/\s+/);
  if (fields.length !== 5) return cron;
  const [minute, hour, day, month, weekday] = fields;
  if (minute === '*' && hour === '*') return 'Every minute';
  const everyMin = /^\*\/(\d+)$/.exec(minute);
  if (everyMin) return `Every ${everyMin[1]} minutes`;
  const everyHour = /^\*\/(\d+)$/.exec(hour);
  if (everyHour) return `Every ${everyHour[1]} hours`;
  const anyDate = day === '*' && month === '*';
  if (hour === '*' && anyDate && weekday === '*') {
    const m = parseInt(minute, 10);
    if (m === 0) return 'Every hour';
    return Number.isNaN(m) ? cron : `Every hour at :${String(m).padStart(2, '0')}`;
  }
  if (!anyDate || hour === '*') return cron;
  const clock = clockText(hour, minute);
  if (!clock) return cron;
  if (weekday === '*') return `Daily at ${clock}`;
  if (weekday === '1-5') return `Weekdays at ${clock}`;
  if (/^[0-7]$/.test(weekday)) return `${WEEKDAYS[Number(weekday)]}s at ${clock}`;
  return cron;
}

export function stateTone(state: string): BadgeTone {
  switch (state) {
    case 'COMPLETED':
      return 'green';
    case 'RUNNING':
      return 'blue';
    case 'PENDING_PASSPHRASE':
    case 'WAITING_FOR_PERMISSION':
    case 'WAITING':
      return 'amber';
    case 'FAILED':
    case 'REJECTED':
    case 'CANCELLED':
      return 'red';
    default:
      return 'grey';
  }
}

/** A run still going: on the gateway (RUNNING) or waiting for another task's run to end (WAITING); both can be stopped. */
export function inProgress(state: string): boolean {
  return state === 'RUNNING' || state === 'WAITING';
}

export type RunFilter = 'all' | 'running' | 'completed' | 'failed';

export const RUN_FILTERS: readonly { id: RunFilter; label: string; state?: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'running', label: 'Running', state: 'RUNNING' },
  { id: 'completed', label: 'Completed', state: 'COMPLETED' },
  { id: 'failed', label: 'Failed', state: 'FAILED' },
];

/** "3 runs", "1 run · failed". */
export function runCountText(count: number, filter: RunFilter): string {
  const base = `${count} ${count === 1 ? 'run' : 'runs'}`;
  const f = RUN_FILTERS.find((x) => x.id === filter);
  return filter === 'all' || !f ? base : `${base} · ${f.label.toLowerCase()}`;
}

/** The action button of a row that is not running. */
export function rowAction(state: string): { label: string; icon: string; rerun: boolean } {
  if (state === 'WAITING_FOR_INPUT') return { label: 'Continue', icon: 'play', rerun: false };
  if (['COMPLETED', 'FAILED', 'CANCELLED', 'REJECTED'].includes(state)) return { label: 'Re-run', icon: 'rotate-ccw', rerun: true };
  return { label: 'Open', icon: 'rotate-ccw', rerun: true };
}

export function deleteOneText(instruction: string, id: string): string {
  const shown = instruction ? (instruction.length > 40 ? `${instruction.slice(0, 40)}...` : instruction) : id;
  return `Are you sure you want to permanently delete task "${shown}"? This action cannot be undone.`;
}

export function clearAllText(n: number): string {
  return `Are you sure you want to permanently delete all ${n} task${n === 1 ? '' : 's'} from history (including any active filters)? This action cannot be undone.`;
}

/** When a job run last moved: "9:05 AM EST" and its day word, or "--". */
export function runTimeText(run: { completed_at?: string | null; started_at?: string | null; created_at?: string | null }, now = new Date()): string {
  const d = toDate(run.completed_at || run.started_at || run.created_at || null);
  if (!d) return '--';
  const clock = d.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit', timeZoneName: 'short' });
  const startOf = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((startOf(now) - startOf(d)) / 86_400_000);
  const day = days === 0 ? 'Today' : days === 1 ? 'Yesterday' : d.toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
  return `${clock} · ${day}`;
}
