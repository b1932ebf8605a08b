import {
  ChangeDetectionStrategy, Component, DestroyRef, ElementRef, Injector, OnInit, afterNextRender, computed, inject, signal,
} from '@angular/core';
import { takeUntilDestroyed, toSignal } from '@angular/core/rxjs-interop';
import { Router, RouterLink } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { map } from 'rxjs';
import { BridgeService } from '../../core/bridge.service';
import { ChatStateService } from '../../core/chat-state.service';
import { RunRow, TasksService } from '../../services/tasks.service';
import { Badge } from '../../shared/badge';
import { NearEnd } from '../../shared/near-end';
import { ConfirmDialog } from '../../shared/dialog';
import { costText, cut, mediumDateTime, tokenText } from '../../shared/format';
import { ICONS } from '../../shared/icons';
import { RUN_FILTERS, RunFilter, clearAllText, deleteOneText, inProgress, rowAction, runCountText, stateTone } from './tasks-logic';

interface Confirming {
  heading: string;
  text: string;
  label: string;
  run: () => void;
}

@Component({
  selector: 'app-tasks-history',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [RouterLink, LucideAngularModule, Badge, ConfirmDialog, NearEnd],
  templateUrl: './tasks-history.html',
})
export class TasksHistory implements OnInit {
  private readonly tasks = inject(TasksService);
  private readonly bridge = inject(BridgeService);
  private readonly chat = inject(ChatStateService);
  private readonly router = inject(Router);
  private readonly destroyRef = inject(DestroyRef);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly injector = inject(Injector);
  private closed = false;

  readonly icons = ICONS;
  readonly filters = RUN_FILTERS;
  readonly rows = signal<RunRow[]>([]);
  readonly expanded = signal<ReadonlySet<string>>(new Set());
  readonly loading = signal(false);
  /** The cursor of the next page of runs, none when every run is shown. */
  readonly next = signal<string | null>(null);
  readonly loadingMore = signal(false);
  readonly filter = signal<RunFilter>('all');
  readonly confirming = signal<Confirming | null>(null);
  /** What the last Stop, Stop All or Delete changed, for the page's status region. */
  readonly said = signal('');
  readonly connected = toSignal(this.bridge.connectionStatus$.pipe(map((s) => s === 'connected')), { initialValue: false });
  readonly shown = computed(() => {
    const state = RUN_FILTERS.find((f) => f.id === this.filter())?.state;
    return state ? this.rows().filter((r) => r.state === state) : this.rows();
  });
  readonly running = computed(() => this.rows().filter((r) => inProgress(r.state)));
  readonly countText = computed(() => runCountText(this.shown().length, this.filter()));
  readonly filterLabel = computed(() => RUN_FILTERS.find((f) => f.id === this.filter())!.label.toLowerCase());

  readonly cut = cut;
  readonly tone = stateTone;
  readonly action = rowAction;
  readonly inProgress = inProgress;
  readonly when = mediumDateTime;

  constructor() {
    this.destroyRef.onDestroy(() => (this.closed = true));
  }

  ngOnInit(): void {
    this.bridge
      .onPayload<{ task_id?: string; state?: string }>('task_finished')
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((p) => this.onFinished(p));
    // A queued, scheduled or phone run's row has an id of its own, not the
    // task's that the event names: the rows are read again.
    this.bridge
      .onPayload<{ task_id?: string }>('task_waiting')
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe(() => void this.load());
    void this.load();
  }

  async load(): Promise<void> {
    this.loading.set(true);
    const page = await this.tasks.historyPage('');
    if (this.closed) return;
    this.loading.set(false);
    this.rows.set(page?.rows ?? []);
    this.next.set(page?.next ?? null);
  }

  /** The next page, asked as the end of the list comes into view; one at a time. */
  async loadMore(): Promise<void> {
    const cursor = this.next();
    if (!cursor || this.loadingMore()) return;
    this.loadingMore.set(true);
    const page = await this.tasks.historyPage(cursor);
    if (this.closed) return;
    this.loadingMore.set(false);
    // A refresh meanwhile started the list again: this page is not its next.
    if (!page || this.next() !== cursor) return;
    const shown = new Set(this.rows().map((r) => r.id));
    this.rows.set([...this.rows(), ...page.rows.filter((r) => !shown.has(r.id))]);
    this.next.set(page.next);
  }

  tokensText(r: RunRow): string {
    return r.usage ? `${tokenText(r.usage.total_tokens)} · ${costText(r.usage.cost_usd)}` : '—';
  }

  stateText(state: string): string {
    return state.replace(/_/g, ' ');
  }

  toggle(id: string): void {
    const next = new Set(this.expanded());
    if (next.has(id)) next.delete(id);
    else next.add(id);
    this.expanded.set(next);
  }

  open(r: RunRow, e: Event): void {
    e.stopPropagation();
    const skill = { skill: r.type.toLowerCase(), skillName: r.type };
    if (r.state === 'RUNNING' || r.state === 'WAITING_FOR_INPUT') {
      void this.router.navigate(['/kelo-chat'], { queryParams: skill });
      return;
    }
    this.chat.clear();
    void this.router.navigate(['/kelo-chat'], { queryParams: { ...skill, rerun: r.instruction } });
  }

  /** The task a row's controls name: its name, else the start of its instruction. */
  taskName(r: RunRow): string {
    return r.name || cut(r.instruction, 50);
  }

  stop(r: RunRow, e: Event): void {
    e.stopPropagation();
    this.tasks.stop(r.id);
    this.setState([r.id], 'CANCELLED');
    // The Stop button goes with the running state: the row's own next control takes the focus.
    this.said.set(`Stopped ${this.taskName(r)}.`);
    this.focusAfterRender(() => this.rowControl(r.id, '.run-action'));
  }

  stopAll(): void {
    const ids = this.running().map((r) => r.id);
    ids.forEach((id) => this.tasks.stop(id));
    this.setState(ids, 'CANCELLED');
    this.said.set(ids.length === 1 ? `Stopped ${this.taskName(this.rows().find((r) => r.id === ids[0])!)}.` : `Stopped ${ids.length} tasks.`);
    this.focusAfterRender(() => null);
  }

  askDelete(r: RunRow, e: Event): void {
    e.stopPropagation();
    this.confirming.set({
      heading: 'Delete Task',
      text: deleteOneText(r.instruction, r.id),
      label: 'Delete',
      run: () => {
        // The focus goes to the row that takes this one's place (the next, else the one before).
        const shown = this.shown();
        const at = shown.findIndex((x) => x.id === r.id);
        const neighbour = shown[at + 1] ?? shown[at - 1];
        this.tasks.delete(r.id);
        this.rows.set(this.rows().filter((x) => x.id !== r.id));
        this.said.set(`Deleted ${this.taskName(r)}.`);
        this.focusAfterRender(() => (neighbour ? this.rowControl(neighbour.id, '.run-toggle') : null));
      },
    });
  }

  askClearAll(): void {
    this.confirming.set({
      heading: 'Clear All History',
      text: clearAllText(this.rows().length),
      label: 'Clear All',
      run: () => {
        this.tasks.clearAll();
        this.rows.set([]);
      },
    });
  }

  confirm(): void {
    this.confirming()?.run();
    this.confirming.set(null);
  }

  private rowControl(id: string, selector: string): HTMLElement | null {
    const row = [...this.host.nativeElement.querySelectorAll<HTMLElement>('tr[data-run]')].find((tr) => tr.dataset['run'] === id);
    return row?.querySelector<HTMLElement>(selector) ?? null;
  }

  /** Once the change is drawn: the focus on `target`'s element, else on the list's heading. */
  private focusAfterRender(target: () => HTMLElement | null): void {
    afterNextRender(
      () => (target() ?? this.host.nativeElement.querySelector<HTMLElement>('.run-count'))?.focus(),
      { injector: this.injector },
    );
  }

  private setState(ids: string[], state: string): void {
    this.rows.set(this.rows().map((r) => (ids.includes(r.id) ? { ...r, state } : r)));
  }

  private onFinished(p: { task_id?: string; state?: string; instruction?: string; skill_name?: string }): void {
    const id = p.task_id ?? '';
    const state = p.state ?? 'UNKNOWN';
    // A run that ends lets the next waiting one onto the gateway.
    if (this.rows().some((r) => r.state === 'WAITING')) void this.load();
    if (this.rows().some((r) => r.id === id)) {
      this.setState([id], state);
      return;
    }
    const row: RunRow = {
      id,
      instruction: p.instruction || 'Task completed',
      type: p.skill_name ? p.skill_name.toUpperCase() : 'GENERAL',
      state,
      createdAt: new Date().toISOString(),
      auditTrail: [],
    };
    this.rows.set([row, ...this.rows()]);
  }
}
