import { ChangeDetectionStrategy, Component, OnDestroy, OnInit, computed, inject, input, output, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { OUTSIDE_SERVICES } from '../../core/outside-services';
import { Unlisten } from '../../core/shell';
import { Authorization, BrokerageService } from '../../services/brokerage.service';
import { Dialog } from '../../shared/dialog';
import { errorText } from '../../shared/format';
import { SetupSteps, countText } from './setup-steps';

/** Connecting brokerage accounts through SnapTrade: keys, the broker login, then the connected brokers. */
@Component({
  selector: 'app-snaptrade-setup',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, Dialog, SetupSteps],
  templateUrl: './snaptrade-setup.html',
})
export class SnapTradeSetup implements OnInit, OnDestroy {
  private readonly brokerage = inject(BrokerageService);
  private readonly services = inject(OUTSIDE_SERVICES);
  private unlisten: Unlisten | undefined;
  private destroyed = false;

  readonly brokerSlug = input('');
  readonly brokerName = input('');
  readonly closed = output<void>();

  readonly step = signal(1);
  readonly loading = signal(true);
  readonly activeBrokerSlug = signal('');
  readonly configured = signal(false);
  readonly clientIdPreview = signal('');
  readonly clientId = signal('');
  readonly consumerKey = signal('');
  readonly saving = signal(false);
  readonly saveError = signal('');
  readonly connecting = signal(false);
  readonly connectError = signal('');
  readonly authorizations = signal<Authorization[]>([]);
  readonly loadingAuths = signal(false);
  readonly removingId = signal<string | null>(null);
  readonly removeError = signal('');
  readonly autoTradeMap = signal<Record<string, boolean>>({});
  readonly togglingSlug = signal<string | null>(null);
  readonly canSave = computed(() => this.clientId().trim() !== '' && this.consumerKey().trim() !== '');
  readonly title = computed(() => `${this.brokerName() || 'Broker Account'} — SnapTrade`);
  readonly countText = countText;

  ngOnInit(): void {
    this.activeBrokerSlug.set(this.brokerSlug());
    this.brokerage
      .onBrokerConnected((p) => void this.handleBrokerConnected(p))
      .then((u) => (this.destroyed ? u() : (this.unlisten = u)), () => undefined);
    void this.checkStatus();
  }

  ngOnDestroy(): void {
    this.destroyed = true;
    this.unlisten?.();
  }

  async checkStatus(): Promise<void> {
    this.loading.set(true);
    try {
      const s = await this.brokerage.hasCredentials();
      this.configured.set(s?.configured === true);
      this.clientIdPreview.set(typeof s?.client_id_preview === 'string' ? s.client_id_preview : '');
      if (!this.configured()) this.step.set(1);
      else if (this.activeBrokerSlug()) this.step.set(2);
      else {
        await this.loadAuthorizations();
        this.step.set(this.authorizations().length > 0 ? 3 : 2);
      }
    } catch {
      this.step.set(1);
    }
    this.loading.set(false);
  }

  async loadAuthorizations(): Promise<void> {
    this.loadingAuths.set(true);
    try {
      const auths = await this.brokerage.authorizations();
      this.authorizations.set(auths);
      this.autoTradeMap.set(await this.brokerage.autoTradeMap(auths));
    } catch {
      this.authorizations.set([]);
    }
    this.loadingAuths.set(false);
  }

  openSnapTradeSignup(): void {
    this.brokerage.openExternal(this.services.snaptradeDocsUrl).catch(() => undefined);
  }

  async saveCredentials(): Promise<void> {
    if (!this.canSave() || this.saving()) return;
    this.saving.set(true);
    this.saveError.set('');
    const clientId = this.clientId().trim();
    try {
      await this.brokerage.saveCredentials(clientId, this.consumerKey().trim());
      this.configured.set(true);
      this.clientIdPreview.set(`${clientId.slice(0, 6)}…`);
      this.step.set(2);
    } catch (err) {
      this.saveError.set(errorText(err, 'Failed to save credentials'));
    }
    this.saving.set(false);
  }

  async connectBroker(): Promise<void> {
    this.connecting.set(true);
    this.connectError.set('');
    try {
      await this.brokerage.startConnect(this.activeBrokerSlug());
    } catch (err) {
      this.connecting.set(false);
      this.connectError.set(errorText(err, 'Failed to open broker portal'));
    }
  }

  async handleBrokerConnected(p: { success?: boolean; error?: string } | null): Promise<void> {
    this.connecting.set(false);
    if (p?.success === true) {
      await this.loadAuthorizations();
      this.step.set(3);
    } else {
      this.connectError.set((typeof p?.error === 'string' && p.error) || 'Broker connection failed. Please try again.');
    }
  }

  async removeAuthorization(id: string): Promise<void> {
    this.removingId.set(id);
    this.removeError.set('');
    try {
      await this.brokerage.removeAuthorization(id);
      this.authorizations.update((list) => list.filter((a) => a.id !== id));
      if (this.authorizations().length === 0) this.step.set(2);
    } catch (err) {
      this.removeError.set(errorText(err, 'Failed to remove broker. Try again.'));
    }
    this.removingId.set(null);
  }

  async toggleAutoTrade(a: Authorization): Promise<void> {
    const slug = a.brokerage_slug ?? '';
    this.togglingSlug.set(slug);
    const next = !(this.autoTradeMap()[slug] ?? false);
    try {
      await this.brokerage.setAutoTrade(slug, next);
      this.autoTradeMap.update((m) => ({ ...m, [slug]: next }));
    } catch {
      // the switch keeps its state
    }
    this.togglingSlug.set(null);
  }

  connectAnother(): void {
    this.connectError.set('');
    this.activeBrokerSlug.set('');
    this.step.set(2);
  }

  async clearAll(): Promise<void> {
    try {
      await this.brokerage.clearCredentials();
    } catch {
      return;
    }
    this.configured.set(false);
    this.authorizations.set([]);
    this.clientId.set('');
    this.consumerKey.set('');
    this.clientIdPreview.set('');
    this.autoTradeMap.set({});
    this.activeBrokerSlug.set('');
    this.step.set(1);
  }

  close(): void {
    this.closed.emit();
  }
}
