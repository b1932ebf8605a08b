import { DestroyRef } from '@angular/core';
import { Observable, firstValueFrom, map, race, take, timer } from 'rxjs';
import { BridgeService, RpcResponse } from '../core/bridge.service';

/** Errors that mean the back end is still starting and the load should just be tried again. */
export function isStillStarting(error: string | undefined): boolean {
  return !!error && (error.includes('state not managed') || error.includes('.manage()'));
}

/**
 * Sends a command on the bridge's message stream and waits for its answer; none when no answer
 * came within the limit (a later answer is then ignored).
 */
export function sendAndWait(bridge: BridgeService, command: string, args: object, limitMs: number): Promise<RpcResponse | null> {
  const id = bridge.sendRpc(command, args);
  const answer: Observable<RpcResponse | null> = bridge.responseTo(id);
  return firstValueFrom(race(answer, timer(limitMs).pipe(map(() => null))));
}

/** Sends a command on the bridge's message stream; its one answer, whenever it comes. */
export function rpcAnswer(bridge: BridgeService, command: string, args: object = {}): Observable<RpcResponse> {
  const id = bridge.sendRpc(command, args);
  return bridge.responseTo(id).pipe(take(1));
}

/** The failure an answer reports: the call's error, or an `error` text in the result; none for a success. */
export function answerError(answer: RpcResponse): string | null {
  if (answer.error !== undefined) return answer.error;
  const e = (answer.result as { error?: unknown } | null | undefined)?.error;
  if (e === undefined || e === null) return null;
  return typeof e === 'string' ? e : String((e as { message?: unknown })?.message ?? 'Unknown error');
}

export const RETRY_MS = 1_000;

/** Loads again a second later while the back end is still starting; stops when the page closes. */
export class StartRetry {
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(destroyRef: DestroyRef) {
    destroyRef.onDestroy(() => {
      if (this.timer !== undefined) clearTimeout(this.timer);
    });
  }

  /** Whether the answer said "still starting"; `load` then runs again after RETRY_MS. */
  retried(answer: RpcResponse | null, load: () => void): boolean {
    if (answer?.error === undefined || !isStillStarting(answer.error)) return false;
    this.timer = setTimeout(load, RETRY_MS);
    return true;
  }
}
