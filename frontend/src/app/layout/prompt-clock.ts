import { WritableSignal, signal } from '@angular/core';

/** The time left to answer, in whole seconds rounded up: "1:54", "0:09". */
export function timeLeftText(ms: number): string {
  const secs = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}`;
}

/** How long before its end a prompt says, politely, how much time is left. */
export const ANNOUNCED_SECS = [30, 10] as const;

/**
 * A prompt's limit: the time left (`left`, counted down each second), what a screen reader
 * is told of it (`announcement`: at 30 s and at 10 s before the end, and when more time was
 * given), and the end itself (`expired`).
 */
export class PromptClock {
  readonly left = signal('');
  readonly announcement = signal('');
  private endsAt = 0;
  private said = new Set<number>();
  private expiry: ReturnType<typeof setTimeout> | undefined;
  private ticker: ReturnType<typeof setInterval> | undefined;

  constructor(private readonly expired: () => void) {}

  start(limitMs: number): void {
    this.stop();
    this.announcement.set('');
    this.run(limitMs);
  }

  /** More time: the end moves by `addMs`, and the time now left is said. */
  extend(addMs: number): void {
    const left = this.endsAt - Date.now() + addMs;
    this.stop();
    this.run(left);
    this.announcement.set(`Time left to answer: ${timeLeftText(left)}.`);
  }

  /**
   * Asks the back end for more time (`ask`, answered {added_secs, extensions}) while `still`
   * holds, and counts the time it gave; `extensions` is how many times more it can give.
   */
  async giveMore(
    ask: () => Promise<{ added_secs?: unknown; extensions?: unknown }>, extensions: WritableSignal<number>, still: () => boolean,
  ): Promise<void> {
    if (extensions() <= 0) return;
    try {
      const r = await ask();
      if (!still()) return;
      const added = Number(r?.added_secs);
      if (!Number.isFinite(added) || added <= 0) throw new Error('no time given');
      extensions.set(Math.max(0, Number(r?.extensions) || 0));
      this.extend(added * 1000);
    } catch {
      if (!still()) return;
      extensions.set(0);
      this.announcement.set('No more time can be given to this prompt.');
    }
  }

  stop(): void {
    if (this.expiry !== undefined) clearTimeout(this.expiry);
    if (this.ticker !== undefined) clearInterval(this.ticker);
    this.expiry = undefined;
    this.ticker = undefined;
  }

  private run(limitMs: number): void {
    this.endsAt = Date.now() + limitMs;
    // A mark the prompt starts under is in its description already.
    this.said = new Set(ANNOUNCED_SECS.filter((s) => s * 1000 >= limitMs));
    this.left.set(timeLeftText(limitMs));
    this.expiry = setTimeout(() => {
      this.stop();
      this.expired();
    }, limitMs);
    this.ticker = setInterval(() => this.tick(), 1000);
  }

  private tick(): void {
    const ms = this.endsAt - Date.now();
    this.left.set(timeLeftText(ms));
    for (const mark of ANNOUNCED_SECS) {
      if (!this.said.has(mark) && ms <= mark * 1000) {
        this.said.add(mark);
        this.announcement.set(`${mark} seconds left to answer.`);
      }
    }
  }
}

/** How long the keys must have rested, since a prompt opened, before they can answer it. */
export const KEY_REST_MS = 1000;
/** The keys that answer a prompt; in a prompt that asks for text, Space types. */
export const ANSWER_KEYS: ReadonlySet<string> = new Set(['Enter', ' ', 'Spacebar', 'Escape', 'Esc']);
export const SUBMIT_KEYS: ReadonlySet<string> = new Set(['Enter', 'Escape', 'Esc']);

/**
 * Keys meant for something else do not answer a prompt that just appeared: from its opening
 * until the keys have first rested `KEY_REST_MS` (each key typed meanwhile starts the rest
 * anew), Enter, Space and Escape (`answering`) do nothing in it. Tab and the mouse work at
 * once, and once the keys have rested every key does.
 */
export class KeyRest {
  private lastKey = 0;
  private openedAt = 0;
  private armed = false;
  private held = false;
  private readonly onKey = (e: KeyboardEvent) => this.key(e);

  constructor(
    private readonly active: () => boolean,
    private readonly answering: ReadonlySet<string> = ANSWER_KEYS,
  ) {
    document.addEventListener('keydown', this.onKey, true);
    document.addEventListener('keyup', this.onKey, true);
  }

  /** A prompt shows now. */
  opened(): void {
    this.openedAt = Date.now();
    this.armed = true;
  }

  dispose(): void {
    document.removeEventListener('keydown', this.onKey, true);
    document.removeEventListener('keyup', this.onKey, true);
  }

  private key(e: KeyboardEvent): void {
    const now = Date.now();
    if (e.type === 'keyup') {
      // Space answers on its release: one whose press was held back is held back too.
      if (this.held && this.answering.has(e.key)) this.swallow(e);
      this.held = false;
      return;
    }
    if (this.armed && now - this.openedAt >= KEY_REST_MS && now - this.lastKey >= KEY_REST_MS) this.armed = false;
    this.lastKey = now;
    this.held = false;
    if (!this.armed || !this.active() || !this.answering.has(e.key)) return;
    this.held = true;
    this.swallow(e);
  }

  private swallow(e: KeyboardEvent): void {
    e.preventDefault();
    e.stopImmediatePropagation();
  }
}
