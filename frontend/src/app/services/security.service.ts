import { Injectable, inject } from '@angular/core';
import { BridgeService } from '../core/bridge.service';
import { DesktopShellService } from '../core/desktop-shell.service';
import { failureMessage } from '../core/shell';
import { readStartupStatus } from '../core/startup-failure';

export const PASSPHRASE_PATH = 'security.passphrase';
export const VAULT_LOCKED = 'Vault is locked';

/** Whether the security passphrase is stored; `locked` when the vault cannot say. */
export type PassphraseState = 'set' | 'unset' | 'locked';

/** The vault's own state: `none` before a vault file exists (an unlock then makes one). */
export type VaultState = 'unknown' | 'none' | 'locked' | 'unlocked';

const UNLOCK_LIMIT_MS = 30_000;

/**
 * Two passphrases: the vault's own, which unlocks the vault (`vault_unlock`, `passphrase_set`), and the
 * security passphrase, a value kept inside the vault and handed to the cloud relay.
 */
@Injectable({ providedIn: 'root' })
export class SecurityService {
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);

  /** A locked vault reads as `locked`, never as no passphrase; any other failure as none. */
  async passphraseState(): Promise<PassphraseState> {
    try {
      const answer = await this.shell.invoke<{ value?: unknown } | null>('vault_get', { field_path: PASSPHRASE_PATH });
      return typeof answer?.value === 'string' && answer.value !== '' ? 'set' : 'unset';
    } catch (err) {
      return failureMessage(err) === VAULT_LOCKED ? 'locked' : 'unset';
    }
  }

  async setPassphrase(passphrase: string): Promise<void> {
    await this.shell.invoke('vault_set', { field_path: PASSPHRASE_PATH, value: passphrase });
    await this.bridge.sendRpcAsync('cloud_relay_set_passphrase', { passphrase }, 30_000);
  }

  async vaultState(): Promise<VaultState> {
    try {
      const s = (await this.bridge.sendRpcAsync<{ initialized?: unknown; unlocked?: unknown }>('vault_status')) ?? {};
      if (s.unlocked === true) return 'unlocked';
      return s.initialized === false ? 'none' : 'locked';
    } catch {
      return 'unknown';
    }
  }

  async unlockVault(passphrase: string): Promise<void> {
    await this.bridge.sendRpcAsync('vault_unlock', { passphrase }, UNLOCK_LIMIT_MS);
  }

  /**
   * Whether a reset may be offered for a locked vault: not when start-up found its file damaged (the file is
   * kept for a backup's sake), nor when the back end cannot say.
   */
  async vaultResettable(): Promise<boolean> {
    try {
      const status = readStartupStatus(await this.shell.invoke('startup_status'));
      return status !== null && status.vault_unlock_failure?.damaged !== true;
    } catch {
      return false;
    }
  }

  /** Deletes the vault and everything in it and starts an empty one, opened with a new saved passphrase. */
  async resetVault(): Promise<void> {
    await this.bridge.sendRpcAsync('vault_reset', {}, UNLOCK_LIMIT_MS);
  }

  /** Re-encrypts the vault under a new passphrase, which Kelo then opens it with at every start. */
  async setVaultPassphrase(passphrase: string): Promise<void> {
    await this.bridge.sendRpcAsync('passphrase_set', { new_passphrase: passphrase }, UNLOCK_LIMIT_MS);
  }
}
