import { KeloShell, ShellEvent, Unlisten } from '../app/core/shell';

type Handler = (e: ShellEvent) => void;
type CommandFn = (args: Record<string, unknown>) => unknown;

/**
 * A stand-in for the desktop shell's script interface: commands answer from a table
 * (a function, or a value), events are fired by the test.
 */
export class FakeShell implements KeloShell {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private readonly listeners = new Map<string, Set<Handler>>();
  private readonly commands = new Map<string, CommandFn>();
  private nextId = 1;

  /** Every command not answered here fails the way the shell fails unknown commands. */
  answer(cmd: string, fn: CommandFn | unknown): this {
    this.commands.set(cmd, typeof fn === 'function' ? (fn as CommandFn) : () => fn);
    return this;
  }

  invoke(cmd: string, args: object = {}): Promise<unknown> {
    this.calls.push({ cmd, args: args as Record<string, unknown> });
    const fn = this.commands.get(cmd);
    if (!fn) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(fn(args as Record<string, unknown>));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  listen<T = unknown>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten> {
    const set = this.listeners.get(event) ?? new Set<Handler>();
    this.listeners.set(event, set);
    const h = handler as Handler;
    set.add(h);
    return Promise.resolve(() => set.delete(h));
  }

  emit(event: string, payload?: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h({ event, id: this.nextId++, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

/** A promise whose settling the test decides. */
export function deferred<T = unknown>(): { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void } {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending promise callbacks run (fake timers do not drive microtasks). */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

/** What a promise came to, without waiting for it to settle. */
export function track<T>(p: Promise<T>): { state: 'pending' | 'fulfilled' | 'rejected'; value?: T; error?: unknown } {
  const t: { state: 'pending' | 'fulfilled' | 'rejected'; value?: T; error?: unknown } = { state: 'pending' };
  p.then(
    (v) => {
      t.state = 'fulfilled';
      t.value = v;
    },
    (e) => {
      t.state = 'rejected';
      t.error = e;
    },
  );
  return t;
}
