import { Injectable, inject } from '@angular/core';
import { BridgeService } from '../core/bridge.service';
import { PASSPHRASE_PATH } from './security.service';

export const PROFILE_PATH = 'user_profile';
export const EXTRA_PATH = 'user_info_extra';
export const IDENTITY_LIMIT_MS = 8_000;

export type PassphraseCheck = 'match' | 'mismatch' | 'none';

/** The personal details kept in the vault for the planner, and the passphrase check of their sensitive part. */
@Injectable({ providedIn: 'root' })
export class IdentityService {
  private readonly bridge = inject(BridgeService);

  /** The stored value, or none when nothing is stored; fails as the vault fails. */
  async read(path: string): Promise<unknown> {
    const answer = await this.bridge.sendRpcAsync<{ value?: unknown } | null>('vault_get', { field_path: path }, IDENTITY_LIMIT_MS);
    return answer?.value ?? null;
  }

  async write(path: string, value: unknown): Promise<void> {
    await this.bridge.sendRpcAsync('vault_set', { field_path: path, value }, IDENTITY_LIMIT_MS);
  }

  /** Whether a security passphrase is stored; fails when the vault cannot say. */
  async passphraseIsSet(): Promise<boolean> {
    return storedText(await this.read(PASSPHRASE_PATH)) !== '';
  }

  /** Compares the typed passphrase with the stored one; the stored one is not kept. */
  async checkPassphrase(typed: string): Promise<PassphraseCheck> {
    const stored = storedText(await this.read(PASSPHRASE_PATH)).trim();
    if (!stored) return 'none';
    return stored === typed.trim() ? 'match' : 'mismatch';
  }
}

function storedText(value: unknown): string {
  return typeof value === 'string' ? value : '';
}
