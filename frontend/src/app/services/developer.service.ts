import { Injectable, inject } from '@angular/core';
import { BridgeService } from '../core/bridge.service';
import { DesktopShellService } from '../core/desktop-shell.service';

type Rec = Record<string, unknown>;

/** Publishing, the developer profile and earnings; tagged calls return the call's identifier. */
@Injectable({ providedIn: 'root' })
export class DeveloperService {
  private readonly shell = inject(DesktopShellService);
  private readonly bridge = inject(BridgeService);

  submitSkill(args: Rec): string {
    return this.bridge.sendRpc('submit_skill', args);
  }
  submissions(): string {
    return this.bridge.sendRpc('developer_get_submissions', {});
  }
  myListings(): string {
    return this.bridge.sendRpc('dev_my_listings', {});
  }
  messages(submissionId: string): string {
    return this.bridge.sendRpc('dev_submission_messages', { submission_id: submissionId });
  }
  sendMessage(submissionId: string, message: string): string {
    return this.bridge.sendRpc('dev_send_submission_message', { submission_id: submissionId, message });
  }
  deleteSubmission(submissionId: string): Promise<unknown> {
    return this.shell.invoke('dev_delete_submission', { submission_id: submissionId });
  }
  deleteListing(listingId: string): Promise<unknown> {
    return this.shell.invoke('dev_delete_listing', { listing_id: listingId });
  }
  profile(userId: string): string {
    return this.bridge.sendRpc('dev_profile_get', { user_id: userId });
  }
  saveProfile(args: { bio: string; skills: string[]; experience: string; portfolio_url: string; github_url: string }): string {
    return this.bridge.sendRpc('dev_profile_update', args);
  }
  stats(): string {
    return this.bridge.sendRpc('dev_dashboard_stats', {});
  }
  sales(): string {
    return this.bridge.sendRpc('dev_sales_history', { limit: 50 });
  }
  payouts(): string {
    return this.bridge.sendRpc('payout_history', {});
  }
  reviews(): string {
    return this.bridge.sendRpc('dev_reviews', {});
  }
  balance(): Promise<Rec | null> {
    return this.shell.invoke('connect_balance');
  }
  onboard(): Promise<{ url?: string } | null> {
    return this.shell.invoke('connect_onboard');
  }
  refresh(): Promise<unknown> {
    return this.shell.invoke('connect_refresh');
  }
}
