import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, computed, inject, signal } from '@angular/core';
import { toSignal } from '@angular/core/rxjs-interop';
import { RouterLink } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { map } from 'rxjs';
import { BridgeService } from '../../core/bridge.service';
import { failureText } from '../../core/shell';
import { AnalyticsService } from '../../services/analytics.service';
import { ICONS } from '../../shared/icons';
import {
  DayRow,
  PERIODS,
  Period,
  SkillRow,
  Summary,
  barWidth,
  costText,
  counted,
  dayRowsFrom,
  dayText,
  durationText,
  skillRowsFrom,
  summaryFrom,
  tokensText,
} from './analytics-logic';

@Component({
  selector: 'app-kelo-analytics',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [RouterLink, LucideAngularModule],
  templateUrl: './analytics.html',
})
export class AnalyticsPage implements OnInit {
  private readonly analytics = inject(AnalyticsService);
  private readonly bridge = inject(BridgeService);
  private closed = false;
  // Only the latest fetch is shown: an older one that settles later is dropped.
  private generation = 0;

  readonly icons = ICONS;
  readonly periods = PERIODS;
  readonly selectedPeriod = signal<Period>('all');
  readonly loading = signal(true);
  readonly summary = signal<Summary>(summaryFrom(null));
  readonly bySkill = signal<SkillRow[]>([]);
  readonly byDate = signal<DayRow[]>([]);
  readonly isConnected = toSignal(this.bridge.connectionStatus$.pipe(map((s) => s === 'connected')), { initialValue: false });
  readonly hasData = computed(() => this.summary().total_tasks > 0);

  readonly cost = costText;
  readonly duration = durationText;
  readonly tokens = tokensText;
  readonly day = dayText;
  readonly counted = counted;

  constructor() {
    inject(DestroyRef).onDestroy(() => (this.closed = true));
  }

  ngOnInit(): void {
    void this.fetch();
  }

  choose(period: Period): void {
    this.selectedPeriod.set(period);
    void this.fetch();
  }

  width(row: DayRow): number {
    return barWidth(row.task_count, this.byDate());
  }

  async fetch(): Promise<void> {
    const generation = ++this.generation;
    this.loading.set(true);
    const period = this.selectedPeriod();
    const settle = (p: Promise<unknown>) =>
      p.catch((err) => {
        console.warn('[Analytics] call failed:', failureText(err));
        return null;
      });
    const [summary, skills, days] = await Promise.all([
      settle(this.analytics.summary(period)),
      settle(this.analytics.bySkill(period)),
      settle(this.analytics.byDate(period)),
    ]);
    if (this.closed || generation !== this.generation) return;
    this.summary.set(summaryFrom(summary));
    this.bySkill.set(skillRowsFrom(skills));
    this.byDate.set(dayRowsFrom(days));
    this.loading.set(false);
  }
}
