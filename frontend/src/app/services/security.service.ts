import { Injectable, inject } from '@angular/core';
import { BridgeService } from '../core/bridge.service';
import { DesktopShellService } from '../core/desktop-shell.service';

export const PASSPHRASE_PATH = 'security.passphrase';

/** The security passphrase: kept in the vault and handed to the cloud relay. */
@Injectable({ providedIn: 'root' })
export class SecurityService {
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);

  /** Whether a passphrase is stored; a locked vault or any failure reads as none. */
  async hasPassphrase(): Promise<boolean> {
    try {
      const answer = await this.shell.invoke<{ value?: unknown } | null>('vault_get', { field_path: PASSPHRASE_PATH });
      return typeof answer?.value === 'string' && answer.value !== '';
    } catch {
      return false;
    }
  }

  async setPassphrase(passphrase: string): Promise<void> {
    await this.shell.invoke('vault_set', { field_path: PASSPHRASE_PATH, value: passphrase });
    await this.bridge.sendRpcAsync('cloud_relay_set_passphrase', { passphrase }, 30_000);
  }
}
