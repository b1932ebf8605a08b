import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { FormsModule } from '@angular/forms';
import { LucideAngularModule } from 'lucide-angular';
import { BridgeService, RpcResponse } from '../../core/bridge.service';
import { AutomationsService } from '../../services/automations.service';
import { Banner } from '../../shared/banner';
import { Dialog } from '../../shared/dialog';
import { ICONS, iconOf } from '../../shared/icons';
import { PageBreadcrumb } from '../../shared/page-breadcrumb';
import {
  AUTOMATION_SKILLS,
  DEFAULT_PRESET,
  DraftStep,
  SCHEDULE_PRESETS,
  WORKFLOW_PARSE_ERROR,
  WorkflowProposal,
  WorkflowTrigger,
  automationDate,
  proposeWorkflow,
  skillInfo,
  stepRecords,
  triggerLabel,
} from './workflows-logic';

type Rec = Record<string, unknown>;

export interface Workflow {
  id: string;
  name: string;
  trigger: WorkflowTrigger | null;
  steps: Rec[];
  on_error: string;
  last_run_at: string | null;
}

interface EditStep extends DraftStep {
  expanded: boolean;
  advanced: boolean;
}

const resultOf = (a: RpcResponse | null): Rec => (a?.result && typeof a.result === 'object' ? (a.result as Rec) : {});

function toWorkflow(r: Rec): Workflow {
  const trigger = r['trigger'] && typeof r['trigger'] === 'object' ? (r['trigger'] as WorkflowTrigger) : null;
  return {
    id: typeof r['id'] === 'string' ? r['id'] : '',
    name: typeof r['name'] === 'string' ? r['name'] : '',
    trigger,
    steps: Array.isArray(r['steps']) ? (r['steps'] as Rec[]) : [],
    on_error: r['on_error'] === 'skip' ? 'skip' : 'stop',
    last_run_at: typeof r['last_run_at'] === 'string' ? r['last_run_at'] : null,
  };
}

@Component({
  selector: 'app-kelo-workflows',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule, Banner, Dialog, PageBreadcrumb],
  templateUrl: './workflows.html',
})
export class WorkflowsPage implements OnInit {
  private readonly bridge = inject(BridgeService);
  private readonly api = inject(AutomationsService);
  private readonly destroyRef = inject(DestroyRef);

  readonly icons = ICONS;
  readonly iconOf = iconOf;
  readonly skills = AUTOMATION_SKILLS;
  readonly presets = SCHEDULE_PRESETS;
  readonly skillInfo = skillInfo;
  readonly triggerLabel = triggerLabel;
  readonly date = automationDate;
  readonly connected = signal(false);
  readonly loading = signal(false);
  readonly error = signal('');
  readonly workflows = signal<Workflow[]>([]);
  readonly running = signal<ReadonlySet<string>>(new Set());
  readonly text = signal('');
  readonly parseError = signal('');
  readonly proposal = signal<WorkflowProposal | null>(null);
  readonly builderOpen = signal(false);
  readonly name = signal('');
  readonly triggerType = signal<'manual' | 'cron' | 'webhook'>('manual');
  /** The webhook trigger's signing secret: deliveries then must carry its signature. */
  readonly secret = signal('');
  readonly preset = signal(DEFAULT_PRESET);
  readonly customCron = signal('');
  readonly onError = signal<'stop' | 'skip'>('stop');
  readonly steps = signal<EditStep[]>([]);
  readonly choosingAt = signal<number | null>(null);
  readonly confirmDelete = signal<string | null>(null);
  readonly history = signal<{ wf: Workflow; runs: Rec[] | null } | null>(null);

  ngOnInit(): void {
    this.bridge.connectionStatus$.pipe(takeUntilDestroyed(this.destroyRef)).subscribe((s) => {
      const was = this.connected();
      this.connected.set(s === 'connected');
      if (s === 'connected' && !was) void this.load();
    });
    this.bridge
      .onPayload<{ workflow_id?: string }>('workflow_started')
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((p) => p.workflow_id && this.mark(p.workflow_id, true));
    this.bridge
      .onPayload<{ workflow_id?: string }>('workflow_complete')
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((p) => {
        if (p.workflow_id) this.mark(p.workflow_id, false);
        void this.load();
      });
    void this.bridge.connect();
  }

  private mark(id: string, on: boolean): void {
    this.running.update((s) => {
      const next = new Set(s);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  }

  async load(): Promise<void> {
    this.loading.set(true);
    const a = await this.api.listWorkflows();
    if (a?.error !== undefined) {
      this.error.set(a.error || 'Failed to load workflows');
      this.workflows.set([]);
    } else if (a) {
      const list = resultOf(a)['workflows'];
      this.workflows.set(Array.isArray(list) ? (list as Rec[]).filter((x) => x && typeof x === 'object').map(toWorkflow) : []);
    }
    this.loading.set(false);
  }

  parse(): void {
    if (!this.text().trim()) return;
    const p = proposeWorkflow(this.text());
    this.proposal.set(p);
    this.parseError.set(p ? '' : WORKFLOW_PARSE_ERROR);
  }

  setProposalName(name: string): void {
    this.proposal.update((p) => (p ? { ...p, name } : p));
  }

  async createFromProposal(): Promise<void> {
    const p = this.proposal();
    if (!p) return;
    const trigger: Rec = { type: p.trigger.type };
    if (p.trigger.type === 'cron') trigger['cron'] = p.trigger.cron;
    const a = await this.api.createWorkflow({ name: p.name, steps: stepRecords(p.steps), trigger, on_error: 'stop' });
    if (a?.error !== undefined) return this.error.set(a.error || 'Failed to create workflow');
    if (!a) return;
    this.proposal.set(null);
    this.text.set('');
    void this.load();
  }

  // ---- manual builder ----

  openBuilder(): void {
    this.builderOpen.set(true);
  }

  closeBuilder(): void {
    this.builderOpen.set(false);
    this.name.set('');
    this.triggerType.set('manual');
    this.secret.set('');
    this.onError.set('stop');
    this.preset.set(DEFAULT_PRESET);
    this.customCron.set('');
    this.steps.set([]);
    this.choosingAt.set(null);
  }

  addStep(at: number, skill: string): void {
    this.steps.update((l) => [...l.slice(0, at), { skill, instruction: '', outputKey: '', override: '', approval: false, expanded: true, advanced: false }, ...l.slice(at)]);
    this.choosingAt.set(null);
  }

  patchStep(i: number, change: Partial<EditStep>): void {
    this.steps.update((l) => l.map((s, j) => (j === i ? { ...s, ...change } : s)));
  }

  moveStep(i: number, by: -1 | 1): void {
    const j = i + by;
    this.steps.update((l) => {
      if (j < 0 || j >= l.length) return l;
      const next = [...l];
      [next[i], next[j]] = [next[j], next[i]];
      return next;
    });
  }

  removeStep(i: number): void {
    this.steps.update((l) => l.filter((_, j) => j !== i));
  }

  canCreate(): boolean {
    return this.name().trim() !== '' && this.steps().length > 0 && this.steps().every((s) => !!s.skill);
  }

  async createManual(): Promise<void> {
    if (!this.canCreate()) return;
    const trigger: Rec = { type: this.triggerType() };
    if (this.triggerType() === 'cron') trigger['cron'] = this.preset() === '' ? this.customCron() : this.preset();
    if (this.triggerType() === 'webhook' && this.secret().trim()) trigger['secret'] = this.secret().trim();
    const a = await this.api.createWorkflow({ name: this.name(), steps: stepRecords(this.steps()), trigger, on_error: this.onError() });
    if (a?.error !== undefined) return this.error.set(a.error || 'Failed to create workflow');
    if (!a) return;
    this.closeBuilder();
    void this.load();
  }

  // ---- cards ----

  async run(w: Workflow): Promise<void> {
    this.mark(w.id, true);
    const a = await this.api.runWorkflow(w.id);
    const r = resultOf(a);
    if (a?.error !== undefined || r['status'] === 'error') {
      this.mark(w.id, false);
      this.error.set((typeof r['message'] === 'string' && r['message']) || a?.error || 'Failed to start workflow');
    }
  }

  async remove(w: Workflow): Promise<void> {
    this.confirmDelete.set(null);
    const a = await this.api.deleteWorkflow(w.id);
    if (a && a.error === undefined) this.workflows.update((l) => l.filter((x) => x.id !== w.id));
  }

  async openHistory(w: Workflow): Promise<void> {
    this.history.set({ wf: w, runs: null });
    const a = await this.api.workflowHistory(w.id);
    const runs = resultOf(a)['runs'];
    if (this.history()?.wf.id === w.id) this.history.set({ wf: w, runs: Array.isArray(runs) && a?.error === undefined ? runs : [] });
  }

  triggerWord(type: string): string {
    return type === 'cron' ? 'Scheduled' : type === 'webhook' ? 'Webhook' : 'Manual';
  }

  triggerIcon(type: string | undefined) {
    return type === 'cron' ? ICONS['clock'] : type === 'webhook' ? ICONS['zap'] : ICONS['play'];
  }

  stepSkill(s: Rec): string {
    return typeof s['skill'] === 'string' ? s['skill'] : '';
  }

  str(v: unknown): string {
    return typeof v === 'string' ? v : '';
  }
}
