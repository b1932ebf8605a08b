import { ChangeDetectionStrategy, Component, DestroyRef, ElementRef, OnInit, computed, effect, inject, signal, viewChild } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { FormsModule } from '@angular/forms';
import { LucideAngularModule } from 'lucide-angular';
import { BridgeService, RpcResponse } from '../../core/bridge.service';
import { AdminService, ReviewAction } from '../../services/admin.service';
import { Badge } from '../../shared/badge';
import { FocusTrap } from '../../shared/dialog';
import { ICONS } from '../../shared/icons';
import { TimedText } from '../../shared/timed-text';
import { FILTERS, FilterStatus, Submission, awaitsReview, countText, manifestText, priceText, severityTone, violationsOf } from './admin-logic';

type CallKind = 'list_submissions' | 'review_submission';

const MESSAGE_MS = 5_000;

@Component({
  selector: 'app-kelo-admin',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule, Badge, FocusTrap],
  templateUrl: './admin.html',
})
export class AdminPage implements OnInit {
  private readonly admin = inject(AdminService);
  private readonly bridge = inject(BridgeService);
  private readonly destroyRef = inject(DestroyRef);
  private readonly calls = new Map<string, CallKind>();
  private readonly panelClose = viewChild<ElementRef<HTMLElement>>('panelClose');
  private opener: HTMLElement | null = null;

  readonly icons = ICONS;
  readonly filters = FILTERS;
  // The key is kept for this visit only and never leaves memory except in the calls.
  readonly adminKey = signal('');
  readonly adminKeySet = signal(false);
  readonly submissions = signal<Submission[]>([]);
  readonly selectedSubmission = signal<Submission | null>(null);
  readonly filterStatus = signal<FilterStatus>('pending_review');
  readonly currentPage = signal(1);
  readonly reviewNotes = signal('');
  readonly listLoading = signal(false);
  readonly reviewLoading = signal(false);
  readonly reviewing = signal<ReviewAction | null>(null);
  readonly successMsg = new TimedText();
  readonly errorMsg = new TimedText();
  readonly count = computed(() => countText(this.submissions().length));
  /** The filter as its button reads, for the empty list: "No pending submissions". */
  readonly filterWord = computed(() => (FILTERS.find((f) => f.status === this.filterStatus())?.label ?? '').toLowerCase());

  readonly price = priceText;
  readonly awaitsReview = awaitsReview;
  readonly violations = violationsOf;
  readonly manifest = manifestText;
  readonly severityTone = severityTone;

  constructor() {
    effect(() => this.panelClose()?.nativeElement.focus());
  }

  ngOnInit(): void {
    this.bridge
      .onPayload<RpcResponse>('rpc_response')
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((r) => this.onOutcome(r));
  }

  enterKey(): void {
    if (!this.adminKey().trim()) return;
    this.adminKeySet.set(true);
    this.loadList();
  }

  chooseFilter(status: FilterStatus): void {
    this.filterStatus.set(status);
    this.currentPage.set(1);
    this.loadList();
  }

  open(s: Submission): void {
    this.opener = document.activeElement as HTMLElement | null;
    this.selectedSubmission.set(s);
    this.reviewNotes.set('');
  }

  closeDetail(): void {
    if (!this.selectedSubmission()) return;
    this.hideDetail();
  }

  review(action: ReviewAction): void {
    const s = this.selectedSubmission();
    if (!s || this.reviewLoading()) return;
    this.reviewLoading.set(true);
    this.reviewing.set(action);
    this.calls.set(this.admin.review(this.adminKey(), s.submission_id, action, this.reviewNotes()), 'review_submission');
  }

  filterClass(f: (typeof FILTERS)[number]): string {
    if (this.filterStatus() !== f.status) return 'bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300';
    return f.tone === 'green' ? 'bg-success-700 text-white' : f.tone === 'red' ? 'bg-error-600 text-white' : 'bg-brand-600 text-white';
  }

  /** Closes the panel and gives the focus back to the row that opened it, while that row is still there. */
  private hideDetail(): void {
    this.selectedSubmission.set(null);
    this.reviewNotes.set('');
    const opener = this.opener;
    this.opener = null;
    if (opener && document.contains(opener)) opener.focus();
  }

  private loadList(): void {
    this.listLoading.set(true);
    this.calls.set(this.admin.listSubmissions(this.adminKey(), this.filterStatus(), this.currentPage()), 'list_submissions');
  }

  private onOutcome(r: RpcResponse): void {
    const kind = this.calls.get(r.id);
    // Every page's answers come on this one event: only this page's own count here.
    if (kind === undefined) return;
    this.calls.delete(r.id);
    if (r.error !== undefined) {
      this.errorMsg.show(r.error || 'Unknown error', MESSAGE_MS);
      this.listLoading.set(false);
      this.reviewLoading.set(false);
      this.reviewing.set(null);
      return;
    }
    const result = (r.result ?? {}) as { submissions?: unknown; ok?: unknown; listing_id?: unknown };
    if (kind === 'list_submissions' && Array.isArray(result.submissions)) {
      this.submissions.set(result.submissions as Submission[]);
      this.listLoading.set(false);
    } else if (kind === 'review_submission' && result.ok === true) {
      this.reviewLoading.set(false);
      this.reviewing.set(null);
      this.successMsg.show(result.listing_id !== undefined && result.listing_id !== null ? 'Approved! Skill is now live.' : 'Submission rejected.', MESSAGE_MS);
      this.hideDetail();
      this.loadList();
    }
  }
}
