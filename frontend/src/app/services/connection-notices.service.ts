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

  init(): void {
    if (this.started) return;
    this.started = true;
    this.bridge.onPayload<{ provider_id?: unknown }>('mcp_connection_revoked').subscribe((p) => {
      const id = p.provider_id;
      if (typeof id === 'string' && id && !this.revoked().includes(id)) this.revoked.update((l) => [...l, id]);
    });
  }

  dismiss(id: string): void {
    this.revoked.update((l) => l.filter((x) => x !== id));
  }
}
