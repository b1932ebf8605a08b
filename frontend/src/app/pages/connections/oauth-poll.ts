export const POLL_MS = 3_000;
export const POLL_REQUEST_LIMIT_MS = 10_000;

/**
 * Asks the cloud service's OAuth relay for the authorization code every few seconds. One request
 * is in flight at a time and each is aborted after a bound; once a code and its state arrived the
 * poll ends for good, whatever happens to them afterwards.
 */
export class OAuthPoll {
  private timer: ReturnType<typeof setInterval> | undefined;
  private inFlight: AbortController | undefined;
  private abortTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly cloudBase: string) {}

  get running(): boolean {
    return this.timer !== undefined;
  }

  /** `current` is asked before each request; false ends the poll. */
  start(state: string, current: () => boolean, onCode: (code: string, state: string) => void): void {
    this.stop();
    const timer = setInterval(() => {
      if (!current() || !state) {
        this.stop();
        return;
      }
      if (this.inFlight) return;
      void this.ask(state, timer, onCode);
    }, POLL_MS);
    this.timer = timer;
  }

  stop(): void {
    if (this.timer !== undefined) clearInterval(this.timer);
    this.timer = undefined;
    this.endRequest(true);
  }

  private async ask(state: string, timer: ReturnType<typeof setInterval>, onCode: (code: string, state: string) => void): Promise<void> {
    const ctrl = new AbortController();
    this.inFlight = ctrl;
    this.abortTimer = setTimeout(() => ctrl.abort(), POLL_REQUEST_LIMIT_MS);
    try {
      const res = await fetch(`${this.cloudBase}/oauth/poll?state=${encodeURIComponent(state)}`, {
        signal: ctrl.signal,
        credentials: 'omit',
      });
      if (!res.ok) return;
      const body = (await res.json()) as { code?: unknown; state?: unknown } | null;
      if (this.timer !== timer) return; // stopped or replaced meanwhile
      if (typeof body?.code !== 'string' || !body.code || typeof body.state !== 'string' || !body.state) return;
      this.stop();
      onCode(body.code, body.state);
    } catch {
      // unreachable, aborted or unreadable: the next tick asks again
    } finally {
      if (this.inFlight === ctrl) this.endRequest(false);
    }
  }

  private endRequest(abort: boolean): void {
    if (this.abortTimer !== undefined) clearTimeout(this.abortTimer);
    this.abortTimer = undefined;
    if (abort) this.inFlight?.abort();
    this.inFlight = undefined;
  }
}
