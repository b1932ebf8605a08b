import { ChangeDetectionStrategy, Component, OnInit, computed, inject, input, output, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { OUTSIDE_SERVICES } from '../../core/outside-services';
import { Authorization, BrokerageService } from '../../services/brokerage.service';
import { Dialog } from '../../shared/dialog';
import { errorText } from '../../shared/format';
import { CompletionEvent, SetupConnect, SetupFlow, SetupSteps } from './setup-steps';

/** Connecting brokerage accounts through SnapTrade: keys, the broker login, then the connected brokers. */
@Component({
  selector: 'app-snaptrade-setup',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, Dialog, SetupSteps, SetupConnect],
  templateUrl: './snaptrade-setup.html',
})
export class SnapTradeSetup extends SetupFlow implements OnInit {
  private readonly brokerage = inject(BrokerageService);
  private readonly services = inject(OUTSIDE_SERVICES);
  protected readonly connectFailedText = 'Failed to open broker portal';
  protected readonly completionFailedText = 'Broker connection failed. Please try again.';

  readonly brokerSlug = input('');
  readonly brokerName = input('');
  readonly closed = output<void>();

  readonly activeBrokerSlug = signal('');
  readonly clientIdPreview = signal('');
  readonly clientId = signal('');
  readonly consumerKey = signal('');
  readonly authorizations = signal<Authorization[]>([]);
  readonly loadingAuths = signal(false);
  readonly removingId = signal<string | null>(null);
  readonly removeError = signal('');
  readonly autoTradeMap = signal<Record<string, boolean>>({});
  readonly togglingSlug = signal<string | null>(null);
  readonly canSave = computed(() => this.clientId().trim() !== '' && this.consumerKey().trim() !== '');
  readonly title = computed(() => `${this.brokerName() || 'Broker Account'} — SnapTrade`);
  readonly connectText = computed(
    () => `We'll open the SnapTrade portal in your browser.${this.brokerName() ? ` Select ${this.brokerName()} and log in.` : ' Choose your broker and log in.'} Kelo never sees your credentials.`,
  );

  override ngOnInit(): void {
    this.activeBrokerSlug.set(this.brokerSlug());
    super.ngOnInit();
  }

  protected listenForCompletion(handler: (p: CompletionEvent | null) => void) {
    return this.brokerage.onBrokerConnected(handler);
  }

  protected async readStatus(): Promise<boolean> {
    const s = await this.brokerage.hasCredentials();
    this.clientIdPreview.set(typeof s?.client_id_preview === 'string' ? s.client_id_preview : '');
    return s?.configured === true;
  }

  protected hasTarget(): boolean {
    return this.activeBrokerSlug() !== '';
  }

  protected linkedCount(): number {
    return this.authorizations().length;
  }

  protected loadLinked(): Promise<void> {
    return this.loadAuthorizations();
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

  saveCredentials(): Promise<void> {
    const clientId = this.clientId().trim();
    return this.saveWith(
      this.canSave(),
      () => this.brokerage.saveCredentials(clientId, this.consumerKey().trim()),
      () => this.clientIdPreview.set(`${clientId.slice(0, 6)}…`),
    );
  }

  connectBroker(): Promise<void> {
    return this.connectWith(() => this.brokerage.startConnect(this.activeBrokerSlug()));
  }

  handleBrokerConnected(p: CompletionEvent | null): Promise<void> {
    return this.handleCompletion(p);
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
    this.autoTradeMap.set(await this.brokerage.toggleAutoTrade(this.autoTradeMap(), slug));
    this.togglingSlug.set(null);
  }

  connectAnother(): void {
    this.connectError.set('');
    this.activeBrokerSlug.set('');
    this.step.set(2);
  }

  clearAll(): Promise<void> {
    return this.clearWith(
      () => this.brokerage.clearCredentials(),
      () => {
        this.authorizations.set([]);
        this.clientId.set('');
        this.consumerKey.set('');
        this.clientIdPreview.set('');
        this.autoTradeMap.set({});
        this.activeBrokerSlug.set('');
      },
    );
  }

  close(): void {
    this.closed.emit();
  }
}
