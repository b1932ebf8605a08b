import {
  ChangeDetectionStrategy, Component, ElementRef, OnDestroy, OnInit, computed, effect, inject, signal, viewChild,
} from '@angular/core';
import { FormsModule } from '@angular/forms';
import { DesktopShellService } from '../core/desktop-shell.service';
import { Unlisten, failureMessage } from '../core/shell';
import { OpenPrompts } from '../core/open-prompts.service';
import { Dialog } from '../shared/dialog';
import { KeyRest, PromptClock, SUBMIT_KEYS } from './prompt-clock';

export interface PassphraseRequest {
  task_id: string;
  tool: string;
  needs: string;
  error: string | null;
  timeout_secs: number;
  /** How many times the wait can be given its limit again. */
  extensions?: number;
}

export const PASSPHRASE_PROMPT_TITLE = 'Unlock the vault?';
/** What the prompt says once its time ran out. */
export const PASSPHRASE_EXPIRED_TEXT =
  'This prompt ran out of time. Nothing you typed was sent, and the step that needed the vault did not run.';
const DEFAULT_LIMIT_SECS = 120;

let nextPromptId = 1;

/**
 * Asks for the vault's passphrase when a task needs the vault while it is locked (`passphrase_required`).
 * The passphrase goes to `passphrase_response` and is dropped at once; a wrong one keeps the prompt open
 * with the vault's text, Cancel ends the task's wait, and the prompt goes when the vault is unlocked
 * elsewhere or its task was stopped. It shows the time left (said at 30 s and 10 s before the end) and
 * offers more time; when the time runs out it stays, saying so, with the focus on its text, so that
 * whatever is still typed goes nowhere. Texts are shown by interpolation, never as HTML.
 */
@Component({
  selector: 'app-passphrase-prompt',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Dialog, FormsModule],
  template: `
    @for (r of shown(); track r.task_id) {
      <app-dialog [heading]="title" [closeOnOutside]="false" [describedBy]="expired() ? ids.expired : ids.intro + ' ' + ids.time" (dismissed)="expired() ? next() : cancel()">
        @if (expired()) {
          <p [id]="ids.expired" #ranOut tabindex="-1" role="alert" class="passphrase-expired mb-4 text-sm text-gray-800 outline-none dark:text-white/90">{{ expiredText }}</p>
          <div class="flex justify-end">
            <button type="button" class="passphrase-close rounded-lg border border-gray-300 px-4 py-2 text-sm font-medium text-gray-700 dark:border-gray-700 dark:text-gray-300" (click)="next()">Close</button>
          </div>
        } @else {
        <p [id]="ids.intro" class="mb-3 text-sm text-gray-600 dark:text-gray-300">
          A task needs your vault to run <span class="passphrase-tool break-all font-mono">{{ r.tool }}</span>, and the vault is
          locked. Enter the vault's passphrase to unlock it; the task then goes on.
        </p>
        <form (submit)="$event.preventDefault(); submit()">
          <label class="sr-only" for="task-vault-passphrase">Vault passphrase</label>
          <input
            id="task-vault-passphrase"
            class="task-passphrase mb-2 w-full rounded-lg border border-gray-300 bg-transparent px-3 py-2 text-sm text-gray-800 dark:border-gray-700 dark:text-white/90"
            type="password"
            autocomplete="current-password"
            placeholder="Vault passphrase"
            name="passphrase"
            [ngModel]="passphrase()"
            (ngModelChange)="passphrase.set($event)"
            [disabled]="busy()"
          />
          @if (error()) {
            <p class="passphrase-error mb-2 text-sm text-error-600 dark:text-error-400" role="alert">{{ error() }}</p>
          }
          <div class="mb-1 flex items-center gap-3">
            <p [id]="ids.time" class="passphrase-time-left text-theme-xs text-gray-600 dark:text-gray-400" aria-live="off">Time left to answer: {{ clock.left() }}. Unanswered, the step that needs the vault does not run.</p>
            @if (extensions() > 0) {
              <button type="button" class="passphrase-more ml-auto shrink-0 rounded-lg border border-gray-300 px-3 py-1 text-theme-xs font-medium text-gray-700 dark:border-gray-700 dark:text-gray-300" (click)="moreTime()">More time</button>
            }
          </div>
          <div class="mt-3 flex justify-end gap-3">
            <button type="button" class="passphrase-cancel rounded-lg border border-gray-300 px-4 py-2 text-sm font-medium text-gray-700 dark:border-gray-700 dark:text-gray-300" (click)="cancel()">Cancel</button>
            <button type="submit" class="passphrase-unlock rounded-lg bg-brand-600 px-4 py-2 text-sm font-medium text-white disabled:opacity-50" [disabled]="busy()">
              {{ busy() ? 'Unlocking…' : 'Unlock' }}
            </button>
          </div>
        </form>
        }
        <p class="passphrase-announce sr-only" role="status" aria-live="polite">{{ clock.announcement() }}</p>
      </app-dialog>
    }
  `,
})
export class PassphrasePrompt implements OnInit, OnDestroy {
  private readonly shell = inject(DesktopShellService);
  private readonly prompts = inject(OpenPrompts);
  private readonly queue: PassphraseRequest[] = [];
  private readonly unlisten: Unlisten[] = [];
  private closed = false;
  private readonly ranOut = viewChild<ElementRef<HTMLElement>>('ranOut');
  /** Keys typed for the chat as the prompt opens neither send nor cancel it. */
  private readonly keys = new KeyRest(() => !!this.current(), SUBMIT_KEYS);

  readonly title = PASSPHRASE_PROMPT_TITLE;
  readonly expiredText = PASSPHRASE_EXPIRED_TEXT;
  readonly current = signal<PassphraseRequest | null>(null);
  readonly shown = computed(() => {
    const r = this.current();
    return r ? [r] : [];
  });
  readonly passphrase = signal('');
  readonly error = signal('');
  readonly busy = signal(false);
  /** Past the back end's wait an answer would reach nobody: the prompt says it ran out. */
  readonly clock = new PromptClock(() => this.runOut());
  readonly expired = signal(false);
  readonly extensions = signal(0);
  ids = { intro: '', time: '', expired: '' };

  constructor() {
    // The text that says the time ran out takes the focus from the field it replaced.
    effect(() => {
      const el = this.ranOut()?.nativeElement;
      if (el) el.focus();
    });
  }

  ngOnInit(): void {
    const keep = (u: Unlisten) => (this.closed ? u() : this.unlisten.push(u));
    this.shell.listen<PassphraseRequest>('passphrase_required', (p) => this.asked(p)).then(keep, () => undefined);
    this.shell
      .listen<{ unlocked?: unknown }>('vault_status', (p) => {
        // Every waiting task goes on once the vault is open, whoever opened it.
        if (p?.unlocked === true) this.clearAll();
      })
      .then(keep, () => undefined);
    // The task was stopped (its request is over, and its prompt goes), or its wait ran out.
    this.shell
      .listen<{ task_id?: unknown; timed_out?: unknown }>('passphrase_closed', (p) =>
        p?.timed_out === true && this.current()?.task_id === p.task_id ? this.runOut() : this.drop(p?.task_id),
      )
      .then(keep, () => undefined);
  }

  private drop(taskId: unknown): void {
    if (typeof taskId !== 'string') return;
    const i = this.queue.findIndex((r) => r.task_id === taskId);
    if (i >= 0) this.queue.splice(i, 1);
    if (this.current()?.task_id === taskId) this.next();
  }

  ngOnDestroy(): void {
    this.closed = true;
    for (const u of this.unlisten) u();
    this.clock.stop();
    this.keys.dispose();
    this.prompts.set('passphrase', false);
  }

  async submit(): Promise<void> {
    const r = this.current();
    if (!r || this.busy() || this.expired()) return;
    const passphrase = this.passphrase();
    if (!passphrase) {
      this.error.set('Enter your vault passphrase.');
      return;
    }
    this.busy.set(true);
    this.error.set('');
    try {
      await this.shell.invoke('passphrase_response', { task_id: r.task_id, passphrase });
      this.next();
    } catch (err) {
      if (this.current() === r && !this.expired()) this.error.set(failureMessage(err) || 'Unlock failed');
    } finally {
      this.passphrase.set('');
      this.busy.set(false);
    }
  }

  cancel(): void {
    const r = this.current();
    if (!r) return;
    this.shell.invoke('passphrase_response', { task_id: r.task_id, passphrase: null }).catch(() => undefined);
    this.next();
  }

  /** The back end waits its limit once more; the prompt counts the new time down. */
  async moreTime(): Promise<void> {
    const r = this.current();
    if (!r || this.expired()) return;
    await this.clock.giveMore(
      () => this.shell.invoke('passphrase_extend', { task_id: r.task_id }), this.extensions,
      () => this.current() === r && !this.expired(),
    );
  }

  private asked(p: PassphraseRequest): void {
    if (!p || typeof p.task_id !== 'string') return;
    const c = this.current();
    // The same task asking again (after a wrong passphrase) keeps its prompt and shows why.
    if (c && c.task_id === p.task_id && !this.expired()) {
      if (p.error) this.error.set(p.error);
      return;
    }
    if (this.queue.some((q) => q.task_id === p.task_id)) return;
    this.queue.push(p);
    if (!c) this.next();
  }

  /** The wait is over: the field goes with what was typed in it, and the prompt says so. */
  private runOut(): void {
    if (!this.current() || this.expired()) return;
    this.clock.stop();
    this.passphrase.set('');
    this.error.set('');
    this.expired.set(true);
  }

  next(): void {
    this.clock.stop();
    const r = this.queue.shift() ?? null;
    if (r) {
      const n = nextPromptId++;
      this.ids = { intro: `passphrase-intro-${n}`, time: `passphrase-time-${n}`, expired: `passphrase-expired-${n}` };
      this.keys.opened();
    }
    this.expired.set(false);
    this.current.set(r);
    this.prompts.set('passphrase', !!r);
    this.passphrase.set('');
    this.error.set(r?.error ?? '');
    this.extensions.set(r ? Math.max(0, Math.floor(Number(r.extensions) || 0)) : 0);
    if (r) this.clock.start((Number(r.timeout_secs) || DEFAULT_LIMIT_SECS) * 1000);
  }

  private clearAll(): void {
    this.queue.length = 0;
    this.next();
  }
}
