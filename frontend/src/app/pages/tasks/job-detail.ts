import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { FormsModule } from '@angular/forms';
import { ActivatedRoute, Router, RouterLink } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { BridgeService } from '../../core/bridge.service';
import { MarkdownPipe } from '../../markdown/markdown.pipe';
import { JobRun, JobsService, ScheduledJob } from '../../services/jobs.service';
import { StartRetry } from '../../services/rpc-wait';
import { Badge } from '../../shared/badge';
import { NearEnd } from '../../shared/near-end';
import { shortDateTime } from '../../shared/format';
import { ICONS } from '../../shared/icons';
import { cronToEnglish, runTimeText } from './tasks-logic';

export const DETAIL_WAIT_MS = 10_000;

@Component({
  selector: 'app-job-detail',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, RouterLink, LucideAngularModule, Badge, MarkdownPipe, NearEnd],
  templateUrl: './job-detail.html',
})
export class JobDetail implements OnInit {
  private readonly jobs = inject(JobsService);
  private readonly bridge = inject(BridgeService);
  private readonly router = inject(Router);
  private readonly destroyRef = inject(DestroyRef);
  private readonly route = inject(ActivatedRoute);
  private id = '';
  private closed = false;
  private readonly retry = new StartRetry(inject(DestroyRef));

  readonly icons = ICONS;
  readonly job = signal<ScheduledJob | null>(null);
  readonly runs = signal<JobRun[]>([]);
  /** The cursor of the job's next page of runs, none when every run is shown. */
  readonly next = signal<string | null>(null);
  readonly loadingMore = signal(false);
  readonly loading = signal(false);
  readonly error = signal('');
  readonly renaming = signal(false);
  readonly newName = signal('');
  readonly english = cronToEnglish;
  readonly date = shortDateTime;
  readonly runTime = (r: JobRun) => runTimeText(r);

  constructor() {
    this.destroyRef.onDestroy(() => (this.closed = true));
  }

  ngOnInit(): void {
    // The page stays when only the identifier changes: it then shows the other job.
    this.route.paramMap.pipe(takeUntilDestroyed(this.destroyRef)).subscribe((p) => {
      const id = p.get('id') ?? '';
      if (id === this.id) return;
      const first = this.id === '';
      this.id = id;
      this.job.set(null);
      this.runs.set([]);
      this.next.set(null);
      this.error.set('');
      this.renaming.set(false);
      if (!first && this.bridge.connectionStatus === 'connected') void this.load();
    });
    this.jobs.reloadOn(this.destroyRef, () => void this.load());
  }

  async load(): Promise<void> {
    this.loading.set(true);
    const id = this.id;
    const answer = await this.jobs.get(DETAIL_WAIT_MS, id);
    if (this.closed || id !== this.id) return;
    if (this.retry.retried(answer, () => void this.load())) return;
    this.loading.set(false);
    if (!answer) return;
    if (answer.error !== undefined) {
      this.error.set(answer.error || 'Failed to load job');
      return;
    }
    const result = (answer.result ?? {}) as { job?: ScheduledJob; runs?: JobRun[]; next_cursor?: string };
    this.error.set('');
    this.job.set(result.job ?? null);
    this.runs.set(Array.isArray(result.runs) ? result.runs : []);
    this.next.set(typeof result.next_cursor === 'string' && result.next_cursor ? result.next_cursor : null);
  }

  /** The job's next page of runs, asked as the end of the list comes into view; one at a time. */
  async loadMore(): Promise<void> {
    const cursor = this.next();
    const id = this.id;
    if (!cursor || this.loadingMore()) return;
    this.loadingMore.set(true);
    const answer = await this.jobs.get(DETAIL_WAIT_MS, id, cursor);
    if (this.closed) return;
    this.loadingMore.set(false);
    // Another job, or a reload of this one, since: this page is not its next.
    if (!answer || answer.error !== undefined || id !== this.id || this.next() !== cursor) return;
    const result = (answer.result ?? {}) as { runs?: JobRun[]; next_cursor?: string };
    const shown = new Set(this.runs().map((r) => r.id));
    const more = Array.isArray(result.runs) ? result.runs.filter((r) => !shown.has(r.id)) : [];
    this.runs.set([...this.runs(), ...more]);
    this.next.set(typeof result.next_cursor === 'string' && result.next_cursor ? result.next_cursor : null);
  }

  startRename(): void {
    const j = this.job();
    this.newName.set(j?.name || j?.instruction || '');
    this.renaming.set(true);
  }

  async saveRename(): Promise<void> {
    const name = this.newName().trim();
    if (!name) return;
    const answer = await this.jobs.rename(DETAIL_WAIT_MS, this.id, name);
    if (this.closed) return;
    this.renaming.set(false);
    const j = this.job();
    if (answer && j) this.job.set({ ...j, name });
  }

  async toggle(): Promise<void> {
    const j = this.job();
    if (!j) return;
    const enabled = !j.enabled;
    const answer = await this.jobs.toggle(DETAIL_WAIT_MS, j.id, enabled);
    if (this.closed || !answer) return;
    const now = this.job();
    if (now) this.job.set({ ...now, enabled });
  }

  remove(): void {
    void this.jobs.delete(DETAIL_WAIT_MS, this.id);
    void this.router.navigateByUrl('/kelo-tasks/jobs');
  }
}
