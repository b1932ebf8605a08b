import { DestroyRef, Injectable, inject } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { filter } from 'rxjs';
import { BridgeService, RpcResponse } from '../core/bridge.service';
import { DesktopShellService } from '../core/desktop-shell.service';
import { Unlisten } from '../core/shell';
import { sendAndWait } from './rpc-wait';

export interface ScheduledJob {
  id: string;
  name?: string;
  instruction: string;
  cron: string;
  enabled: boolean;
  next_run?: string | number | null;
  last_run?: string | number | null;
  created_at?: string | number | null;
}

export interface JobRun {
  id: string;
  status: string;
  result?: string | null;
  error?: string | null;
  created_at?: string | null;
  started_at?: string | null;
  completed_at?: string | null;
}

/** The scheduler's jobs and their runs, on the bridge's message stream; each call waits `limitMs`. */
@Injectable({ providedIn: 'root' })
export class JobsService {
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);

  list(limitMs: number): Promise<RpcResponse | null> {
    return sendAndWait(this.bridge, 'job_list', {}, limitMs);
  }

  create(limitMs: number, instruction: string, cron?: string, name?: string): Promise<RpcResponse | null> {
    const args = cron === undefined ? { instruction } : { instruction, cron, name };
    return sendAndWait(this.bridge, 'job_create', args, limitMs);
  }

  toggle(limitMs: number, id: string, enabled: boolean): Promise<RpcResponse | null> {
    return sendAndWait(this.bridge, 'job_toggle', { id, enabled }, limitMs);
  }

  delete(limitMs: number, id: string): Promise<RpcResponse | null> {
    return sendAndWait(this.bridge, 'job_delete', { id, job_type: 'scheduled' }, limitMs);
  }

  /** The job and its newest runs, or the runs after `cursor` (the `next_cursor` of the page before). */
  get(limitMs: number, id: string, cursor?: string): Promise<RpcResponse | null> {
    return sendAndWait(this.bridge, 'job_get', cursor === undefined ? { id } : { id, cursor }, limitMs);
  }

  rename(limitMs: number, id: string, name: string): Promise<RpcResponse | null> {
    return sendAndWait(this.bridge, 'job_rename', { id, name }, limitMs);
  }

  /** Runs `load` at each "connected", on every change of the queue and whenever a run starts waiting for another's to end, until the page closes. */
  reloadOn(destroyRef: DestroyRef, load: () => void): void {
    this.bridge.connectionStatus$
      .pipe(
        filter((s) => s === 'connected'),
        takeUntilDestroyed(destroyRef),
      )
      .subscribe(() => load());
    destroyRef.onDestroy(this.onQueueUpdated(load));
    destroyRef.onDestroy(this.onEvent('task_waiting', load));
  }

  /** Calls `handler` on every change of the queue until the returned function is called. */
  onQueueUpdated(handler: () => void): () => void {
    return this.onEvent('task_queue_updated', handler);
  }

  private onEvent(event: string, handler: () => void): () => void {
    let unlisten: Unlisten | undefined;
    let dropped = false;
    this.shell.listen(event, () => handler()).then(
      (u) => (dropped ? u() : (unlisten = u)),
      () => undefined,
    );
    return () => {
      dropped = true;
      unlisten?.();
    };
  }
}

/** The scheduled jobs of a `job_list` answer. */
export function scheduledOf(result: unknown): ScheduledJob[] {
  const list = (result as { scheduled?: unknown } | null)?.scheduled;
  return Array.isArray(list) ? list.filter((j): j is ScheduledJob => !!j && typeof j === 'object') : [];
}
