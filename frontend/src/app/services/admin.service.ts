import { Injectable, inject } from '@angular/core';
import { BridgeService } from '../core/bridge.service';

export type ReviewAction = 'approve' | 'reject';

/** The marketplace's review queue, reached with the administrator's key; each call answers on the message stream. */
@Injectable({ providedIn: 'root' })
export class AdminService {
  private readonly bridge = inject(BridgeService);

  /** Returns the call's identifier. */
  listSubmissions(adminKey: string, status: string, page: number): string {
    return this.bridge.sendRpc('admin_list_submissions', { admin_key: adminKey, status, page });
  }

  /** Returns the call's identifier. */
  review(adminKey: string, submissionId: string, action: ReviewAction, notes: string): string {
    return this.bridge.sendRpc('admin_review_submission', { admin_key: adminKey, submission_id: submissionId, action, notes });
  }
}
