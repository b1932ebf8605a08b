import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { LucideAngularModule } from 'lucide-angular';
import { Banner } from '../../shared/banner';
import { ConfirmDialog } from '../../shared/dialog';
import { ICONS } from '../../shared/icons';
import { Panel } from '../../shared/panel';
import { Switch } from '../../shared/switch';
import { SettingsStore, VAULT_RESET_CONFIRM_TEXT, VAULT_RESET_NOTE } from './settings-store';

@Component({
  selector: 'app-settings-security',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule, Banner, ConfirmDialog, Panel],
  template: `
    <app-banner kind="success" [text]="s.vaultSuccess.text()" />
    <app-banner kind="error" [text]="s.vaultError.text()" />
    <app-panel heading="Vault Passphrase" note="Unlocks the vault where Kelo keeps your keys, connections and profile. Kelo keeps it on this computer for your user and opens the vault with it at every start.">
      <p class="vault-state mb-3 text-theme-sm" [class]="s.vaultState() === 'unlocked' ? 'text-success-700 dark:text-success-500' : 'text-warning-700 dark:text-warning-500'">
        {{ vaultStateText() }}
      </p>
      @if (s.vaultState() === 'locked' || s.vaultState() === 'none') {
        <form class="flex flex-wrap items-center gap-2" (submit)="$event.preventDefault(); s.unlockVault()">
          <label for="vault-unlock-passphrase" class="sr-only">Vault passphrase</label>
          <input id="vault-unlock-passphrase" name="vault-passphrase" class="vault-unlock-input min-w-0 flex-1 rounded-lg border border-gray-300 bg-transparent px-3 py-2 text-sm dark:border-gray-700" type="password" autocomplete="current-password" placeholder="Vault passphrase" [ngModel]="s.vaultPassphrase()" (ngModelChange)="s.vaultPassphrase.set($event)" [disabled]="s.vaultBusy()" />
          <button type="submit" class="vault-unlock-button rounded-lg bg-brand-600 px-4 py-2 text-sm text-white disabled:opacity-50" [disabled]="s.vaultBusy()">{{ s.vaultBusy() ? 'Unlocking...' : 'Unlock Vault' }}</button>
        </form>
        @if (s.vaultState() === 'locked' && s.vaultResettable()) {
          <div class="vault-reset mt-4 border-t border-gray-200 pt-3 dark:border-gray-700">
            <p class="vault-reset-note text-theme-sm text-gray-600 dark:text-gray-300">{{ resetNote }}</p>
            <button type="button" class="vault-reset-button mt-2 rounded-lg border border-error-500/50 px-4 py-2 text-sm text-error-600 disabled:opacity-50 dark:text-error-400" [disabled]="s.vaultBusy()" (click)="s.vaultConfirmingReset.set(true)">Reset Vault…</button>
            @if (s.vaultConfirmingReset()) {
              <app-confirm-dialog heading="Reset the vault?" [text]="resetConfirmText" confirmLabel="Delete Everything and Reset" (confirmed)="s.resetVault()" (cancelled)="s.vaultConfirmingReset.set(false)" />
            }
          </div>
        }
      } @else if (s.vaultState() === 'unlocked') {
        <form class="flex flex-wrap items-center gap-2" (submit)="$event.preventDefault(); s.setVaultPassphrase()">
          <label for="vault-new-passphrase" class="sr-only">New vault passphrase</label>
          <input id="vault-new-passphrase" name="vault-new-passphrase" class="vault-new-input min-w-0 flex-1 rounded-lg border border-gray-300 bg-transparent px-3 py-2 text-sm dark:border-gray-700" type="password" autocomplete="new-password" placeholder="New vault passphrase (min 4 characters)" [ngModel]="s.vaultPassphrase()" (ngModelChange)="s.vaultPassphrase.set($event)" [disabled]="s.vaultBusy()" />
          <button type="submit" class="vault-set-button rounded-lg border border-gray-300 px-4 py-2 text-sm dark:border-gray-700 dark:text-gray-300 disabled:opacity-50" [disabled]="s.vaultBusy() || s.vaultPassphrase() === ''">{{ s.vaultBusy() ? 'Saving...' : 'Set Vault Passphrase' }}</button>
        </form>
      }
    </app-panel>
    <app-banner kind="success" [text]="s.securitySuccess.text()" />
    <app-banner kind="error" [text]="s.securityError.text()" />
    <app-panel heading="Security Passphrase" note="Protects remote access and sensitive information (SSN, date of birth, etc.). Set once, used across Kelo.">
      <p class="security-which mb-3 text-theme-xs text-gray-500 dark:text-gray-400">This is not the vault's passphrase: it is kept inside the vault and does not unlock it.</p>
      @if (s.passphraseLocked()) {
        <p class="security-locked text-theme-sm text-warning-700 dark:text-warning-500">The vault is locked, so Kelo cannot tell whether a security passphrase is set. Unlock the vault above to see or change it.</p>
      } @else if (s.hasPassphrase() && !s.editingPassphrase()) {
        <div class="flex items-center gap-3">
          <span class="font-mono tracking-widest text-gray-700 dark:text-gray-300" aria-label="Passphrase set">••••••••••</span>
          <button type="button" class="change-passphrase rounded-lg border border-gray-300 px-3 py-1.5 text-theme-sm dark:border-gray-700 dark:text-gray-300" (click)="s.editingPassphrase.set(true); s.passphrase.set('')">Change</button>
        </div>
      } @else {
        @if (s.editingPassphrase()) {
          <p class="mb-2 text-theme-sm text-warning-700 dark:text-warning-500">Changing the passphrase will require re-entry in Identity & Data.</p>
        }
        <div class="flex flex-wrap items-center gap-2">
          <label for="passphrase" class="sr-only">Passphrase</label>
          <input id="passphrase" class="passphrase-input min-w-0 flex-1 rounded-lg border border-gray-300 bg-transparent px-3 py-2 text-sm dark:border-gray-700" autocomplete="new-password" placeholder="Set a passphrase (min 4 characters)" [type]="s.passphraseVisible() ? 'text' : 'password'" [ngModel]="s.passphrase()" (ngModelChange)="s.passphrase.set($event)" />
          <button type="button" class="rounded p-2 text-gray-500 dark:text-gray-400" [attr.aria-label]="s.passphraseVisible() ? 'Hide passphrase' : 'Show passphrase'" (click)="s.passphraseVisible.set(!s.passphraseVisible())">
            <lucide-icon [img]="s.passphraseVisible() ? icons['eye-off'] : icons['eye']" [size]="16" />
          </button>
          <button type="button" class="save-passphrase rounded-lg bg-brand-600 px-4 py-2 text-sm text-white disabled:opacity-50" [disabled]="s.securitySaving() || s.passphrase().trim() === ''" (click)="s.savePassphrase()">
            {{ s.securitySaving() ? 'Saving...' : s.hasPassphrase() ? 'Update Passphrase' : 'Set Passphrase' }}
          </button>
          @if (s.editingPassphrase()) {
            <button type="button" class="rounded-lg px-3 py-2 text-sm text-gray-500 dark:text-gray-400" (click)="s.editingPassphrase.set(false); s.passphrase.set('')">Cancel</button>
          }
        </div>
      }
    </app-panel>
  `,
})
export class SecuritySection {
  readonly s = inject(SettingsStore);
  readonly icons = ICONS;
  readonly resetNote = VAULT_RESET_NOTE;
  readonly resetConfirmText = VAULT_RESET_CONFIRM_TEXT;

  vaultStateText(): string {
    switch (this.s.vaultState()) {
      case 'unlocked':
        return 'The vault is unlocked.';
      case 'locked':
        return 'The vault is locked: enter its passphrase to unlock it.';
      case 'none':
        return 'No vault yet: the passphrase you enter creates it.';
      default:
        return 'Kelo cannot tell whether the vault is unlocked.';
    }
  }
}

@Component({
  selector: 'app-settings-firewall',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule, Banner, Panel, Switch],
  template: `
    <app-banner kind="success" [text]="s.fwSuccess.text()" />
    <app-banner kind="error" [text]="s.fwError.text()" />
    <app-panel note="Control which domains skills can connect to. Every outbound HTTP request Kelo makes is filtered.">
      <div class="mb-3 flex items-center justify-between gap-3">
        <div>
          <p class="text-sm font-medium text-gray-800 dark:text-white/90">Firewall Protection</p>
          <p class="fw-status text-theme-xs text-gray-500 dark:text-gray-400">{{ s.fwEnabled() ? 'Firewall is active. Outbound connections are filtered.' : 'Firewall is disabled. All outbound connections are allowed.' }}</p>
          <p class="fw-scope text-theme-xs text-gray-500 dark:text-gray-400">It filters Kelo's own connections: a local provider's server makes its own and is not filtered.</p>
        </div>
        <app-switch label="Firewall Protection" [checked]="s.fwEnabled()" (toggled)="s.fwEnabled.set($event)" />
      </div>
      @if (s.fwEnabled()) {
        <p class="mb-1 text-theme-xs font-medium text-gray-600 dark:text-gray-300">Mode</p>
        <div class="grid gap-2 sm:grid-cols-2" role="radiogroup" aria-label="Mode">
          <button type="button" role="radio" class="mode-allow rounded-xl border p-3 text-left" [class.border-brand-500]="s.fwMode() === 'allowlist'" [class.border-gray-200]="s.fwMode() !== 'allowlist'" [class.dark:border-gray-700]="s.fwMode() !== 'allowlist'" [attr.aria-checked]="s.fwMode() === 'allowlist'" (click)="s.fwMode.set('allowlist')">
            <span class="block text-sm font-medium text-gray-800 dark:text-white/90">@if (s.fwMode() === 'allowlist') { <span aria-hidden="true">✓ </span> }Allowlist</span><span class="text-theme-xs text-gray-500 dark:text-gray-400">Only listed domains allowed</span>
          </button>
          <button type="button" role="radio" class="mode-block rounded-xl border p-3 text-left" [class.border-brand-500]="s.fwMode() === 'blocklist'" [class.border-gray-200]="s.fwMode() !== 'blocklist'" [class.dark:border-gray-700]="s.fwMode() !== 'blocklist'" [attr.aria-checked]="s.fwMode() === 'blocklist'" (click)="s.fwMode.set('blocklist')">
            <span class="block text-sm font-medium text-gray-800 dark:text-white/90">@if (s.fwMode() === 'blocklist') { <span aria-hidden="true">✓ </span> }Blocklist</span><span class="text-theme-xs text-gray-500 dark:text-gray-400">Only listed domains blocked</span>
          </button>
        </div>
      }
    </app-panel>
    @if (s.fwEnabled()) {
      <app-panel [heading]="s.fwMode() === 'allowlist' ? 'Allowed Domains' : 'Blocked Domains'" [note]="listNote()">
        <button panel-actions type="button" class="reset-firewall rounded-lg border border-gray-300 px-3 py-1.5 text-theme-xs dark:border-gray-700 dark:text-gray-300" (click)="s.resetFirewall()">Reset to Defaults</button>
        <div class="mb-3 flex gap-2">
          <label for="fw-add" class="sr-only">Domain</label>
          <input id="fw-add" class="fw-add min-w-0 flex-1 rounded-lg border border-gray-300 bg-transparent px-3 py-2 text-sm dark:border-gray-700" placeholder="*.example.com or api.example.com" [ngModel]="s.fwNewDomain()" (ngModelChange)="s.fwNewDomain.set($event)" (keydown.enter)="s.addDomain()" />
          <button type="button" class="fw-add-button rounded-lg bg-brand-600 px-4 py-2 text-sm text-white" (click)="s.addDomain()">Add</button>
        </div>
        @if (s.activeList().length === 0) {
          <p class="text-theme-sm text-gray-500 dark:text-gray-400">No domains configured.</p>
        } @else {
          <ul class="fw-list flex flex-wrap gap-2">
            @for (d of s.activeList(); track d) {
              <li class="flex items-center gap-1 rounded-full bg-gray-100 px-3 py-1 font-mono text-theme-xs dark:bg-gray-800 dark:text-gray-300">
                {{ d }}<button type="button" class="rounded-full p-0.5" [attr.aria-label]="'Remove ' + d" (click)="s.removeDomain(d)"><lucide-icon [img]="icons['x']" [size]="12" /></button>
              </li>
            }
          </ul>
        }
      </app-panel>
      <app-panel heading="Test Domain" note="Check whether a domain would be allowed or blocked by the current rules.">
        <div class="mb-3 flex gap-2">
          <label for="fw-test" class="sr-only">Domain to test</label>
          <input id="fw-test" class="fw-test min-w-0 flex-1 rounded-lg border border-gray-300 bg-transparent px-3 py-2 text-sm dark:border-gray-700" placeholder="api.github.com" [ngModel]="s.fwTestDomain()" (ngModelChange)="s.fwTestDomain.set($event)" (keydown.enter)="s.testDomain()" />
          <button type="button" class="fw-test-button rounded-lg border border-gray-300 px-4 py-2 text-sm dark:border-gray-700 dark:text-gray-300" (click)="s.testDomain()">Test</button>
        </div>
        @if (s.fwTestResult(); as r) {
          <p class="fw-result rounded-lg px-3 py-2 text-sm" [class]="r.allowed ? 'bg-success-50 text-success-700 dark:text-success-500' : 'bg-error-50 text-error-700 dark:text-error-400'" role="status">
            {{ r.allowed ? '✓ Allowed' : '⛔ Blocked' }} — {{ r.reason }}
          </p>
          @if (s.fwTestedUnsaved()) {
            <p class="fw-unsaved mt-2 text-theme-xs text-gray-600 dark:text-gray-300" role="note">This is the verdict of the saved rules: the changes on this page are not saved yet.</p>
          }
        }
      </app-panel>
      <app-panel heading="Activity Log" note="Recent domain access decisions.">
        <div panel-actions class="flex gap-2">
          <button type="button" class="fw-refresh-log rounded-lg border border-gray-300 px-3 py-1.5 text-theme-xs dark:border-gray-700 dark:text-gray-300" (click)="s.refreshLog()">Refresh</button>
          <button type="button" class="fw-clear-log rounded-lg border border-gray-300 px-3 py-1.5 text-theme-xs dark:border-gray-700 dark:text-gray-300" (click)="s.clearLog()">Clear</button>
        </div>
        @if (s.fwLog().length === 0) {
          <p class="text-theme-sm text-gray-500 dark:text-gray-400">No activity recorded yet. Run a task or click Refresh.</p>
        } @else {
          <div class="overflow-x-auto">
            <table class="fw-log w-full text-left text-theme-xs">
              <thead><tr><th class="py-1 pr-3">Time</th><th class="py-1 pr-3">Domain</th><th class="py-1 pr-3">Status</th><th class="py-1 pr-3">Reason</th><th class="py-1">Task</th></tr></thead>
              <tbody>
                @for (e of s.fwLog(); track $index) {
                  <tr class="border-t border-gray-100 dark:border-gray-800">
                    <td class="py-1 pr-3">{{ time(e.time) }}</td><td class="py-1 pr-3 font-mono">{{ e.domain }}</td>
                    <td class="py-1 pr-3" [class.text-success-700]="e.allowed" [class.dark:text-success-500]="e.allowed" [class.text-error-600]="!e.allowed" [class.dark:text-error-400]="!e.allowed">{{ e.allowed ? 'Allowed' : 'Blocked' }}</td><td class="py-1 pr-3">{{ e.reason }}</td>
                    <td class="fw-log-task py-1 font-mono">{{ e.task_id ?? '' }}</td>
                  </tr>
                }
              </tbody>
            </table>
          </div>
        }
      </app-panel>
      <app-panel heading="Always Allowed" note="System domains that are always permitted regardless of firewall rules.">
        <ul class="fw-always flex flex-wrap gap-2">
          @for (d of s.fwAlwaysAllow(); track d) { <li class="rounded-full bg-gray-100 px-3 py-1 font-mono text-theme-xs dark:bg-gray-800 dark:text-gray-300">{{ d }}</li> }
        </ul>
      </app-panel>
    }
    <button type="button" class="save-firewall rounded-lg bg-brand-600 px-4 py-2 text-sm font-medium text-white disabled:opacity-50" [disabled]="s.fwSaving()" (click)="s.saveFirewall()">{{ s.fwSaving() ? 'Saving...' : 'Save' }}</button>
  `,
})
export class FirewallSection {
  readonly s = inject(SettingsStore);
  readonly icons = ICONS;

  listNote(): string {
    const hint = ' Prefix a domain with *. to include every name below it.';
    return (this.s.fwMode() === 'allowlist' ? 'Only these domains can be reached by skills.' : 'These domains will be blocked. All other domains are allowed.') + hint;
  }

  time(seconds: number): string {
    return new Date(seconds * 1000).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  }
}
