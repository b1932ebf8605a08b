import { signal } from '@angular/core';

/** A banner text that clears itself after a while; a new text replaces the old and its timer. */
export class TimedText {
  readonly text = signal('');
  private timer: ReturnType<typeof setTimeout> | undefined;

  /** Shows `text`; with `ms` it clears after that long, else it stays until replaced or cleared. */
  show(text: string, ms?: number): void {
    this.stop();
    this.text.set(text);
    if (ms !== undefined) this.timer = setTimeout(() => this.text.set(''), ms);
  }

  clear(): void {
    this.stop();
    this.text.set('');
  }

  private stop(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }
}
