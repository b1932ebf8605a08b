import { Injectable, inject, signal } from '@angular/core';
import { BridgeService } from '../core/bridge.service';

/**
 * The connections the back end's token refresh revoked (`mcp_connection_revoked`), kept for the whole run so
 * that the Connections page shows them whenever it opens, until the user dismisses them.
 */
@Injectable({ providedIn: 'root' })
export class ConnectionNoticesService {
  private readonly bridge = inject(BridgeService);
  private started = false;
  readonly revoked = signal<readonly string[]>([]);
  private readonly dismissed = new Set<string>();

  init(): void {
    if (this.started) return;
    this.started = true;
    this.bridge.onPayload<{ provider_id?: unknown }>('mcp_connection_revoked').subscribe((p) => {
      const id = p.provider_id;
      if (typeof id !== 'string' || !id) return;
      this.dismissed.delete(id);
      if (!this.revoked().includes(id)) this.revoked.update((l) => [...l, id]);
    });
  }

  /**
   * A connection kept but no longer active, as the server list shows it: its access was withdrawn at an
   * earlier run, and it needs a new sign-in just the same. One the user dismissed stays dismissed.
   */
  noteInactive(id: string): void {
    if (!id || this.dismissed.has(id) || this.revoked().includes(id)) return;
    this.revoked.update((l) => [...l, id]);
  }

  dismiss(id: string): void {
    this.dismissed.add(id);
    this.revoked.update((l) => l.filter((x) => x !== id));
  }
}
