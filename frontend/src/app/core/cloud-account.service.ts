import { Injectable, inject, signal } from '@angular/core';
import { Router } from '@angular/router';
import { firstValueFrom, take } from 'rxjs';
import { BridgeService, RpcResponse } from './bridge.service';
import { DesktopShellService } from './desktop-shell.service';

export type CloudAccount = Record<string, unknown> & { email?: string; user_id?: string };

export const CHECK_RETRY_LIMIT = 10;
const CHECK_RETRY_MS = 1_000;
const CHECK_GUARD_MS = 15_000;
const SUCCESS_SHOWN_MS = 1_500;
/** The back end gives up waiting for the browser after this long; so do we. */
export const BROWSER_SIGN_IN_LIMIT_MS = 120_000;
export const LOGIN_FAILED_TEXT = 'Login failed. Please try again.';
export const START_FAILED_TEXT = 'Failed to start login. Please try again.';
export const UNEXPECTED_TEXT = 'Unexpected response from server';

/** Whether the user is signed in to the cloud account, and the sign-in flows the frame needs. */
@Injectable({ providedIn: 'root' })
export class CloudAccountService {
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);
  private readonly router = inject(Router);

  readonly loading = signal(true);
  readonly authenticated = signal(false);
  readonly account = signal<CloudAccount | null>(null);
  readonly error = signal('');
  readonly oauthPending = signal(false);
  readonly oauthSuccess = signal(false);

  private retries = 0;
  private pendingTimer: ReturnType<typeof setTimeout> | undefined;

  checkAuth(): void {
    console.log(`[Auth] checkAuth: attempt ${this.retries + 1}/${CHECK_RETRY_LIMIT}`);
    this.loading.set(true);
    setTimeout(() => {
      if (this.loading()) {
        this.loading.set(false);
        this.authenticated.set(false);
      }
    }, CHECK_GUARD_MS);
    const id = this.bridge.sendRpc('cloud_account_status');
    this.bridge
      .responseTo(id)
      .pipe(take(1))
      .subscribe((answer) => {
        if (answer.error !== undefined) {
          if (answer.error.includes('state not managed') && this.retries < CHECK_RETRY_LIMIT) {
            console.log('[Auth] Backend still initializing, retrying in 1s...');
            this.retries++;
            setTimeout(() => this.checkAuth(), CHECK_RETRY_MS);
            return;
          }
          this.signOutLocally();
          return;
        }
        this.retries = 0;
        const result = (answer.result ?? {}) as { authenticated?: unknown; account?: CloudAccount };
        if (result.authenticated === true) {
          console.log('[Auth] Authenticated from persisted session');
          this.authenticated.set(true);
          this.account.set(result.account ?? null);
        } else {
          this.authenticated.set(false);
          this.account.set(null);
        }
        this.loading.set(false);
      });
  }

  login(email: string, password: string): Promise<void> {
    return this.signIn('cloud_login', { email, password });
  }

  register(email: string, password: string, displayName: string): Promise<void> {
    return this.signIn('cloud_register', { email, password, display_name: displayName });
  }

  /** Signs out here at once; the back end's sign-out is not waited for. */
  logout(): void {
    this.bridge.sendRpc('cloud_logout');
    this.authenticated.set(false);
    this.account.set(null);
    void this.router.navigateByUrl('/login');
  }

  /** Takes the account anew while the back end still reports the session; anything else changes nothing. */
  async refreshAccount(): Promise<void> {
    const answer = await this.answerTo(this.bridge.sendRpc('cloud_account_status'));
    const result = answer.result as { authenticated?: unknown; account?: CloudAccount } | null | undefined;
    if (answer.error === undefined && result?.authenticated === true) this.account.set(result.account ?? null);
  }

  loginWithGoogle(): Promise<void> {
    return this.startBrowserSignIn('google');
  }

  loginWithGitHub(): Promise<void> {
    return this.startBrowserSignIn('github');
  }

  completeOAuthLogin(account: CloudAccount): void {
    this.endBrowserSignIn();
    this.authenticated.set(true);
    this.account.set(account);
    this.error.set('');
    this.loading.set(false);
    this.showSuccessThenHome();
  }

  failOAuthLogin(message: string): void {
    this.endBrowserSignIn();
    this.loading.set(false);
    this.error.set(message || LOGIN_FAILED_TEXT);
  }

  /**
   * A `kelo://auth/callback` link can be opened by any web page or program, so its tokens
   * are taken only while a browser sign-in started here is still waiting.
   */
  async handleOAuthCallback(accessToken: string, refreshToken: string): Promise<void> {
    console.log('[Auth] Deep-link sign-in callback received');
    if (this.authenticated()) {
      console.log('[Auth] Already authenticated, skipping deep-link callback');
      return;
    }
    if (!this.oauthPending()) {
      console.warn('[Auth] Ignored deep-link sign-in callback: no browser sign-in is pending');
      return;
    }
    this.loading.set(true);
    this.endBrowserSignIn();
    this.error.set('');
    try {
      const result = (await this.shell.invoke('cloud_oauth_login', {
        access_token: accessToken,
        refresh_token: refreshToken,
      })) as { status?: unknown; account?: CloudAccount; error?: unknown } | null;
      if (this.authenticated()) return;
      if (result && result.status === 'ok') {
        this.authenticated.set(true);
        this.account.set(result.account ?? null);
        this.showSuccessThenHome();
      } else if (result && typeof result.error === 'string' && result.error) {
        this.error.set(result.error);
      } else {
        this.error.set(LOGIN_FAILED_TEXT);
      }
    } catch {
      if (!this.authenticated()) this.error.set(LOGIN_FAILED_TEXT);
    } finally {
      this.loading.set(false);
    }
  }

  private async signIn(command: string, args: object): Promise<void> {
    this.error.set('');
    this.loading.set(true);
    const answer = await this.answerTo(this.bridge.sendRpc(command, args));
    const result = (answer.result ?? null) as { status?: unknown; account?: CloudAccount | null; error?: unknown } | null;
    if (answer.error !== undefined) {
      this.error.set(answer.error);
    } else if (result && result.status === 'ok' && result.account !== undefined && result.account !== null) {
      this.authenticated.set(true);
      this.account.set(result.account);
      this.error.set('');
      void this.router.navigateByUrl('/');
    } else if (result && typeof result.error === 'string') {
      this.error.set(result.error);
    } else {
      this.error.set(UNEXPECTED_TEXT);
    }
    this.loading.set(false);
  }

  private answerTo(id: string): Promise<RpcResponse> {
    return firstValueFrom(this.bridge.responseTo(id));
  }

  private async startBrowserSignIn(provider: 'google' | 'github'): Promise<void> {
    this.oauthPending.set(true);
    this.error.set('');
    clearTimeout(this.pendingTimer);
    this.pendingTimer = setTimeout(() => this.oauthPending.set(false), BROWSER_SIGN_IN_LIMIT_MS);
    try {
      await this.shell.invoke('cloud_oauth_start', { provider });
    } catch (err) {
      console.error('[Auth] Browser sign-in could not start');
      this.endBrowserSignIn();
      this.error.set(START_FAILED_TEXT);
    }
  }

  private endBrowserSignIn(): void {
    clearTimeout(this.pendingTimer);
    this.pendingTimer = undefined;
    this.oauthPending.set(false);
  }

  private signOutLocally(): void {
    this.authenticated.set(false);
    this.account.set(null);
    this.loading.set(false);
  }

  private showSuccessThenHome(): void {
    this.oauthSuccess.set(true);
    setTimeout(() => {
      this.oauthSuccess.set(false);
      void this.router.navigateByUrl('/');
    }, SUCCESS_SHOWN_MS);
  }
}
