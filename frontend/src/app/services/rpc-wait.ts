import { Observable, firstValueFrom, map, race, timer } from 'rxjs';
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
