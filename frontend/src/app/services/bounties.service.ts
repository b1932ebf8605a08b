import { Injectable, inject } from '@angular/core';
import { BridgeService } from '../core/bridge.service';

/** Skill requests; every call answers on the bridge and returns its identifier. */
@Injectable({ providedIn: 'root' })
export class BountiesService {
  private readonly bridge = inject(BridgeService);

  list(): string {
    return this.bridge.sendRpc('bounty_list', { status: 'open' });
  }
  fund(title: string, description: string, rewardCents: number): string {
    return this.bridge.sendRpc('bounty_fund', { title, description, reward_cents: rewardCents });
  }
  openExternal(url: string): string {
    return this.bridge.sendRpc('open_external', { url });
  }
  /** One step of a request's life: claim, submit, approve, reject, dispute or cancel. */
  act(command: string, bountyId: string, reason?: string): string {
    return this.bridge.sendRpc(command, reason === undefined ? { bounty_id: bountyId } : { bounty_id: bountyId, reason });
  }
  developerProfile(userId: string): string {
    return this.bridge.sendRpc('dev_profile_get', { user_id: userId });
  }
}
