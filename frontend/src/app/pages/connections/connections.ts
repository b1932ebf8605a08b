import { ChangeDetectionStrategy, Component, OnDestroy, OnInit, computed, inject, signal } from '@angular/core';
import { NgTemplateOutlet } from '@angular/common';
import { FormsModule } from '@angular/forms';
import { LucideAngularModule } from 'lucide-angular';
import { DesktopShellService } from '../../core/desktop-shell.service';
import { OUTSIDE_SERVICES } from '../../core/outside-services';
import { Unlisten } from '../../core/shell';
import { BankService } from '../../services/bank.service';
import { BrokerageService } from '../../services/brokerage.service';
import { ConnectionNoticesService } from '../../services/connection-notices.service';
import { ConnectionsService } from '../../services/connections.service';
import { Dialog } from '../../shared/dialog';
import { errorText } from '../../shared/format';
import { ICONS } from '../../shared/icons';
import {
  ConnectPlan,
  DiscoveredTool,
  IntegrationEntry,
  SortMode,
  brandLogo,
  brokerSlug,
  buildCategories,
  canConnect,
  categoryLabel,
  connectPlan,
  enrollmentMap,
  filterEntries,
  initialInputs,
  injectBrowserRelayEntry,
  injectSnapTradeBrokerEntries,
  injectTellerBankEntries,
  isBankCard,
  isBrokerCard,
  logoFailureMarks,
  mapProviderToEntry,
  mapRegistryEntry,
  parseToolArgs,
  toolTestError,
  readTestOutcome,
  readTestProgress,
  revokedNoticeText,
  testOutcomeText,
  testProgressText,
  LiveTestOutcome,
  LiveTestProgress,
} from './connections-logic';
import { OAuthPoll } from './oauth-poll';
import { SnapTradeSetup } from './snaptrade-setup';
import { TellerSetup } from './teller-setup';

export const RELAY_CHECK_MS = 5_000;
export const OAUTH_WAIT_MS = 120_000;
export const REGISTRY_PAGE = 50;

export interface ToolTestState {
  toolName: string;
  argsJson: string;
  running: boolean;
  result: unknown;
  error: string | null;
  showDestructiveWarning: boolean;
}

type Tab = 'official' | 'community';

@Component({
  selector: 'app-kelo-connections',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, NgTemplateOutlet, LucideAngularModule, Dialog, TellerSetup, SnapTradeSetup],
  templateUrl: './connections.html',
})
export class ConnectionsPage implements OnInit, OnDestroy {
  private readonly api = inject(ConnectionsService);
  private readonly bank = inject(BankService);
  private readonly brokerage = inject(BrokerageService);
  private readonly shell = inject(DesktopShellService);
  private readonly services = inject(OUTSIDE_SERVICES);
  private readonly unlisteners: Unlisten[] = [];
  private destroyed = false;
  private relayTimer: ReturnType<typeof setInterval> | undefined;
  private oauthTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly poll = new OAuthPoll(this.services.cloudApiBase);
  private readonly notices = inject(ConnectionNoticesService);

  readonly icons = ICONS;
  readonly officialMcps = signal<IntegrationEntry[]>([]);
  readonly communityMcps = signal<IntegrationEntry[]>([]);
  readonly activeTab = signal<Tab>('official');
  readonly selectedCategory = signal('all');
  readonly searchQuery = signal('');
  readonly sortMode = signal<SortMode>('popular');
  readonly sidebarCollapsed = signal(false);
  readonly mobileNavOpen = signal(false);
  /** The list the categories were last counted from: a recount, not every change, rebuilds them. */
  private readonly countedList = signal<IntegrationEntry[]>([]);
  readonly categories = computed(() => buildCategories(this.countedList()));
  readonly connectedCount = signal(0);
  readonly totalCount = signal(0);
  readonly officialCount = signal(0);
  /** What of the user's own provider list could not be read: said on the page, never dropped in silence. */
  readonly registryProblems = signal<string[]>([]);
  readonly totalRegistryCount = signal(0);
  readonly registryOffset = signal(0);
  readonly statusLoading = signal(true);
  readonly loadingMore = signal(false);
  readonly tellerEnrollmentMap = signal<Map<string, string>>(new Map());
  readonly failedLogos = signal<ReadonlySet<string>>(new Set());

  readonly activeModalId = signal<string | null>(null);
  readonly modalMode = signal<'info' | 'connect'>('info');
  readonly envInputs = signal<Record<string, string>>({});
  readonly connectError = signal('');
  readonly connecting = signal(false);
  readonly oauthWaiting = signal(false);
  /** A downloaded server's command line waiting for the user's approval before it may run. */
  readonly pendingApproval = signal<{ id: string; commandLine: string; origin: string } | null>(null);
  pendingOAuthService: string | null = null;
  pendingOAuthState = '';
  readonly toolTest = signal<ToolTestState | null>(null);
  readonly autoTradeMap = signal<Record<string, boolean>>({});
  readonly togglingSlug = signal<string | null>(null);
  readonly showSnapTradeSetup = signal(false);
  readonly snapTradeBrokerSlug = signal('');
  readonly snapTradeBrokerName = signal('');
  readonly showTellerSetup = signal(false);
  readonly tellerBankTarget = signal('');

  readonly filteredMcps = computed(() =>
    filterEntries(this.activeTab() === 'official' ? this.officialMcps() : this.communityMcps(), this.selectedCategory(), this.searchQuery(), this.sortMode()),
  );
  readonly activeModal = computed(() => {
    const id = this.activeModalId();
    if (id === null) return null;
    // The card clicked is on the tab shown: a community server the catalogue
    // also lists opens with its own command line, not the catalogue's card.
    const [shown, other] = this.activeTab() === 'community' ? [this.communityMcps(), this.officialMcps()] : [this.officialMcps(), this.communityMcps()];
    return [...shown, ...other].find((e) => e.id === id) ?? null;
  });
  readonly canConnect = computed(() => canConnect(this.activeModal(), this.envInputs()));
  readonly remaining = computed(() => this.totalRegistryCount() - this.registryOffset());
  /** The header's count: the servers the search and category leave, of the tab's whole list. */
  readonly countText = computed(() => {
    const shown = this.filteredMcps().length;
    const total = this.totalCount();
    return shown === total ? `${this.number(total)} servers` : `${this.number(shown)} of ${this.number(total)} servers`;
  });

  /** Revoked connections not connected again, with the card to reconnect from when the catalogue has one. */
  readonly revokedNotices = computed(() =>
    this.notices
      .revoked()
      .map((id) => ({ id, entry: this.officialMcps().find((e) => e.id === id) ?? this.communityMcps().find((e) => e.id === id) }))
      .filter((n) => !n.entry?.connected)
      .map((n) => ({ ...n, text: revokedNoticeText(n.entry?.name ?? n.id) })),
  );
  readonly testProgress = signal<LiveTestProgress | null>(null);
  readonly testRunning = signal(false);
  readonly testOutcome = signal<LiveTestOutcome | null>(null);
  readonly testError = signal('');
  readonly testProgressText = testProgressText;
  readonly testOutcomeText = testOutcomeText;

  readonly isBankCard = isBankCard;
  readonly isBrokerCard = isBrokerCard;

  async ngOnInit(): Promise<void> {
    this.notices.init();
    for (const [name, fn] of [
      ['oauth_connected', (p: { service?: string }) => void this.handleOAuthConnected(p)],
      ['mcp_auto_provisioned', (p: { server?: string }) => this.handleMcpProvisioned(p)],
      ['mcp_auto_provision_failed', (p: { server?: string; error?: string }) => this.handleProvisionFailed(p)],
      ['mcp_connection_revoked', (p: { provider_id?: string }) => this.handleRevoked(p)],
      ['mcp_test_progress', (p: unknown) => this.handleTestProgress(p)],
    ] as const) {
      const u = await this.shell.listen(name, fn as (p: unknown) => void).catch(() => undefined);
      if (!u) continue;
      if (this.destroyed) u();
      else this.unlisteners.push(u);
    }
    if (this.destroyed) return;
    await this.loadOfficialCatalog();
    if (this.destroyed) return;
    void this.loadConnectionStatuses();
    void this.loadRegistryCount();
    void this.loadTellerStatus();
    this.relayTimer = setInterval(() => void this.checkBrowserRelayStatus(), RELAY_CHECK_MS);
  }

  ngOnDestroy(): void {
    this.destroyed = true;
    this.unlisteners.forEach((u) => u());
    if (this.relayTimer !== undefined) clearInterval(this.relayTimer);
    this.stopOAuthWaiting();
  }

  // ---- revoked connections and the connection test ----

  private handleRevoked(p: { provider_id?: string } | null): void {
    const id = p?.provider_id;
    if (typeof id !== 'string' || !id) return;
    // The stored connection stays, inactive: the card shows it offline until connected again.
    this.patch(id, { connected: false, configured: true });
    this.updateCounts();
  }

  dismissRevoked(id: string): void {
    this.notices.dismiss(id);
  }

  private handleTestProgress(p: unknown): void {
    const progress = readTestProgress(p);
    if (this.testRunning() && progress) this.testProgress.set(progress);
  }

  async runLiveTest(): Promise<void> {
    if (this.testRunning()) return;
    this.testRunning.set(true);
    this.testProgress.set(null);
    this.testOutcome.set(null);
    this.testError.set('');
    try {
      const answer = await this.api.liveTest();
      if (this.destroyed) return;
      this.testOutcome.set(readTestOutcome(answer));
    } catch (err) {
      if (this.destroyed) return;
      this.testError.set(errorText(err, 'The connection test failed.'));
    } finally {
      this.testRunning.set(false);
      this.testProgress.set(null);
    }
  }

  // ---- catalogue ----

  private patch(id: string, changes: Partial<IntegrationEntry>, list: 'official' | 'community' = 'official'): void {
    const sig = list === 'official' ? this.officialMcps : this.communityMcps;
    sig.update((l) => l.map((e) => (e.id === id ? { ...e, ...changes } : e)));
  }

  private patchWhere(pred: (e: IntegrationEntry) => boolean, changes: Partial<IntegrationEntry>): void {
    this.officialMcps.update((l) => l.map((e) => (pred(e) ? { ...e, ...changes } : e)));
  }

  private entry(id: string): IntegrationEntry | undefined {
    return this.officialMcps().find((e) => e.id === id) ?? this.communityMcps().find((e) => e.id === id);
  }

  async loadOfficialCatalog(): Promise<void> {
    try {
      const providers = await this.api.listProviders();
      let list = providers.map(mapProviderToEntry);
      list = injectBrowserRelayEntry(list);
      list = injectSnapTradeBrokerEntries(list);
      list = injectTellerBankEntries(list, this.tellerEnrollmentMap());
      this.officialMcps.set(list);
    } catch (err) {
      console.error('Failed to load provider catalog from backend:', errorText(err, ''));
      this.officialMcps.set([]);
    }
    this.officialCount.set(this.officialMcps().length);
    this.totalCount.set(this.officialMcps().length);
    this.buildCategories();
    this.registryProblems.set(await this.api.registryProblems().catch(() => []));
  }

  async loadConnectionStatuses(): Promise<void> {
    const [servers, status] = await Promise.all([
      this.api.listServers().catch(() => null),
      this.api.status().catch(() => null),
      this.checkBrowserRelayStatus(),
    ]);
    for (const s of Array.isArray(servers?.servers) ? servers.servers : []) {
      if (typeof s?.name !== 'string') continue;
      this.patch(s.name, { connected: s.connected === true, configured: true });
      // Kept but inactive: its access was withdrawn, and it needs a new sign-in.
      if (s.connected === false) this.notices.noteInactive(s.name);
    }
    const conns = status?.connections && typeof status.connections === 'object' ? status.connections : {};
    for (const [key, value] of Object.entries(conns)) {
      if (!value) continue;
      const hit = this.officialMcps().find((e) => e.oauthProvider === key || e.id === key);
      if (hit) this.patch(hit.id, { configured: true, connected: true });
    }
    if (conns['snaptrade']) this.patchWhere(isBrokerCard, { connected: true });
    this.updateCounts();
    this.statusLoading.set(false);
  }

  async checkBrowserRelayStatus(): Promise<void> {
    if (!this.officialMcps().some((e) => e.id === 'browser-relay')) return;
    try {
      const s = await this.api.relayStatus();
      const connected = s?.connected === true;
      this.patch('browser-relay', connected ? { connected, configured: true } : { connected });
      this.updateCounts();
    } catch {
      // the card keeps its state
    }
  }

  async loadRegistryCount(): Promise<void> {
    try {
      const r = await this.api.registry({ limit: 0, offset: 0 });
      this.totalRegistryCount.set(typeof r?.total === 'number' ? r.total : 0);
    } catch {
      // the badge stays as it was
    }
  }

  async loadTellerStatus(): Promise<void> {
    let map = new Map<string, string>();
    try {
      const s = await this.bank.hasCredentials();
      if (s?.configured === true) map = enrollmentMap(await this.bank.enrollments());
    } catch {
      map = new Map();
    }
    this.tellerEnrollmentMap.set(map);
    if (this.officialMcps().length > 0) this.officialMcps.update((l) => injectTellerBankEntries(l, map));
    this.updateCounts();
  }

  async loadCommunityMcps(): Promise<void> {
    this.statusLoading.set(true);
    this.registryOffset.set(0);
    try {
      const r = await this.api.registry({ exclude_official: true, limit: REGISTRY_PAGE, offset: 0 });
      this.takeRegistryPage(r);
      this.totalCount.set(this.communityMcps().length);
      this.buildCategories();
    } catch (err) {
      console.error('Failed to load community MCPs:', errorText(err, ''));
    }
    this.statusLoading.set(false);
  }

  private takeRegistryPage(r: { entries?: unknown; total?: number } | null): void {
    const entries = Array.isArray(r?.entries) ? (r.entries as Record<string, unknown>[]).filter((x) => x && typeof x === 'object').map(mapRegistryEntry) : [];
    this.communityMcps.set(entries);
    this.totalRegistryCount.set(typeof r?.total === 'number' ? r.total : 0);
    this.registryOffset.set(entries.length);
  }

  async searchCommunityMcps(query: string): Promise<void> {
    try {
      this.takeRegistryPage(await this.api.registry({ query, exclude_official: true, limit: REGISTRY_PAGE, offset: 0 }));
    } catch {
      // the list stays
    }
  }

  async loadMore(): Promise<void> {
    this.loadingMore.set(true);
    const q = this.searchQuery().trim();
    try {
      const r = await this.api.registry({ ...(q ? { query: q } : {}), exclude_official: true, limit: REGISTRY_PAGE, offset: this.registryOffset() });
      const more = Array.isArray(r?.entries) ? (r.entries as Record<string, unknown>[]).filter((x) => x && typeof x === 'object').map(mapRegistryEntry) : [];
      this.communityMcps.update((l) => [...l, ...more]);
      this.registryOffset.update((n) => n + more.length);
    } catch {
      // nothing appended
    }
    this.loadingMore.set(false);
  }

  buildCategories(): void {
    this.countedList.set(this.activeTab() === 'official' ? this.officialMcps() : this.communityMcps());
  }

  updateCounts(): void {
    const all = [...this.officialMcps(), ...this.communityMcps()];
    this.connectedCount.set(all.filter((e) => e.connected).length);
    this.totalCount.set((this.activeTab() === 'official' ? this.officialMcps() : this.communityMcps()).length);
    this.buildCategories();
  }

  onTabChange(tab: Tab): void {
    this.activeTab.set(tab);
    this.selectedCategory.set('all');
    this.searchQuery.set('');
    if (tab === 'community' && this.communityMcps().length === 0) void this.loadCommunityMcps();
    this.updateCounts();
  }

  onCategoryChange(id: string): void {
    this.selectedCategory.set(id);
    this.mobileNavOpen.set(false);
  }

  onSearchInput(text: string): void {
    this.searchQuery.set(text);
    const q = text.trim();
    if (this.activeTab() === 'community' && q.length >= 2) void this.searchCommunityMcps(q);
  }

  clearSearch(): void {
    this.onSearchInput('');
  }

  onSortChange(mode: SortMode): void {
    this.sortMode.set(mode);
  }

  getCategoryLabel(id: string): string {
    return id === 'all' ? 'All Integrations' : (this.categories().find((c) => c.id === id)?.label ?? categoryLabel(id));
  }

  getBrandLogo(e: IntegrationEntry): string {
    return brandLogo(e, this.failedLogos(), this.services);
  }

  onLogoError(e: IntegrationEntry, event: Event): void {
    const src = (event.target as HTMLImageElement | null)?.src ?? this.getBrandLogo(e);
    const marks = logoFailureMarks(e, src, this.services, this.failedLogos());
    this.failedLogos.update((s) => new Set([...s, ...marks]));
  }

  categoryIcon(slug: string) {
    return ICONS[slug] ?? ICONS['plug'];
  }

  // ---- cards and the detail dialog ----

  onCardClick(e: IntegrationEntry): void {
    if (e.loading) return;
    if (isBankCard(e)) return this.openTeller(e);
    if (e.id === 'snaptrade') return this.openSnapTradeManage();
    if (isBrokerCard(e)) return this.openSnapTradeBroker(e);
    this.openDialog(e, 'info');
    this.toolTest.set(null);
    if (e.connected) {
      this.patchAny(e.id, { toolsPanelOpen: true });
      if (!e.discoveredTools) void this.loadToolsForServer(e.id);
    }
  }

  private patchAny(id: string, changes: Partial<IntegrationEntry>): void {
    this.patch(id, changes, 'official');
    this.patch(id, changes, 'community');
  }

  private openDialog(e: IntegrationEntry, mode: 'info' | 'connect', clearError = true): void {
    this.activeModalId.set(e.id);
    this.modalMode.set(mode);
    this.pendingApproval.set(null);
    if (clearError) this.connectError.set('');
    if (mode === 'connect') this.envInputs.set(initialInputs(e.envVars));
  }

  private openTeller(e: IntegrationEntry): void {
    this.tellerBankTarget.set(e.name);
    this.showTellerSetup.set(true);
  }

  async onConnectClick(e: IntegrationEntry, event?: Event): Promise<void> {
    event?.stopPropagation();
    if (e.loading || (e.unavailable && !e.connected)) return;
    if (isBankCard(e)) return this.openTeller(e);
    if (e.id === 'browser-relay') {
      await this.enableRelay();
      if (!this.entry('browser-relay')?.connected) this.api.openExternal('chrome://extensions').catch(() => undefined);
      return;
    }
    if (isBrokerCard(e)) return this.openSnapTradeBroker(e);
    if (e.id === 'snaptrade') return this.openSnapTradeManage();
    if (e.oauthProvider || (e.url && e.envVars.length === 0)) return this.startOAuthFlow(e);
    if (e.envVars.length > 0) return this.openDialog(e, 'connect');
    if (e.installCommand) {
      // Nothing to type, but a program to run: the dialog shows its command line for approval first.
      this.openDialog(e, 'connect');
      return this.confirmConnect();
    }
    this.patchAny(e.id, { loading: true });
    await this.confirmConnectDirect(e.id);
  }

  private async enableRelay(): Promise<void> {
    try {
      await this.api.setRelayDisabled(false);
    } catch {
      // silent
    }
    await this.checkBrowserRelayStatus();
  }

  async openConnect(): Promise<void> {
    const e = this.activeModal();
    if (!e || (e.unavailable && !e.connected)) return;
    if (e.id === 'browser-relay') return this.enableRelay();
    if (e.oauthProvider || (e.url && e.envVars.length === 0)) return this.startOAuthFlow(e);
    if (e.envVars.length > 0) return this.openDialog(e, 'connect', false);
    await this.confirmConnect();
  }

  setInput(key: string, value: string): void {
    this.envInputs.update((m) => ({ ...m, [key]: value }));
  }

  async confirmConnect(): Promise<void> {
    const e = this.activeModal();
    if (!e || this.connecting()) return;
    this.connecting.set(true);
    this.connectError.set('');
    const plan: ConnectPlan = connectPlan(e, this.envInputs());
    try {
      if (plan.saveKey) await this.api.saveApiKey(plan.saveKey.name, plan.saveKey.api_key);
      if (plan.addLocal) {
        await this.api.addLocal(plan.addLocal);
        // The downloaded server runs only once the user has seen and approved its command line.
        this.pendingApproval.set({ id: e.id, commandLine: plan.commandLine ?? '', origin: plan.origin ?? '' });
        this.connecting.set(false);
        return;
      }
      await this.finishConnect(e.id);
    } catch (err) {
      this.connectError.set(errorText(err, 'Connection failed'));
    }
    this.connecting.set(false);
  }

  async approveCommand(): Promise<void> {
    const pending = this.pendingApproval();
    if (!pending || this.connecting()) return;
    this.pendingApproval.set(null);
    this.connecting.set(true);
    this.connectError.set('');
    try {
      await this.api.approveCommand(pending.id);
      await this.finishConnect(pending.id);
    } catch (err) {
      this.connectError.set(errorText(err, 'Connection failed'));
    }
    this.connecting.set(false);
  }

  declineCommand(): void {
    this.pendingApproval.set(null);
  }

  private async finishConnect(id: string): Promise<void> {
    await this.api.connectAndRegister(id);
    this.patchAny(id, { connected: true, configured: true, error: '', toolsPanelOpen: true });
    this.modalMode.set('info');
    this.updateCounts();
    void this.loadToolsForServer(id);
  }

  async confirmConnectDirect(id: string): Promise<void> {
    try {
      await this.api.connectAndRegister(id);
      this.patchAny(id, { connected: true, configured: true, error: '' });
      this.updateCounts();
    } catch (err) {
      this.patchAny(id, { error: errorText(err, 'Connection failed') });
    }
    this.patchAny(id, { loading: false });
  }

  closeModal(): void {
    // The dialog's failure leaves with it; the card keeps none of it.
    const shown = this.activeModalId();
    if (shown) this.patchAny(shown, { error: '' });
    this.activeModalId.set(null);
    this.toolTest.set(null);
    this.pendingApproval.set(null);
    this.connectError.set('');
    this.oauthWaiting.set(false);
  }

  // ---- OAuth ----

  async startOAuthFlow(e: IntegrationEntry): Promise<void> {
    this.activeModalId.set(null);
    this.patchAny(e.id, { loading: true, error: '' });
    this.oauthWaiting.set(true);
    this.pendingOAuthService = e.id;
    try {
      const r = await this.api.oauthStart(e.id);
      if (this.pendingOAuthService !== e.id) return;
      if (typeof r?.auth_url === 'string' && r.auth_url) {
        this.api.openExternal(r.auth_url).catch(() => undefined);
        if (typeof r.state === 'string' && r.state) this.startOAuthPoll(e.id, r.state);
        if (this.oauthTimer !== undefined) clearTimeout(this.oauthTimer);
        this.oauthTimer = setTimeout(() => {
          if (this.pendingOAuthService !== e.id) return;
          this.patchAny(e.id, { loading: false });
          this.stopOAuthWaiting();
        }, OAUTH_WAIT_MS);
      } else {
        this.patchAny(e.id, { error: 'No authorization URL returned', loading: false });
        this.stopOAuthWaiting();
      }
    } catch (err) {
      const msg = errorText(err, 'Connection failed');
      this.patchAny(e.id, { error: msg, loading: false });
      this.stopOAuthWaiting();
      this.activeModalId.set(e.id);
      this.modalMode.set('info');
      this.connectError.set(msg);
    }
  }

  stopOAuthWaiting(): void {
    this.pendingOAuthService = null;
    this.oauthWaiting.set(false);
    if (this.oauthTimer !== undefined) clearTimeout(this.oauthTimer);
    this.oauthTimer = undefined;
    this.poll.stop();
  }

  startOAuthPoll(id: string, state: string): void {
    this.pendingOAuthState = state;
    this.poll.start(
      state,
      () => this.pendingOAuthService === id && this.pendingOAuthState !== '',
      (code, replyState) => {
        console.log(`[OAuth Poll] Got callback from cloud for ${id}`);
        void this.completeFromPoll(id, replyState, code);
      },
    );
  }

  private async completeFromPoll(id: string, state: string, code: string): Promise<void> {
    try {
      const r = await this.api.oauthCompleteFromPoll(state, code);
      if (r?.success !== true) return;
      this.patchAny(id, { configured: true, connected: true, loading: false, error: '' });
      this.stopOAuthWaiting();
      this.updateCounts();
      await this.loadOfficialCatalog();
      this.updateCounts();
    } catch {
      // the wait goes on until the event or the timer
    }
  }

  async handleOAuthConnected(p: { service?: string } | null): Promise<void> {
    const service = p?.service;
    if (!service) return;
    const hit = this.officialMcps().find((e) => e.oauthProvider === service || e.id === service);
    if (hit) this.patch(hit.id, { configured: true, connected: true, loading: false, error: '' });
    this.stopOAuthWaiting();
    this.updateCounts();
    await this.loadOfficialCatalog();
    this.updateCounts();
  }

  handleMcpProvisioned(p: { server?: string } | null): void {
    if (!p?.server) return;
    this.patch(p.server, { connected: true, loading: false, error: '' });
    this.updateCounts();
  }

  handleProvisionFailed(p: { server?: string; error?: string } | null): void {
    if (!p?.server) return;
    this.patch(p.server, { error: p.error || 'Auto-provision failed', loading: false });
  }

  // ---- disconnecting ----

  async disconnect(e: IntegrationEntry): Promise<void> {
    if (isBankCard(e)) {
      const enrollment = this.tellerEnrollmentMap().get(e.id);
      if (!enrollment) return;
      this.patch(e.id, { loading: true });
      try {
        await this.bank.removeEnrollment(enrollment);
        const map = new Map(this.tellerEnrollmentMap());
        map.delete(e.id);
        this.tellerEnrollmentMap.set(map);
        this.patch(e.id, { connected: false, configured: false });
        this.updateCounts();
      } catch {
        // unchanged
      }
      this.patch(e.id, { loading: false });
      return;
    }
    if (e.id === 'browser-relay') {
      this.patch(e.id, { loading: true });
      try {
        await this.api.setRelayDisabled(true);
        this.patch(e.id, { connected: false });
        this.updateCounts();
      } catch {
        // unchanged
      }
      this.patch(e.id, { loading: false });
      return;
    }
    if (isBrokerCard(e)) return;
    this.patchAny(e.id, { loading: true, error: '' });
    try {
      await this.api.disconnect(e.id);
      this.patchAny(e.id, { connected: false, discoveredTools: undefined, toolsPanelOpen: false });
      if (e.id === 'snaptrade') this.patchWhere(isBrokerCard, { connected: false });
      this.updateCounts();
    } catch (err) {
      this.patchAny(e.id, { error: errorText(err, 'Disconnect failed') });
    }
    this.patchAny(e.id, { loading: false });
  }

  disconnectFromDialog(e: IntegrationEntry): void {
    void this.disconnect(e);
    this.closeModal();
  }

  // ---- tools ----

  async loadToolsForServer(id: string): Promise<void> {
    let tools: DiscoveredTool[] = [];
    try {
      tools = await this.api.tools(id);
    } catch {
      tools = [];
    }
    this.patchAny(id, { discoveredTools: tools });
  }

  /** The user's choice for an acting tool: run without a prompt, or ask each time. */
  async setRunFreely(serverId: string, t: DiscoveredTool, runFreely: boolean): Promise<void> {
    try {
      await this.api.setToolConsent(t.name, runFreely);
    } catch {
      return;
    }
    await this.loadToolsForServer(serverId);
  }

  openToolTest(t: DiscoveredTool): void {
    this.toolTest.set({ toolName: t.name, argsJson: '{}', running: false, result: null, error: null, showDestructiveWarning: t.is_destructive === true });
  }

  setToolArgs(text: string): void {
    this.toolTest.update((t) => (t ? { ...t, argsJson: text } : t));
  }

  async runToolTest(): Promise<void> {
    const t = this.toolTest();
    const e = this.activeModal();
    if (!t || !e) return;
    this.toolTest.set({ ...t, running: true, result: null, error: null });
    const parsed = parseToolArgs(t.argsJson);
    if (!parsed.ok) {
      this.toolTest.update((s) => (s ? { ...s, error: 'Invalid JSON arguments', running: false } : s));
      return;
    }
    let change: Partial<ToolTestState>;
    try {
      const r = await this.api.testTool(e.id, t.toolName, parsed.value);
      change = r?.ok === true ? { result: r.result ?? null } : { error: toolTestError((typeof r?.error === 'string' && r.error) || 'Test failed') };
    } catch (err) {
      change = { error: errorText(err, 'Test failed') };
    }
    this.toolTest.update((s) => (s ? { ...s, ...change, running: false } : s));
  }

  cancelToolTest(): void {
    this.toolTest.set(null);
  }

  resultText(v: unknown): string {
    return JSON.stringify(v, null, 2) ?? 'null';
  }

  // ---- brokerage and bank ----

  async toggleBrokerAutoTrade(e: IntegrationEntry, event?: Event): Promise<void> {
    event?.stopPropagation();
    const slug = brokerSlug(e.id);
    if (!slug) return;
    this.togglingSlug.set(slug);
    this.autoTradeMap.set(await this.brokerage.toggleAutoTrade(this.autoTradeMap(), slug));
    this.togglingSlug.set(null);
  }

  autoTradeOn(e: IntegrationEntry): boolean {
    const slug = brokerSlug(e.id);
    return !!slug && this.autoTradeMap()[slug] === true;
  }

  togglingCard(e: IntegrationEntry): boolean {
    const slug = brokerSlug(e.id);
    return !!slug && this.togglingSlug() === slug;
  }

  async loadAutoTradeMap(): Promise<void> {
    try {
      const auths = await this.brokerage.authorizations();
      this.autoTradeMap.set(await this.brokerage.autoTradeMap(auths));
    } catch {
      // ignored
    }
  }

  async checkSnapTradeStatus(): Promise<void> {
    try {
      const s = await this.brokerage.hasCredentials();
      if (s?.configured !== true) return;
      this.patchWhere(isBrokerCard, { connected: true });
      this.updateCounts();
      await this.loadAutoTradeMap();
    } catch {
      // ignored
    }
  }

  openSnapTradeBroker(e: IntegrationEntry): void {
    this.snapTradeBrokerSlug.set(brokerSlug(e.id) ?? '');
    this.snapTradeBrokerName.set(e.name);
    this.showSnapTradeSetup.set(true);
  }

  openSnapTradeManage(): void {
    this.snapTradeBrokerSlug.set('');
    this.snapTradeBrokerName.set('');
    this.showSnapTradeSetup.set(true);
  }

  closeSnapTradeSetup(): void {
    this.showSnapTradeSetup.set(false);
    this.snapTradeBrokerSlug.set('');
    this.snapTradeBrokerName.set('');
    void this.checkSnapTradeStatus();
  }

  async onTellerSetupClosed(): Promise<void> {
    this.showTellerSetup.set(false);
    this.tellerBankTarget.set('');
    await this.loadTellerStatus();
  }

  number(n: number): string {
    return n.toLocaleString();
  }
}
