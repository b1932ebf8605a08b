import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, inject, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { LucideAngularModule } from 'lucide-angular';
import { CloudAccountService } from '../../core/cloud-account.service';
import { DesktopShellService } from '../../core/desktop-shell.service';
import { OUTSIDE_SERVICES } from '../../core/outside-services';
import { ICONS } from '../../shared/icons';
import { FIELDS_REQUIRED_TEXT, OAuthCompletePayload, oauthOutcome } from './login-logic';

export type LoginMode = 'login' | 'register';

@Component({
  selector: 'app-kelo-login',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule],
  templateUrl: './login.html',
})
export class LoginPage implements OnInit {
  readonly cloud = inject(CloudAccountService);
  private readonly desktop = inject(DesktopShellService);
  private readonly services = inject(OUTSIDE_SERVICES);
  private readonly destroyRef = inject(DestroyRef);

  readonly icons = ICONS;
  readonly mode = signal<LoginMode>('login');
  readonly loginEmail = signal('');
  readonly loginPassword = signal('');
  readonly showLoginPassword = signal(false);
  readonly registerName = signal('');
  readonly registerEmail = signal('');
  readonly registerPassword = signal('');
  readonly showRegisterPassword = signal(false);

  ngOnInit(): void {
    this.desktop.listenWhile<OAuthCompletePayload>(this.destroyRef, 'cloud_oauth_complete', (p) => this.onBrowserSignIn(p));
  }

  signIn(): void {
    this.submit(this.loginEmail(), this.loginPassword(), (email, password) => this.cloud.login(email, password));
  }

  createAccount(): void {
    this.submit(this.registerEmail(), this.registerPassword(), (email, password) => this.cloud.register(email, password, this.registerName()));
  }

  switchMode(mode: LoginMode): void {
    this.mode.set(mode);
    this.cloud.error.set('');
  }

  google(): void {
    void this.cloud.loginWithGoogle();
  }

  github(): void {
    void this.cloud.loginWithGitHub();
  }

  openMakerPage(path: '/terms' | '/privacy', e: Event): void {
    e.preventDefault();
    void this.desktop.openExternal(this.services.makerWebBase + path).catch(() => undefined);
  }

  /** Sends the fields as typed, or asks for both when one is empty. */
  private submit(email: string, password: string, send: (email: string, password: string) => Promise<void>): void {
    if (this.cloud.loading()) return;
    if (!email || !password) {
      this.cloud.error.set(FIELDS_REQUIRED_TEXT);
      return;
    }
    void send(email, password);
  }

  private onBrowserSignIn(p: OAuthCompletePayload): void {
    const outcome = oauthOutcome(p);
    if ('account' in outcome) this.cloud.completeOAuthLogin(outcome.account);
    else this.cloud.failOAuthLogin(outcome.error);
  }
}
