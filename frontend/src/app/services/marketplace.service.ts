import { Injectable, inject } from '@angular/core';
import { BridgeService } from '../core/bridge.service';
import { DesktopShellService } from '../core/desktop-shell.service';

type Rec = Record<string, unknown>;

/** Browsing, buying and installing skills: direct calls are awaited, tagged ones answer on the bridge. */
@Injectable({ providedIn: 'root' })
export class MarketplaceService {
  private readonly shell = inject(DesktopShellService);
  private readonly bridge = inject(BridgeService);

  search(args: { query: string | null; category: string | null; sort: string | null; page: number }): Promise<Rec | null> {
    return this.shell.invoke('marketplace_search', args);
  }

  async installedIds(): Promise<string[]> {
    const r = await this.shell.invoke<{ plugins?: unknown } | null>('marketplace_get_installed');
    return Array.isArray(r?.plugins) ? (r.plugins as Rec[]).map((p) => (p && typeof p['id'] === 'string' ? p['id'] : '')).filter(Boolean) : [];
  }

  async purchases(): Promise<Rec[]> {
    const r = await this.shell.invoke<{ purchases?: unknown } | null>('marketplace_purchased');
    return Array.isArray(r?.purchases) ? (r.purchases as Rec[]).filter((p) => p && typeof p === 'object') : [];
  }

  detail(id: string): Promise<Rec | null> {
    return this.shell.invoke('marketplace_listing_detail', { skill_id: id, listing_id: id });
  }

  async reviews(id: string): Promise<Rec[]> {
    const r = await this.shell.invoke<{ reviews?: unknown } | null>('marketplace_reviews', { skill_id: id, listing_id: id });
    return Array.isArray(r?.reviews) ? r.reviews : [];
  }

  submitReview(id: string, rating: number, comment: string): Promise<unknown> {
    return this.shell.invoke('marketplace_submit_review', { skill_id: id, listing_id: id, rating, comment });
  }

  installFeatured(skillId: string): Promise<Rec | null> {
    return this.shell.invoke('install_featured_skill', { skill_id: skillId });
  }

  purchaseFree(id: string, priceCents: number): Promise<Rec | null> {
    return this.shell.invoke('marketplace_purchase', { skill_id: id, listing_id: id, price_cents: priceCents });
  }

  install(id: string): Promise<Rec | null> {
    return this.shell.invoke('marketplace_install', { skill_id: id });
  }

  uninstall(id: string): Promise<Rec | null> {
    return this.shell.invoke('marketplace_uninstall', { skill_id: id });
  }

  /** Tagged "purchase". */
  checkout(id: string): string {
    return this.bridge.sendRpc('marketplace_checkout', { listing_id: id, skill_id: id });
  }

  /** Tagged "refund". */
  refund(purchaseId: string): string {
    return this.bridge.sendRpc('request_refund', { purchase_id: purchaseId, reason: 'User requested refund' });
  }

  openExternal(url: string): Promise<void> {
    return this.shell.openExternal(url);
  }
}
