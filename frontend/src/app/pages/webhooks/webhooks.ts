import { ChangeDetectionStrategy, Component, DestroyRef, OnDestroy, OnInit, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { FormsModule } from '@angular/forms';
import { RouterLink } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { merge } from 'rxjs';
import { BridgeService, RpcResponse } from '../../core/bridge.service';
import { CloudAccount, CloudAccountService } from '../../core/cloud-account.service';
import { OUTSIDE_SERVICES } from '../../core/outside-services';
import { AutomationsService } from '../../services/automations.service';
import { RelayService } from '../../services/relay.service';
import { Badge } from '../../shared/badge';
import { Banner } from '../../shared/banner';
import { Dialog } from '../../shared/dialog';
import { ICONS, iconOf } from '../../shared/icons';
import { PageBreadcrumb } from '../../shared/page-breadcrumb';
import { AUTOMATION_SKILLS, WEBHOOK_PARSE_ERROR, WebhookProposal, automationDate, proposeWebhook, skillInfo, verdict } from '../workflows/workflows-logic';

export const COPIED_MS = 2_000;
export const WEBHOOK_EXAMPLES = ['Summarize incoming docs', 'Triage email when triggered', 'Fill out form from webhook data'];

export interface Webhook {
  hook_id: string;
  name: string;
  skill_id: string;
  enabled: boolean;
  /** Deliveries must carry the signature of a secret only the sender knows. */
  signed: boolean;
  instruction_template: string;
  total_received: number;
  total_blocked: number;
  last_triggered: string | null;
}

type Rec = Record<string, unknown>;

/** The account's part of its webhook addresses: the cloud names it `user_id` or `id`. */
export function accountId(account: CloudAccount | null): string {
  for (const key of ['user_id', 'id']) {
    const v = account?.[key];
    if (typeof v === 'string' && v.trim()) return v.trim();
    if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  }
  return '';
}

/**
 * Where the cloud takes deliveries for one hook of one account; empty while no account is known,
 * since an address without the account's own part reaches no desktop.
 */
export function webhookAddress(root: string, userId: string, hookId: string): string {
  if (!userId || !hookId) return '';
  return `${root.replace(/\/+$/, '')}/${encodeURIComponent(userId)}/${encodeURIComponent(hookId)}`;
}

export function toWebhook(r: Rec): Webhook {
  const s = (k: string) => (typeof r[k] === 'string' ? (r[k] as string) : '');
  const n = (k: string) => (typeof r[k] === 'number' ? (r[k] as number) : 0);
  return {
    hook_id: s('hook_id'),
    name: s('name'),
    skill_id: s('skill_id'),
    enabled: r['enabled'] !== false,
    signed: r['signed'] === true,
    instruction_template: s('instruction_template'),
    total_received: n('total_received'),
    total_blocked: n('total_blocked'),
    last_triggered: s('last_triggered') || null,
  };
}

const resultOf = (a: RpcResponse | null): Rec => (a?.result && typeof a.result === 'object' ? (a.result as Rec) : {});

@Component({
  selector: 'app-kelo-webhooks',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, RouterLink, LucideAngularModule, Badge, Banner, Dialog, PageBreadcrumb],
  templateUrl: './webhooks.html',
})
export class WebhooksPage implements OnInit, OnDestroy {
  private readonly bridge = inject(BridgeService);
  private readonly api = inject(AutomationsService);
  private readonly services = inject(OUTSIDE_SERVICES);
  private readonly cloud = inject(CloudAccountService);
  private readonly relay = inject(RelayService);
  private readonly destroyRef = inject(DestroyRef);
  private copyTimer: ReturnType<typeof setTimeout> | undefined;

  readonly icons = ICONS;
  readonly iconOf = iconOf;
  readonly skills = AUTOMATION_SKILLS;
  readonly examples = WEBHOOK_EXAMPLES;
  readonly skillInfo = skillInfo;
  readonly verdict = verdict;
  readonly date = automationDate;
  readonly connected = signal(false);
  readonly loading = signal(false);
  readonly error = signal('');
  readonly webhooks = signal<Webhook[]>([]);
  readonly text = signal('');
  readonly parseError = signal('');
  readonly proposal = signal<WebhookProposal | null>(null);
  readonly manualOpen = signal(false);
  readonly manual = { name: signal(''), skill: signal(''), template: signal(''), secret: signal('') };
  readonly confirmDelete = signal<string | null>(null);
  readonly copied = signal<string | null>(null);
  readonly history = signal<{ hook: Webhook; rows: Rec[] | null } | null>(null);
  readonly userId = computed(() => accountId(this.cloud.account()));
  readonly signedIn = this.cloud.authenticated;
  /** Null until the back end has said; deliveries reach this desktop only over the Remote Access connection. */
  readonly remoteAccess = signal<boolean | null>(null);

  ngOnInit(): void {
    this.bridge.connectionStatus$.pipe(takeUntilDestroyed(this.destroyRef)).subscribe((s) => {
      const was = this.connected();
      this.connected.set(s === 'connected');
      if (s === 'connected' && !was) void this.load();
    });
    merge(this.bridge.on('webhook_blocked'), this.bridge.on('webhook_executed'))
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe(() => void this.load());
    void this.bridge.connect();
  }

  ngOnDestroy(): void {
    if (this.copyTimer !== undefined) clearTimeout(this.copyTimer);
  }

  async load(): Promise<void> {
    this.loading.set(true);
    void this.cloud.refreshAccount().catch(() => undefined);
    this.relay.mobileAccessEnabled().then(
      (on) => this.remoteAccess.set(on),
      () => this.remoteAccess.set(false),
    );
    const a = await this.api.listWebhooks();
    if (a?.error !== undefined) {
      this.error.set(a.error || 'Failed to load webhooks');
      this.webhooks.set([]);
    } else if (a) {
      const list = resultOf(a)['webhooks'];
      this.webhooks.set(Array.isArray(list) ? (list as Rec[]).filter((x) => x && typeof x === 'object').map(toWebhook) : []);
    }
    this.loading.set(false);
  }

  parse(text = this.text()): void {
    this.text.set(text);
    if (!text.trim()) return;
    const p = proposeWebhook(text);
    this.proposal.set(p);
    this.parseError.set(p ? '' : WEBHOOK_PARSE_ERROR);
  }

  cancelProposal(): void {
    this.proposal.set(null);
    this.parseError.set('');
    this.text.set('');
  }

  private created(a: RpcResponse | null): boolean {
    const r = resultOf(a);
    return !!a && a.error === undefined && (typeof r['hook_id'] === 'string' || r['status'] === 'ok');
  }

  async createFromProposal(): Promise<void> {
    const p = this.proposal();
    if (!p) return;
    const a = await this.api.createWebhook({ name: p.name, skill_id: p.skill, instruction_template: p.instruction_template });
    if (!this.created(a)) return;
    this.cancelProposal();
    void this.load();
  }

  canCreateManual(): boolean {
    return this.manual.name().trim() !== '' && this.manual.skill() !== '';
  }

  closeManual(): void {
    this.manualOpen.set(false);
    this.manual.name.set('');
    this.manual.skill.set('');
    this.manual.template.set('');
    this.manual.secret.set('');
  }

  async createManual(): Promise<void> {
    if (!this.canCreateManual()) return;
    const secret = this.manual.secret();
    const a = await this.api.createWebhook({
      name: this.manual.name(),
      skill_id: this.manual.skill(),
      instruction_template: this.manual.template(),
      ...(secret ? { secret } : {}),
    });
    if (!this.created(a)) return;
    this.closeManual();
    void this.load();
  }

  address(h: Webhook): string {
    return webhookAddress(this.services.webhookRoot, this.userId(), h.hook_id);
  }

  copy(h: Webhook): void {
    const url = this.address(h);
    if (!url) return;
    navigator.clipboard?.writeText(url).catch(() => undefined);
    this.copied.set(url);
    if (this.copyTimer !== undefined) clearTimeout(this.copyTimer);
    this.copyTimer = setTimeout(() => this.copied.set(null), COPIED_MS);
  }

  async toggle(h: Webhook): Promise<void> {
    const enabled = !h.enabled;
    const a = await this.api.updateWebhook(h.hook_id, enabled);
    if (a) this.webhooks.update((l) => l.map((w) => (w.hook_id === h.hook_id ? { ...w, enabled } : w)));
  }

  async remove(h: Webhook): Promise<void> {
    this.confirmDelete.set(null);
    const a = await this.api.deleteWebhook(h.hook_id);
    const status = resultOf(a)['status'];
    if (a?.error === undefined && (status === 'ok' || status === 'deleted')) this.webhooks.update((l) => l.filter((w) => w.hook_id !== h.hook_id));
  }

  async openHistory(h: Webhook): Promise<void> {
    this.history.set({ hook: h, rows: null });
    const a = await this.api.webhookHistory(h.hook_id);
    const rows = resultOf(a)['history'];
    if (this.history()?.hook.hook_id === h.hook_id) this.history.set({ hook: h, rows: Array.isArray(rows) && a?.error === undefined ? rows : [] });
  }

  str(v: unknown): string {
    return typeof v === 'string' ? v : '';
  }
}
