import { Injectable, inject } from '@angular/core';
import { BridgeService } from '../core/bridge.service';

export const ANALYTICS_LIMIT_MS = 8_000;

/** The task queue's reports over a period ("7d", "30d", "90d" or "all"). */
@Injectable({ providedIn: 'root' })
export class AnalyticsService {
  private readonly bridge = inject(BridgeService);

  summary(period: string): Promise<unknown> {
    return this.bridge.sendRpcAsync('analytics_summary', { period }, ANALYTICS_LIMIT_MS);
  }

  bySkill(period: string): Promise<unknown> {
    return this.bridge.sendRpcAsync('analytics_by_skill', { period }, ANALYTICS_LIMIT_MS);
  }

  byDate(period: string): Promise<unknown> {
    return this.bridge.sendRpcAsync('analytics_by_date', { period }, ANALYTICS_LIMIT_MS);
  }
}
