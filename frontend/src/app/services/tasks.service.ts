import { Injectable, inject } from '@angular/core';
import { BridgeService } from '../core/bridge.service';
import { sendAndWait } from './rpc-wait';

export interface AuditEntry {
  timestamp: string;
  action: string;
  details: string;
}

export interface RunRow {
  id: string;
  /** The name of the job, hook or workflow that started the run; empty for a task of the chat. */
  name?: string;
  instruction: string;
  type: string;
  state: string;
  createdAt: string;
  usage?: { total_tokens?: number; cost_usd?: number };
  auditTrail: AuditEntry[];
}

export const HISTORY_WAIT_MS = 5_000;

const text = (v: unknown): string => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));

function isoOf(v: unknown): string {
  if (typeof v === 'number') return new Date(v * 1000).toISOString();
  if (typeof v === 'string' && v) return v;
  return new Date().toISOString();
}

/** A task's audit trail: the steps it did not run and why; times as Unix seconds or text. */
function trailOf(trail: unknown): AuditEntry[] {
  if (!Array.isArray(trail)) return [];
  return trail.map((a) => ({
    timestamp: typeof a?.timestamp === 'number' ? isoOf(a.timestamp) : text(a?.timestamp),
    action: text(a?.action),
    details: text(a?.details),
  }));
}

/** Recorded usage, when the entry has some. */
function usageOf(v: unknown): RunRow['usage'] | undefined {
  if (!v || typeof v !== 'object') return undefined;
  const u = v as Record<string, unknown>;
  const total = typeof u['total_tokens'] === 'number' ? u['total_tokens'] : undefined;
  const cost = typeof u['cost_usd'] === 'number' ? u['cost_usd'] : undefined;
  return total === undefined && cost === undefined ? undefined : { total_tokens: total, cost_usd: cost };
}

/** One entry of the back end's history (lower-case queue status, Unix seconds) as a run row. */
export function runFromHistory(e: Record<string, unknown>): RunRow {
  const status = text(e['status']);
  const usage = usageOf(e['usage']);
  const name = text(e['name']).trim();
  return {
    id: text(e['id'] ?? e['task_id']),
    ...(name ? { name } : {}),
    instruction: text(e['instruction']),
    type: 'GENERAL',
    state: status === 'active' ? 'RUNNING' : status ? status.toUpperCase() : 'UNKNOWN',
    createdAt: isoOf(e['created_at']),
    ...(usage ? { usage } : {}),
    auditTrail: trailOf(e['audit_trail']),
  };
}

/** One entry of a `tasks` list in the run-row shape. */
export function runFromRecord(e: Record<string, unknown>): RunRow {
  const trail = (e['audit_trail'] ?? e['auditTrail']) as unknown;
  const usage = e['usage'] as RunRow['usage'] | undefined;
  return {
    id: text(e['id'] ?? e['task_id']),
    instruction: text(e['instruction']),
    type: text(e['type']) || 'GENERAL',
    state: text(e['state']) || 'UNKNOWN',
    createdAt: isoOf(e['created_at'] ?? e['createdAt']),
    ...(usage && typeof usage === 'object' ? { usage } : {}),
    auditTrail: trailOf(trail),
  };
}

/** The history answer as run rows: the back end's bare list, or an object holding `tasks`. */
export function runsFromAnswer(answer: unknown): RunRow[] {
  const isEntry = (e: unknown): e is Record<string, unknown> => !!e && typeof e === 'object';
  if (Array.isArray(answer)) return answer.filter(isEntry).map(runFromHistory);
  const tasks = (answer as { tasks?: unknown } | null)?.tasks;
  return Array.isArray(tasks) ? tasks.filter(isEntry).map(runFromRecord) : [];
}

/** One page of runs, newest first, and the cursor of the next (none after the last). */
export interface RunPage {
  rows: RunRow[];
  next: string | null;
}

/** Runs asked for at a time. */
export const RUNS_PAGE = 50;

/** A paged history answer {tasks, next_cursor}; any other answer is one page with nothing after it. */
export function runPageFromAnswer(answer: unknown): RunPage {
  const page = answer as { tasks?: unknown; next_cursor?: unknown } | null;
  if (page && typeof page === 'object' && 'next_cursor' in page && Array.isArray(page.tasks)) {
    const rows = page.tasks.filter((e): e is Record<string, unknown> => !!e && typeof e === 'object').map(runFromHistory);
    return { rows, next: typeof page.next_cursor === 'string' && page.next_cursor ? page.next_cursor : null };
  }
  return { rows: runsFromAnswer(answer), next: null };
}

/** Task runs and their history, on the bridge's message stream. */
@Injectable({ providedIn: 'root' })
export class TasksService {
  private readonly bridge = inject(BridgeService);

  /** The runs, or none when no answer came in time. */
  async history(): Promise<RunRow[] | null> {
    const answer = await sendAndWait(this.bridge, 'get_task_history', {}, HISTORY_WAIT_MS);
    if (!answer) return null;
    return answer.error !== undefined ? [] : runsFromAnswer(answer.result);
  }

  /** The page of runs after `cursor` ('' for the newest), or none when no answer came in time. */
  async historyPage(cursor: string): Promise<RunPage | null> {
    const answer = await sendAndWait(this.bridge, 'get_task_history', { limit: RUNS_PAGE, cursor }, HISTORY_WAIT_MS);
    if (!answer) return null;
    return answer.error !== undefined ? { rows: [], next: null } : runPageFromAnswer(answer.result);
  }

  stop(taskId: string): void {
    this.bridge.sendTaskCancel(taskId);
  }

  delete(taskId: string): void {
    this.bridge.sendRpc('delete_task_history', { task_id: taskId });
  }

  clearAll(): void {
    this.bridge.sendRpc('clear_task_history', {});
  }
}
