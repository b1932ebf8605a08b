import {
  ChangeDetectionStrategy, Component, DestroyRef, ElementRef, Injector, OnInit, afterNextRender, effect, inject, signal, viewChild,
} from '@angular/core';
import { toSignal } from '@angular/core/rxjs-interop';
import { FormsModule } from '@angular/forms';
import { RouterLink } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { map } from 'rxjs';
import { BridgeService } from '../../core/bridge.service';
import { JobsService, ScheduledJob, scheduledOf } from '../../services/jobs.service';
import { StartRetry } from '../../services/rpc-wait';
import { Badge } from '../../shared/badge';
import { Banner } from '../../shared/banner';
import { cut, shortDateTime } from '../../shared/format';
import { ICONS } from '../../shared/icons';
import { cleanInstruction, hasSchedule, parseSchedule, shortJobName } from '../../phrasing/instruction-phrasing';
import { SAMPLE_JOBS } from './tasks.data';
import { cronToEnglish } from './tasks-logic';

export const JOBS_WAIT_MS = 5_000;
/** Said when a text without a schedule was run once instead of becoming a job. */
export const RUN_ONCE_TEXT = 'No schedule in that text, so Kelo runs it once now: find it under Runs. To repeat it, say when, e.g. "every morning at 9am".';

/**
 * The arguments of `job_create` for a typed text: the schedule it says (every minute included),
 * or, when it says none, the instruction alone, which the back end runs once.
 */
export function jobCreateArgs(text: string): { instruction: string; cron?: string; name?: string } {
  if (!hasSchedule(text)) return { instruction: text };
  return { instruction: text, cron: parseSchedule(text).cron, name: shortJobName(cleanInstruction(text)) };
}

@Component({
  selector: 'app-tasks-jobs',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, RouterLink, LucideAngularModule, Badge, Banner],
  templateUrl: './tasks-jobs.html',
})
export class TasksJobs implements OnInit {
  private readonly jobs = inject(JobsService);
  private readonly bridge = inject(BridgeService);
  private readonly destroyRef = inject(DestroyRef);
  private closed = false;
  private readonly retry = new StartRetry(inject(DestroyRef));

  readonly icons = ICONS;
  readonly samples = SAMPLE_JOBS;
  readonly connected = toSignal(this.bridge.connectionStatus$.pipe(map((s) => s === 'connected')), { initialValue: false });
  readonly list = signal<ScheduledJob[]>([]);
  readonly loading = signal(false);
  readonly loaded = signal(false);
  readonly error = signal('');
  readonly notice = signal('');
  readonly text = signal('');
  readonly confirmDelete = signal<string | null>(null);
  private readonly keepButton = viewChild<ElementRef<HTMLElement>>('keepButton');
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly injector = inject(Injector);
  readonly english = cronToEnglish;
  readonly date = shortDateTime;
  readonly cut = cut;

  constructor() {
    this.destroyRef.onDestroy(() => (this.closed = true));
    // The delete question takes the focus on its safe answer, so Enter twice never deletes.
    effect(() => this.keepButton()?.nativeElement.focus());
  }

  ngOnInit(): void {
    this.jobs.reloadOn(this.destroyRef, () => void this.load());
  }

  async load(): Promise<void> {
    this.error.set('');
    this.loading.set(true);
    const answer = await this.jobs.list(JOBS_WAIT_MS);
    if (this.closed) return;
    if (this.retry.retried(answer, () => void this.load())) return;
    this.loading.set(false);
    if (!answer) return;
    if (answer.error !== undefined) {
      this.error.set(answer.error || 'Failed to load jobs');
      return;
    }
    this.loaded.set(true);
    this.list.set(scheduledOf(answer.result));
  }

  async create(): Promise<void> {
    const t = this.text().trim();
    if (!t) return;
    const args = jobCreateArgs(t);
    this.notice.set('');
    const answer = await this.jobs.create(JOBS_WAIT_MS, args.instruction, args.cron, args.name);
    if (this.closed || !answer) return;
    if (answer.error !== undefined) {
      this.error.set(answer.error || 'Failed to create job');
      return;
    }
    if (args.cron === undefined) this.notice.set(RUN_ONCE_TEXT);
    this.text.set('');
    void this.load();
  }

  async toggle(job: ScheduledJob): Promise<void> {
    const enabled = !job.enabled;
    const answer = await this.jobs.toggle(JOBS_WAIT_MS, job.id, enabled);
    if (this.closed || !answer) return;
    this.list.set(this.list().map((j) => (j.id === job.id ? { ...j, enabled } : j)));
  }

  /** Answers "No" to the delete question (its button or Escape): the focus goes back to the job's Delete. */
  keepJob(id: string): void {
    this.confirmDelete.set(null);
    afterNextRender(() => {
      const again = [...this.host.nativeElement.querySelectorAll<HTMLElement>('.delete-job')].find((b) => b.dataset['job'] === id);
      again?.focus();
    }, { injector: this.injector });
  }

  async remove(job: ScheduledJob): Promise<void> {
    this.confirmDelete.set(null);
    const answer = await this.jobs.delete(JOBS_WAIT_MS, job.id);
    if (this.closed || !answer) return;
    void this.load();
  }

  jobTitle(job: ScheduledJob): string {
    return job.name || cut(job.instruction, 45);
  }
}
