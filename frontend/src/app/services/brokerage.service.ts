import { Injectable, inject } from '@angular/core';
import { DesktopShellService } from '../core/desktop-shell.service';

export interface BrokerAccount {
  id?: string;
  name?: string;
  type?: string;
  currency?: string;
}

export interface Authorization {
  id: string;
  brokerage_name?: string;
  brokerage_slug?: string;
  created_date?: string;
  account_count?: number;
  accounts?: BrokerAccount[];
}

/** Brokerage connections through SnapTrade (raw shell calls). */
@Injectable({ providedIn: 'root' })
export class BrokerageService {
  private readonly shell = inject(DesktopShellService);

  hasCredentials(): Promise<{ configured?: boolean; client_id_preview?: string }> {
    return this.shell.invoke('snaptrade_has_credentials');
  }

  async authorizations(): Promise<Authorization[]> {
    const answer = await this.shell.invoke<{ authorizations?: unknown } | null>('snaptrade_list_authorizations');
    return Array.isArray(answer?.authorizations) ? answer.authorizations : [];
  }

  async autoTrade(brokerSlug: string): Promise<boolean> {
    try {
      const answer = await this.shell.invoke<{ enabled?: unknown } | null>('snaptrade_get_auto_trade', { broker_slug: brokerSlug });
      return answer?.enabled === true;
    } catch {
      return false;
    }
  }

  /** Broker slug to its auto-trade setting, read for every authorization at once. */
  async autoTradeMap(auths: readonly Authorization[]): Promise<Record<string, boolean>> {
    const slugs = auths.map((a) => a.brokerage_slug ?? '').filter(Boolean);
    const values = await Promise.all(slugs.map((s) => this.autoTrade(s)));
    return Object.fromEntries(slugs.map((s, i) => [s, values[i]]));
  }

  setAutoTrade(brokerSlug: string, enabled: boolean): Promise<unknown> {
    return this.shell.invoke('snaptrade_set_auto_trade', { enabled, broker_slug: brokerSlug });
  }

  /** Flips a broker's auto-trade setting; the map as it stands afterwards (unchanged on a refusal). */
  async toggleAutoTrade(map: Readonly<Record<string, boolean>>, brokerSlug: string): Promise<Record<string, boolean>> {
    const next = !(map[brokerSlug] ?? false);
    try {
      await this.setAutoTrade(brokerSlug, next);
      return { ...map, [brokerSlug]: next };
    } catch {
      return { ...map };
    }
  }

  saveCredentials(clientId: string, consumerKey: string): Promise<unknown> {
    return this.shell.invoke('snaptrade_save_credentials', { client_id: clientId, consumer_key: consumerKey });
  }

  startConnect(brokerSlug: string): Promise<unknown> {
    return this.shell.invoke('snaptrade_start_connect', { broker_slug: brokerSlug });
  }

  removeAuthorization(id: string): Promise<unknown> {
    return this.shell.invoke('snaptrade_remove_authorization', { authorization_id: id });
  }

  clearCredentials(): Promise<unknown> {
    return this.shell.invoke('snaptrade_clear_credentials');
  }

  openExternal(url: string): Promise<void> {
    return this.shell.openExternal(url);
  }

  onBrokerConnected(handler: (p: { success?: boolean; error?: string }) => void) {
    return this.shell.listen('snaptrade_broker_connected', handler);
  }
}
