import { Injectable, inject, signal } from '@angular/core';
import { filter, take } from 'rxjs';
import { BridgeService } from './bridge.service';
import { DesktopShellService } from './desktop-shell.service';
import { failureMessage } from './shell';
import { VaultUnlockFailure, readStartupStatus, readVaultFailure, readWarnings } from './startup-failure';

export type VaultNoticeState = 'hidden' | 'locked' | 'unlocking' | 'unlocked';

export const VAULT_LOCKED_TITLE = 'Your vault is still locked';
export const VAULT_LOCKED_TEXT =
  'Kelo could not open it with its saved passphrase at start-up, so saved keys and connections are out of reach. If you set a vault passphrase yourself, enter it here. If you never did, no passphrase will open it: Vault settings can reset it to a new, empty vault, which deletes what it holds.';
export const VAULT_DAMAGED_TITLE = 'Your vault file is damaged';
export const VAULT_DAMAGED_TEXT =
  'Kelo kept the file as it is and reset nothing: saved keys and connections are out of reach until it opens. Enter your vault passphrase to try it, or put back a copy of the file from a backup and start Kelo again.';
export const VAULT_SETTINGS_LABEL = 'Vault settings';
export const STARTUP_WARNINGS_TITLE = 'Kelo started past a problem with its files';
export const VAULT_SETTINGS_URL = '/kelo-settings/security';

/** The line that says what start-up could not use; the file is named once, also when the reason already names it. */
export function vaultFailureText(f: VaultUnlockFailure): string {
  if (!f.file || (f.reason && f.reason.includes(f.file))) return f.reason;
  return `${f.reason || 'Unlock failed'} (${f.file})`;
}
export const VAULT_UNLOCKED_TEXT = 'Vault unlocked.';
export const EMPTY_PASSPHRASE_TEXT = 'Enter your vault passphrase.';
const UNLOCK_LIMIT_MS = 30_000;
/** How long the "unlocked" line stays before the notice closes itself. */
export const UNLOCKED_SHOWN_MS = 4_000;

/**
 * The notice for a vault that start-up could not unlock (`vault_unlock_failed`), with the unlock itself. A
 * page that loaded after the event learns of it from `startup_status`, and shows it while the vault is locked.
 */
@Injectable({ providedIn: 'root' })
export class VaultNoticeService {
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);
  private started = false;
  private closeTimer: ReturnType<typeof setTimeout> | undefined;

  readonly state = signal<VaultNoticeState>('hidden');
  readonly error = signal('');
  /** What start-up could not use, when it said. */
  readonly detail = signal('');
  /** The vault's own file is damaged: the notice says so and offers no reset. */
  readonly damaged = signal(false);
  /** What start-up went on from, each line naming its file: shown beside the vault's notice until dismissed. */
  readonly warnings = signal<string[]>([]);

  init(): void {
    if (this.started) return;
    this.started = true;
    this.bridge.onPayload('vault_unlock_failed').subscribe((p) => {
      this.setDetail(readVaultFailure(p));
      this.show();
    });
    this.bridge.onPayload('startup_warnings').subscribe((p) => this.warnings.set(readWarnings(p)));
    this.bridge.onPayload<{ unlocked?: unknown }>('vault_status').subscribe((p) => {
      if (p.unlocked === true && this.state() !== 'hidden') this.unlocked();
    });
    this.bridge.connectionStatus$
      .pipe(
        filter((s) => s === 'connected'),
        take(1),
      )
      .subscribe(() => void this.checkMissedAnnouncement());
  }

  async unlock(passphrase: string): Promise<void> {
    if (this.state() === 'unlocking') return;
    if (!passphrase) {
      this.error.set(EMPTY_PASSPHRASE_TEXT);
      return;
    }
    this.error.set('');
    this.state.set('unlocking');
    try {
      await this.bridge.sendRpcAsync('vault_unlock', { passphrase }, UNLOCK_LIMIT_MS);
      this.unlocked();
    } catch (err) {
      if (this.state() !== 'unlocking') return; // unlocked elsewhere meanwhile
      this.state.set('locked');
      this.error.set(failureMessage(err) || 'Unlock failed');
    }
  }

  dismissWarnings(): void {
    this.warnings.set([]);
  }

  dismiss(): void {
    if (this.closeTimer !== undefined) clearTimeout(this.closeTimer);
    this.closeTimer = undefined;
    this.state.set('hidden');
    this.error.set('');
  }

  private setDetail(f: VaultUnlockFailure | null): void {
    this.detail.set(f ? vaultFailureText(f) : '');
    this.damaged.set(f?.damaged === true);
  }

  private show(): void {
    if (this.state() === 'hidden') this.state.set('locked');
  }

  private unlocked(): void {
    this.state.set('unlocked');
    this.error.set('');
    if (this.closeTimer !== undefined) clearTimeout(this.closeTimer);
    this.closeTimer = setTimeout(() => this.dismiss(), UNLOCKED_SHOWN_MS);
  }

  private async checkMissedAnnouncement(): Promise<void> {
    try {
      const status = readStartupStatus(await this.shell.invoke('startup_status'));
      if (status?.warnings.length) this.warnings.set(status.warnings);
      if (!status?.vault_unlock_failed) return;
      this.setDetail(status.vault_unlock_failure);
      const vault = (await this.bridge.sendRpcAsync<{ unlocked?: unknown }>('vault_status')) ?? {};
      if (vault.unlocked === false) this.show();
    } catch {
      // nothing to show when the back end cannot say
    }
  }
}
