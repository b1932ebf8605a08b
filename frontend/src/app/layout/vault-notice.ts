import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { LucideAngularModule } from 'lucide-angular';
import { Router } from '@angular/router';
import {
  VAULT_DAMAGED_TEXT,
  VAULT_DAMAGED_TITLE,
  VAULT_LOCKED_TEXT,
  VAULT_LOCKED_TITLE,
  VAULT_SETTINGS_LABEL,
  VAULT_SETTINGS_URL,
  STARTUP_WARNINGS_TITLE,
  VAULT_UNLOCKED_TEXT,
  VaultNoticeService,
} from '../core/vault-notice.service';
import { ICONS } from '../shared/icons';

/** The locked-vault notice over every page (below the top bar, clear of the chat's input), with its passphrase field. */
@Component({
  selector: 'app-vault-notice',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule],
  template: `
    @if (notice.state() !== 'hidden') {
      <section
        class="vault-notice fixed top-[72px] right-4 z-[110] w-[min(380px,calc(100vw-2rem))] rounded-xl border bg-white p-4 text-sm shadow-lg dark:bg-gray-900"
        [class]="notice.state() === 'unlocked' ? 'border-success-500/40' : 'border-warning-500/50'"
        [attr.role]="notice.state() === 'unlocked' ? 'status' : 'alert'"
        aria-labelledby="vault-notice-title"
      >
        <div class="flex items-start gap-2">
          <lucide-icon
            aria-hidden="true"
            class="mt-0.5 shrink-0"
            [class]="notice.state() === 'unlocked' ? 'text-success-700 dark:text-success-500' : 'text-warning-700 dark:text-warning-500'"
            [img]="notice.state() === 'unlocked' ? icons['check'] : icons['lock']"
            [size]="16"
          />
          <div class="min-w-0 flex-1">
            @if (notice.state() === 'unlocked') {
              <p id="vault-notice-title" class="vault-notice-title font-semibold text-success-700 dark:text-success-500">{{ unlockedText }}</p>
            } @else {
              <p id="vault-notice-title" class="vault-notice-title font-semibold text-gray-900 dark:text-white">{{ notice.damaged() ? damagedTitle : title }}</p>
              <p class="vault-notice-text mt-1 text-gray-600 dark:text-gray-300">{{ notice.damaged() ? damagedText : text }}</p>
              @if (notice.detail()) {
                <p class="vault-notice-detail mt-1 font-mono [overflow-wrap:anywhere] text-theme-xs text-gray-500 dark:text-gray-400">{{ notice.detail() }}</p>
              }
              <form class="mt-3 flex gap-2" (submit)="$event.preventDefault(); submit()">
                <label class="sr-only" for="vault-passphrase">Vault passphrase</label>
                <input
                  id="vault-passphrase"
                  class="vault-passphrase min-w-0 flex-1 rounded-lg border border-gray-300 bg-transparent px-3 py-1.5 text-gray-800 dark:border-gray-700 dark:text-white/90"
                  type="password"
                  autocomplete="current-password"
                  placeholder="Vault passphrase"
                  name="passphrase"
                  [ngModel]="passphrase()"
                  (ngModelChange)="passphrase.set($event)"
                  [disabled]="notice.state() === 'unlocking'"
                />
                <button type="submit" class="vault-unlock rounded-lg bg-brand-600 px-3 py-1.5 font-medium text-white disabled:opacity-50" [disabled]="notice.state() === 'unlocking'">
                  {{ notice.state() === 'unlocking' ? 'Unlocking…' : 'Unlock' }}
                </button>
              </form>
              @if (notice.error()) {
                <p class="vault-notice-error mt-2 text-error-600 dark:text-error-400" role="alert">{{ notice.error() }}</p>
              }
              @if (!notice.damaged()) {
                <button type="button" class="vault-notice-settings mt-2 text-theme-sm font-medium text-brand-600 underline dark:text-brand-400" (click)="openSettings()">{{ settingsLabel }}</button>
              }
            }
          </div>
          <button type="button" class="vault-notice-close rounded px-1 text-gray-500 dark:text-gray-400" aria-label="Dismiss" (click)="notice.dismiss()">×</button>
        </div>
      </section>
    }
    @if (notice.warnings().length) {
      <section
        class="startup-warnings fixed right-4 z-[110] w-[min(380px,calc(100vw-2rem))] rounded-xl border border-warning-500/50 bg-white p-4 text-sm shadow-lg dark:bg-gray-900"
        [class]="notice.state() === 'hidden' ? 'top-[72px]' : 'bottom-24'"
        role="alert"
        aria-labelledby="startup-warnings-title"
      >
        <div class="flex items-start gap-2">
          <div class="min-w-0 flex-1">
            <p id="startup-warnings-title" class="startup-warnings-title font-semibold text-gray-900 dark:text-white">{{ warningsTitle }}</p>
            <ul class="mt-1 space-y-1">
              @for (line of notice.warnings(); track $index) {
                <li class="startup-warning font-mono [overflow-wrap:anywhere] text-theme-xs text-gray-600 dark:text-gray-300">{{ line }}</li>
              }
            </ul>
          </div>
          <button type="button" class="startup-warnings-close rounded px-1 text-gray-500 dark:text-gray-400" aria-label="Dismiss" (click)="notice.dismissWarnings()">×</button>
        </div>
      </section>
    }
  `,
})
export class VaultNotice {
  readonly notice = inject(VaultNoticeService);
  readonly icons = ICONS;
  readonly passphrase = signal('');
  readonly title = VAULT_LOCKED_TITLE;
  readonly text = VAULT_LOCKED_TEXT;
  readonly damagedTitle = VAULT_DAMAGED_TITLE;
  readonly damagedText = VAULT_DAMAGED_TEXT;
  readonly unlockedText = VAULT_UNLOCKED_TEXT;
  readonly settingsLabel = VAULT_SETTINGS_LABEL;
  readonly warningsTitle = STARTUP_WARNINGS_TITLE;
  private readonly router = inject(Router, { optional: true });

  /** Where the vault is unlocked and its passphrase set or changed. */
  openSettings(): void {
    void this.router?.navigateByUrl(VAULT_SETTINGS_URL);
  }

  async submit(): Promise<void> {
    await this.notice.unlock(this.passphrase());
    // The passphrase is not kept once it did its work.
    if (this.notice.state() === 'unlocked') this.passphrase.set('');
  }
}
