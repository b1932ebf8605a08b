import { ChangeDetectionStrategy, Component, OnDestroy, OnInit, computed, inject, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { DesktopShellService } from '../core/desktop-shell.service';
import { Unlisten, failureMessage } from '../core/shell';
import { Dialog } from '../shared/dialog';

export interface PassphraseRequest {
  task_id: string;
  tool: string;
  needs: string;
  error: string | null;
  timeout_secs: number;
}

export const PASSPHRASE_PROMPT_TITLE = 'Unlock the vault?';
const DEFAULT_LIMIT_SECS = 120;

/**
 * Asks for the vault's passphrase when a task needs the vault while it is locked (`passphrase_required`).
 * The passphrase goes to `passphrase_response` and is dropped at once; a wrong one keeps the prompt open
 * with the vault's text, Cancel ends the task's wait, and the prompt goes when the back end stops waiting
 * or the vault is unlocked elsewhere. Texts are shown by interpolation, never as HTML.
 */
@Component({
  selector: 'app-passphrase-prompt',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Dialog, FormsModule],
  template: `
    @for (r of shown(); track r.task_id) {
      <app-dialog [heading]="title" [closeOnOutside]="false" (dismissed)="cancel()">
        <p class="mb-3 text-sm text-gray-600 dark:text-gray-300">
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
          <div class="mt-3 flex justify-end gap-3">
            <button type="button" class="passphrase-cancel rounded-lg border border-gray-300 px-4 py-2 text-sm font-medium text-gray-700 dark:border-gray-700 dark:text-gray-300" (click)="cancel()">Cancel</button>
            <button type="submit" class="passphrase-unlock rounded-lg bg-brand-600 px-4 py-2 text-sm font-medium text-white disabled:opacity-50" [disabled]="busy()">
              {{ busy() ? 'Unlocking…' : 'Unlock' }}
            </button>
          </div>
        </form>
      </app-dialog>
    }
  `,
})
export class PassphrasePrompt implements OnInit, OnDestroy {
  private readonly shell = inject(DesktopShellService);
  private readonly queue: PassphraseRequest[] = [];
  private readonly unlisten: Unlisten[] = [];
  private closed = false;
  private expiry: ReturnType<typeof setTimeout> | undefined;

  readonly title = PASSPHRASE_PROMPT_TITLE;
  readonly current = signal<PassphraseRequest | null>(null);
  readonly shown = computed(() => {
    const r = this.current();
    return r ? [r] : [];
  });
  readonly passphrase = signal('');
  readonly error = signal('');
  readonly busy = signal(false);

  ngOnInit(): void {
    const keep = (u: Unlisten) => (this.closed ? u() : this.unlisten.push(u));
    this.shell.listen<PassphraseRequest>('passphrase_required', (p) => this.asked(p)).then(keep, () => undefined);
    this.shell
      .listen<{ unlocked?: unknown }>('vault_status', (p) => {
        // Every waiting task goes on once the vault is open, whoever opened it.
        if (p?.unlocked === true) this.clearAll();
      })
      .then(keep, () => undefined);
    // The task was stopped: its request is over, and its prompt goes.
    this.shell
      .listen<{ task_id?: unknown }>('passphrase_closed', (p) => this.drop(p?.task_id))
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
    this.stopTimer();
  }

  async submit(): Promise<void> {
    const r = this.current();
    if (!r || this.busy()) return;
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
      if (this.current() === r) this.error.set(failureMessage(err) || 'Unlock failed');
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

  private asked(p: PassphraseRequest): void {
    if (!p || typeof p.task_id !== 'string') return;
    const c = this.current();
    // The same task asking again (after a wrong passphrase) keeps its prompt and shows why.
    if (c && c.task_id === p.task_id) {
      if (p.error) this.error.set(p.error);
      return;
    }
    if (this.queue.some((q) => q.task_id === p.task_id)) return;
    this.queue.push(p);
    if (!c) this.next();
  }

  private next(): void {
    this.stopTimer();
    const r = this.queue.shift() ?? null;
    this.current.set(r);
    this.passphrase.set('');
    this.error.set(r?.error ?? '');
    // Past the back end's wait an answer would reach nobody: the prompt just goes.
    if (r) this.expiry = setTimeout(() => this.next(), (Number(r.timeout_secs) || DEFAULT_LIMIT_SECS) * 1000);
  }

  private clearAll(): void {
    this.queue.length = 0;
    this.next();
  }

  private stopTimer(): void {
    if (this.expiry !== undefined) clearTimeout(this.expiry);
    this.expiry = undefined;
  }
}
