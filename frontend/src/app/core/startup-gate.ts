import { InjectionToken } from '@angular/core';
import { KeloShell, findShell } from './shell';

export const STARTUP_QUEUE_LIMIT = 50;
export const STARTUP_LIMIT_MS = 30_000;
export const QUEUE_FULL_TEXT = 'startup queue full — too many pending IPC calls';
export const STARTUP_EXPIRED_TEXT = 'backend_ready timed out after 30s';

interface Waiter {
  resolve: () => void;
  reject: (e: Error) => void;
}

/**
 * Holds back command calls until the back end reports ready. The expiry only fails
 * the calls waiting at that moment; later calls wait for a probe or the event.
 */
export class StartupGate {
  private ready = false;
  private armed = false;
  private waiting: Waiter[] = [];

  constructor(private readonly shell: () => KeloShell | undefined) {}

  get isReady(): boolean {
    return this.ready;
  }

  get waitingCount(): number {
    return this.waiting.length;
  }

  /** Subscribes to `backend_ready` and starts the one expiry timer; runs once. */
  arm(): void {
    if (this.armed) return;
    this.armed = true;
    const shell = this.shell();
    if (shell) {
      shell.listen('backend_ready', () => this.markReady()).catch(() => undefined);
    }
    setTimeout(() => this.expire(), STARTUP_LIMIT_MS);
  }

  wait(): Promise<void> {
    if (this.ready) return Promise.resolve();
    if (this.waiting.length >= STARTUP_QUEUE_LIMIT) {
      return Promise.reject(new Error(QUEUE_FULL_TEXT));
    }
    const entered = new Promise<void>((resolve, reject) => this.waiting.push({ resolve, reject }));
    this.probe();
    return entered;
  }

  /**
   * Passes the gate, then races the command against its own limit; a late answer is dropped.
   * The limit starts only when the call leaves the gate.
   */
  async invokeWithTimeout<T = unknown>(command: string, args: object = {}, limitMs = 10_000): Promise<T> {
    await this.wait();
    const shell = this.shell();
    if (!shell) throw new Error('Not running inside the Kelo desktop shell');
    return new Promise<T>((resolve, reject) => {
      let settled = false;
      const timer = setTimeout(() => {
        if (settled) return;
        settled = true;
        reject(new Error(`${command} timed out after ${limitMs}ms`));
      }, limitMs);
      shell.invoke(command, args).then(
        (value) => {
          if (settled) return;
          settled = true;
          clearTimeout(timer);
          resolve(value as T);
        },
        (err) => {
          if (settled) return;
          settled = true;
          clearTimeout(timer);
          reject(err);
        },
      );
    });
  }

  private probe(): void {
    const shell = this.shell();
    if (!shell) return;
    shell.invoke('is_backend_ready').then(
      (answer) => {
        if (answer === true) this.markReady();
      },
      () => undefined,
    );
  }

  private markReady(): void {
    if (this.ready) return;
    this.ready = true;
    const released = this.waiting;
    this.waiting = [];
    for (const w of released) w.resolve();
  }

  private expire(): void {
    if (this.ready) return;
    const failed = this.waiting;
    this.waiting = [];
    for (const w of failed) w.reject(new Error(STARTUP_EXPIRED_TEXT));
  }
}

/** The page's one gate, armed by the entry script before the application starts. */
export const defaultStartupGate = new StartupGate(findShell);

export const STARTUP_GATE = new InjectionToken<StartupGate>('STARTUP_GATE', {
  providedIn: 'root',
  factory: () => defaultStartupGate,
});

export function startupGate(): Promise<void> {
  return defaultStartupGate.wait();
}

export function invokeWithTimeout<T = unknown>(command: string, args: object = {}, limitMs = 10_000): Promise<T> {
  return defaultStartupGate.invokeWithTimeout<T>(command, args, limitMs);
}
