import { Injectable, computed, signal } from '@angular/core';

/** Which of the window's prompts (consent, passphrase) wait for the user now. */
@Injectable({ providedIn: 'root' })
export class OpenPrompts {
  private readonly open = signal<ReadonlySet<string>>(new Set());
  /** Whether any prompt waits for an answer. */
  readonly waiting = computed(() => this.open().size > 0);

  set(kind: string, waiting: boolean): void {
    if (this.open().has(kind) === waiting) return;
    const next = new Set(this.open());
    if (waiting) next.add(kind);
    else next.delete(kind);
    this.open.set(next);
  }
}
