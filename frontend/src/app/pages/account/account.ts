import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { FormsModule } from '@angular/forms';
import { LucideAngularModule } from 'lucide-angular';
import { Observable } from 'rxjs';
import { RpcResponse } from '../../core/bridge.service';
import { CloudAccountService } from '../../core/cloud-account.service';
import { DesktopShellService, KeloProtocolEvent } from '../../core/desktop-shell.service';
import { DeveloperProfileService } from '../../services/developer-profile.service';
import { PayoutsService } from '../../services/payouts.service';
import { answerError } from '../../services/rpc-wait';
import { Badge } from '../../shared/badge';
import { Banner } from '../../shared/banner';
import { ICONS } from '../../shared/icons';
import { PHOTO_TYPES, loadPhoto, photoFromFile, photoLetter, storePhoto, takeChosenFile } from '../../shared/profile-photo';
import { TimedText } from '../../shared/timed-text';
import { SettingsNav } from '../settings/settings-nav';
import { Balances, NO_BALANCES, Payout, balancesFrom, canWithdraw, connectView, dollars, payoutDate, payoutTone, payoutsFrom, skillTags } from './account-logic';

const BANNER_MS = 5_000;

@Component({
  selector: 'app-kelo-account',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule, Badge, Banner, SettingsNav],
  templateUrl: './account.html',
})
export class AccountPage implements OnInit {
  readonly cloud = inject(CloudAccountService);
  private readonly payoutsApi = inject(PayoutsService);
  private readonly profiles = inject(DeveloperProfileService);
  private readonly desktop = inject(DesktopShellService);
  private readonly destroyRef = inject(DestroyRef);

  readonly icons = ICONS;
  readonly photoTypes = PHOTO_TYPES;
  readonly profileImage = signal('');
  readonly balances = signal<Balances>(NO_BALANCES);
  readonly payouts = signal<Payout[]>([]);
  readonly connectLoading = signal(false);
  readonly withdrawLoading = signal(false);
  readonly profileLoading = signal(false);
  readonly profileSaving = signal(false);
  readonly payoutError = new TimedText();
  readonly payoutSuccess = new TimedText();
  readonly profileError = new TimedText();
  readonly profileSuccess = new TimedText();

  readonly profileBio = signal('');
  readonly profileSkills = signal('');
  readonly profileExperience = signal('');
  readonly profilePortfolioUrl = signal('');
  readonly profileGithubUrl = signal('');

  readonly account = computed(() => this.cloud.account() ?? {});
  readonly isDeveloper = computed(() => this.account()['is_developer'] === true);
  readonly displayName = computed(() => text(this.account()['display_name']) || text(this.account()['email']));
  readonly email = computed(() => text(this.account()['email']));
  readonly letter = computed(() => photoLetter(text(this.account()['display_name']), text(this.account()['email'])));
  readonly connect = computed(() => connectView(this.balances().stripe_connect_status));
  readonly withdrawEnabled = computed(() => canWithdraw(this.balances().available_cents, this.withdrawLoading()));
  readonly showStripeAmounts = computed(() => this.balances().stripe_available_cents !== 0 || this.balances().stripe_pending_cents !== 0);

  readonly dollars = dollars;
  readonly payoutTone = payoutTone;
  readonly payoutDate = payoutDate;

  ngOnInit(): void {
    this.profileImage.set(loadPhoto());
    this.desktop.listenWhile<KeloProtocolEvent | null>(this.destroyRef, 'kelo_protocol', (e) => this.onDeepLink(e));
    if (!this.cloud.authenticated()) return;
    if (this.isDeveloper()) {
      this.loadBalance();
      this.loadHistory();
      this.connectLoading.set(true);
      this.askStatus();
    }
    const userId = text(this.account()['user_id']);
    if (userId) this.loadProfile(userId);
  }

  onPhoto(e: Event): void {
    const chosen = takeChosenFile(e);
    if (chosen) photoFromFile(chosen).then((url) => this.setPhoto(url), () => undefined);
  }

  setPhoto(dataUrl: string): void {
    this.profileImage.set(dataUrl);
    storePhoto(dataUrl);
  }

  logout(): void {
    this.cloud.logout();
  }

  setUpPayouts(): void {
    this.connectLoading.set(true);
    this.payoutCall(this.payoutsApi.onboard(), (r) => {
      this.connectLoading.set(false);
      this.openLink(r['url']);
    });
  }

  openDashboard(): void {
    this.connectLoading.set(true);
    this.payoutCall(this.payoutsApi.dashboard(), (r) => {
      this.connectLoading.set(false);
      this.openLink(r['dashboard_url']);
    });
  }

  withdraw(): void {
    if (!this.withdrawEnabled()) return;
    this.withdrawLoading.set(true);
    this.payoutCall(this.payoutsApi.withdraw(this.balances().available_cents), (r) => {
      if (r['payout_id'] === undefined) return;
      this.withdrawLoading.set(false);
      this.payoutSuccess.show(`Withdrawal of ${dollars(typeof r['amount_cents'] === 'number' ? r['amount_cents'] : 0)} initiated.`, BANNER_MS);
      this.loadBalance();
      this.loadHistory();
    });
  }

  saveProfile(): void {
    if (this.profileSaving()) return;
    this.profileSaving.set(true);
    this.profileError.clear();
    const update = {
      bio: this.profileBio().trim(),
      skills: skillTags(this.profileSkills()),
      experience: this.profileExperience().trim(),
      portfolio_url: this.profilePortfolioUrl().trim(),
      github_url: this.profileGithubUrl().trim(),
    };
    this.profiles
      .update(update)
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((answer) => {
        const failure = answerError(answer);
        // Any answer ends the wait: a reply without the profile must not leave the button stuck.
        this.profileSaving.set(false);
        if (failure !== null) {
          this.profileError.show(failure, BANNER_MS);
          return;
        }
        if (record(answer.result)['user_id'] !== undefined) this.profileSuccess.show('Profile saved!', BANNER_MS);
      });
  }

  private loadBalance(): void {
    this.payoutCall(this.payoutsApi.balance(), (r) => {
      this.balances.set(balancesFrom(r));
      this.connectLoading.set(false);
    });
  }

  private loadHistory(): void {
    this.payoutCall(this.payoutsApi.history(), (r) => this.payouts.set(payoutsFrom(r)));
  }

  /** The status answer is the balance document: it ends the connect wait and carries the account's state. */
  private askStatus(): void {
    this.payoutCall(this.payoutsApi.status(), (r) => {
      if (typeof r['stripe_connect_status'] === 'string') this.balances.set(balancesFrom(r));
      this.connectLoading.set(false);
    });
  }

  private loadProfile(userId: string): void {
    this.profileLoading.set(true);
    this.profiles
      .get(userId)
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((answer) => {
        const r = record(answer.result);
        const complete = answerError(answer) === null && r['bio'] !== undefined && r['user_id'] !== undefined;
        if (complete && !this.profileSaving()) {
          this.profileBio.set(text(r['bio']));
          this.profileSkills.set(Array.isArray(r['skills']) ? r['skills'].filter((s) => typeof s === 'string').join(', ') : '');
          this.profileExperience.set(text(r['experience']));
          this.profilePortfolioUrl.set(text(r['portfolio_url']));
          this.profileGithubUrl.set(text(r['github_url']));
        }
        // Without a stored profile, or on a failure, the card shows empty fields.
        this.profileLoading.set(false);
      });
  }

  /** One payout call: its success goes to `onAnswer`; its failure is shown only while a wait is on. */
  private payoutCall(call: Observable<RpcResponse>, onAnswer: (result: Record<string, unknown>) => void): void {
    call.pipe(takeUntilDestroyed(this.destroyRef)).subscribe((answer) => {
      const failure = answerError(answer);
      if (failure === null) {
        onAnswer(record(answer.result));
        return;
      }
      if (this.connectLoading() || this.withdrawLoading()) {
        this.payoutError.show(failure, BANNER_MS);
        this.connectLoading.set(false);
        this.withdrawLoading.set(false);
      }
    });
  }

  private openLink(url: unknown): void {
    if (typeof url === 'string' && url) void this.desktop.openExternal(url).catch(() => undefined);
  }

  private onDeepLink(e: KeloProtocolEvent | null): void {
    if (e?.action !== 'connect/return') return;
    this.connectLoading.set(true);
    const status = () => this.askStatus();
    this.payoutsApi.refresh().then(status, status);
  }
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function record(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
}
