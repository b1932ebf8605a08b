import { Component, DestroyRef, OnInit, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { NgTemplateOutlet } from '@angular/common';
import { RouterOutlet } from '@angular/router';
import { filter, race, take, timer } from 'rxjs';
import { BridgeService } from './core/bridge.service';
import { ChatStateService } from './core/chat-state.service';
import { CloudAccountService } from './core/cloud-account.service';
import { DesktopShellService, KeloProtocolEvent } from './core/desktop-shell.service';
import { GatewayHealthService } from './core/gateway-health.service';
import { failureMessage } from './core/shell';
import {
  FAILURE_TITLE,
  RETRY_LABEL,
  RETRY_NOTE,
  SLOW_STARTUP_MS,
  SLOW_TEXT,
  StartupFailure,
  WARMING_TEXT,
  failedStepIndex,
  failureHeadline,
  readFailure,
  readStartupStatus,
} from './core/startup-failure';
import { ThemeService } from './core/theme.service';
import { VaultNoticeService } from './core/vault-notice.service';
import { VaultNotice } from './layout/vault-notice';
import { ConnectionNoticesService } from './services/connection-notices.service';

export type StepStatus = 'pending' | 'active' | 'done' | 'error';

export interface StartupStep {
  label: string;
  status: StepStatus;
  detail?: string;
}

interface InstallProgress {
  status?: string;
  message?: string;
  progress?: number;
}

const CONNECTIONS_CHECK_LIMIT_MS = 5_000;
const OVERLAY_FADE_MS = 400;

/** "gmail, plaid" → "Gmail, Plaid ready" for the providers that are active. */
export function connectionsDetail(connections: Record<string, unknown>): string | undefined {
  const ready = Object.entries(connections)
    .filter(([, active]) => active === true)
    .map(([id]) => id.charAt(0).toUpperCase() + id.slice(1));
  return ready.length > 0 ? `${ready.join(', ')} ready` : undefined;
}

@Component({
  selector: 'app-root',
  imports: [RouterOutlet, NgTemplateOutlet, VaultNotice],
  template: `
    @if (isReady()) {
      <router-outlet />
    } @else {
      <div class="startup-overlay fixed inset-0 z-[100] flex overflow-y-auto bg-[#FAFAFA] dark:bg-gray-900">
        <main class="m-auto flex flex-col items-center px-4 py-6">
          <img src="images/logo/kelo-icon.png" alt="Kelo" width="72" height="72" class="startup-logo h-[72px] w-[72px] rounded-2xl" />
          <h1 class="mt-5 mb-8 text-2xl font-semibold text-gray-900 dark:text-white">Kelo</h1>
          <ul class="flex w-[360px] max-w-full flex-col gap-3">
            @for (step of steps(); track step.label; let i = $index) {
              <li class="flex items-start gap-3" [attr.data-status]="step.status">
                <span class="mt-0.5 flex h-5 w-5 shrink-0 items-center justify-center">
                  @switch (step.status) {
                    @case ('active') { <span class="startup-spinner h-4 w-4 rounded-full border-2 border-gray-200 border-t-brand-500 dark:border-gray-700 dark:border-t-[#60A5FA]" role="img" aria-label="in progress"></span> }
                    @case ('done') { <svg viewBox="0 0 20 20" class="h-5 w-5" fill="none" stroke="#059669" stroke-width="2.2" role="img" aria-label="done"><path d="M5 10.5l3.2 3.2L15 7" stroke-linecap="round" stroke-linejoin="round"/></svg> }
                    @case ('error') { <svg viewBox="0 0 20 20" class="h-5 w-5" fill="none" stroke="#DC2626" stroke-width="2.2" role="img" aria-label="failed"><path d="M6 6l8 8M14 6l-8 8" stroke-linecap="round"/></svg> }
                    @default { <span class="h-2 w-2 rounded-full bg-gray-300 dark:bg-gray-600" role="img" aria-label="waiting"></span> }
                  }
                </span>
                <div class="min-w-0 flex-1">
                  <p class="text-sm font-medium text-gray-800 dark:text-gray-200">{{ step.label }}</p>
                  @if (step.detail) {
                    <p class="truncate text-xs text-gray-500 dark:text-gray-400">{{ step.detail }}</p>
                  }
                  @if (i === 1 && step.status === 'active') {
                    @if (downloadProgress() > 0) {
                      <div class="mt-2 h-1 w-[180px] overflow-hidden rounded-full bg-gray-200 dark:bg-gray-700">
                        <div class="h-full bg-brand-500 dark:bg-[#60A5FA]" [style.width.%]="downloadProgress()"></div>
                      </div>
                    }
                    <p class="mt-1 text-xs text-gray-500 dark:text-gray-400">First launch only — may take 1–3 min</p>
                  }
                </div>
              </li>
            }
          </ul>
          @if (failure(); as f) {
            <section class="startup-failure mt-6 w-[360px] max-w-full rounded-xl border border-error-500/30 bg-white p-4 text-sm dark:bg-gray-900" role="alert">
              <h2 class="font-semibold text-error-600 dark:text-error-400">{{ failureTitle }}</h2>
              <p class="startup-phase mt-1 text-gray-800 dark:text-gray-200">{{ headline() }}</p>
              @if (f.reason) {
                <pre tabindex="0" class="startup-reason mt-2 max-h-32 overflow-auto whitespace-pre-wrap break-words rounded-lg bg-gray-100 p-2 font-mono text-xs text-gray-700 dark:bg-gray-800 dark:text-gray-300">{{ f.reason }}</pre>
              }
              <ng-container *ngTemplateOutlet="retry" />
            </section>
          } @else if (slow()) {
            <section class="startup-slow mt-6 w-[360px] max-w-full rounded-xl border border-gray-200 bg-white p-4 text-sm dark:border-gray-700 dark:bg-gray-900" role="status">
              <p class="font-medium text-gray-800 dark:text-gray-200">{{ slowText }}</p>
              <ng-container *ngTemplateOutlet="retry" />
            </section>
          }
          <ng-template #retry>
            <div class="mt-3 flex flex-wrap items-center gap-3">
              <button type="button" class="startup-retry rounded-lg bg-brand-600 px-4 py-2 text-sm font-medium text-white disabled:opacity-50" [disabled]="relaunching()" (click)="relaunch()">{{ relaunching() ? 'Restarting…' : retryLabel }}</button>
              <span class="text-xs text-gray-500 dark:text-gray-400">{{ retryNote }}</span>
            </div>
            @if (relaunchError()) {
              <p class="startup-retry-error mt-2 text-xs text-error-600 dark:text-error-400" role="alert">{{ relaunchError() }}</p>
            }
            @if (logDir()) {
              <p class="startup-logs mt-2 text-xs text-gray-500 dark:text-gray-400">The log folder has the details: <span class="break-all font-mono">{{ logDir() }}</span></p>
            }
          </ng-template>
        </main>
      </div>
    }
    <app-vault-notice />
  `,
})
export class App implements OnInit {
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);
  private readonly chat = inject(ChatStateService);
  private readonly cloud = inject(CloudAccountService);
  private readonly destroyRef = inject(DestroyRef);
  private readonly health = inject(GatewayHealthService);
  private readonly connectionNotices = inject(ConnectionNoticesService);
  private readonly vaultNotice = inject(VaultNoticeService);
  // Created with the root so that the stored theme is applied at once.
  readonly theme = inject(ThemeService);

  readonly steps = signal<StartupStep[]>([
    { label: 'Starting backend', status: 'active' },
    { label: 'Installing agent engine', status: 'pending' },
    { label: 'Connecting to agent', status: 'pending' },
    { label: 'Checking connections', status: 'pending' },
  ]);
  readonly isReady = signal(false);
  readonly downloadProgress = signal(0);
  /** What stopped start-up, once the back end says so. */
  readonly failure = signal<StartupFailure | null>(null);
  readonly headline = computed(() => failureHeadline(this.failure()?.phase ?? ''));
  /** Neither ready nor failed after a long while. */
  readonly slow = signal(false);
  readonly logDir = signal('');
  readonly relaunching = signal(false);
  readonly relaunchError = signal('');
  readonly failureTitle = FAILURE_TITLE;
  readonly slowText = SLOW_TEXT;
  readonly retryLabel = RETRY_LABEL;
  readonly retryNote = RETRY_NOTE;
  private installEventSeen = false;
  private finished = false;

  ngOnInit(): void {
    this.setStep(0, 'done');
    this.setStep(1, 'active');
    this.shell
      .listen<InstallProgress>('sidecar_download_progress', (p) => this.onInstallProgress(p ?? {}))
      .then((unlisten) => this.destroyRef.onDestroy(unlisten), () => undefined);
    // Listening from the start: the agent engine's health, revoked connections and a vault left locked
    // may be told while any page shows.
    this.health.init();
    this.connectionNotices.init();
    this.vaultNotice.init();

    this.bridge
      .onPayload('startup_failed')
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((p) => this.onFailed(readFailure(p)));
    // Once subscribed, ask whether start-up already failed before this page could hear it.
    void this.bridge.connect().then(() => this.askStartupStatus());
    const slowTimer = setTimeout(() => this.onSlow(), SLOW_STARTUP_MS);
    this.destroyRef.onDestroy(() => clearTimeout(slowTimer));
    this.bridge.connectionStatus$
      .pipe(
        filter((s) => s === 'connected'),
        take(1),
      )
      .subscribe(() => {
        clearTimeout(slowTimer);
        this.slow.set(false);
        if (!this.installEventSeen) this.setStep(1, 'done');
        this.setStep(2, 'done');
        this.setStep(3, 'active');
        this.checkConnections();
      });
  }

  /** Starts Kelo anew; the window closes when it works, else the overlay says why. */
  relaunch(): void {
    if (this.relaunching()) return;
    this.relaunching.set(true);
    this.relaunchError.set('');
    this.shell.invoke('relaunch_app').then(
      () => undefined,
      (err) => {
        this.relaunching.set(false);
        this.relaunchError.set(failureMessage(err) || 'Kelo could not restart itself. Close it and start it again.');
      },
    );
  }

  private askStartupStatus(): void {
    this.shell.invoke('startup_status').then(
      (answer) => {
        const status = readStartupStatus(answer);
        // A page that loaded while the engine warms learns it here; an install event it heard itself is newer.
        if (status?.warming && !this.installEventSeen) this.onInstallProgress({ status: 'warming' });
        this.onFailed(status?.failed ?? null);
      },
      () => undefined,
    );
  }

  /** A failure replaces the spinner: the step it stopped at shows the cross, the panel says why. */
  private onFailed(f: StartupFailure | null): void {
    if (!f || this.failure() || this.finished) return;
    this.failure.set(f);
    this.slow.set(false);
    const failed = failedStepIndex(f.phase);
    this.steps.update((steps) =>
      steps.map((s, i) => {
        if (i < failed) return s.status === 'error' ? s : { ...s, status: 'done' };
        if (i === failed) return { ...s, status: 'error', detail: undefined };
        return { ...s, status: 'pending', detail: undefined };
      }),
    );
    this.loadLogDir();
  }

  private onSlow(): void {
    if (this.finished || this.failure() || this.bridge.connectionStatus === 'connected') return;
    this.slow.set(true);
    this.loadLogDir();
  }

  private loadLogDir(): void {
    if (this.logDir()) return;
    this.shell.invoke<unknown>('get_log_dir').then(
      (dir) => {
        if (typeof dir === 'string') this.logDir.set(dir);
      },
      () => undefined,
    );
  }

  private onInstallProgress(p: InstallProgress): void {
    this.installEventSeen = true;
    switch (p.status) {
      case 'extracting_node':
        this.setStep(1, 'active', p.message || 'Extracting Node.js runtime...');
        break;
      case 'warming':
        this.setStep(1, 'active', p.message || WARMING_TEXT);
        break;
      case 'installing': {
        const previous = this.downloadProgress();
        this.downloadProgress.set(typeof p.progress === 'number' ? p.progress : previous > 0 ? previous : 5);
        this.setStep(1, 'active', p.message || 'Installing agent engine...');
        break;
      }
      case 'complete':
        this.setStep(1, 'done');
        this.downloadProgress.set(0);
        break;
      case 'error':
        this.setStep(1, 'error', p.message || 'Installation failed');
        break;
    }
  }

  private checkConnections(): void {
    const id = this.bridge.sendRpc('connections_status');
    // Any answer ends the check, a failed one too (a locked vault has no connections to list): only a
    // back end that does not answer keeps the overlay up until the limit.
    const answer = this.bridge.responseTo(id).pipe(take(1));
    race(answer, timer(CONNECTIONS_CHECK_LIMIT_MS)).subscribe((r) => {
      if (typeof r === 'object' && !!r.result && typeof r.result === 'object' && 'connections' in r.result) {
        const connections = (r.result as { connections: unknown }).connections;
        const detail = connections && typeof connections === 'object' ? connectionsDetail(connections as Record<string, unknown>) : undefined;
        if (detail) this.setStep(3, 'active', detail);
      }
      this.finishStartup();
    });
  }

  private finishStartup(): void {
    if (this.finished) return;
    this.finished = true;
    this.setStep(3, 'done', this.steps()[3].detail);
    this.chat.init();
    this.shell.onKeloProtocol((e) => this.onDeepLink(e));
    this.cloud.checkAuth();
    setTimeout(() => this.isReady.set(true), OVERLAY_FADE_MS);
  }

  private onDeepLink(e: KeloProtocolEvent): void {
    // Parameters carry tokens: only the action is logged.
    console.log('[App] Deep link:', e?.action);
    if (e?.action !== 'auth/callback') return;
    const params = e.params ?? {};
    const accessToken = typeof params['access_token'] === 'string' ? params['access_token'] : '';
    const refreshToken = typeof params['refresh_token'] === 'string' ? params['refresh_token'] : '';
    if (accessToken) void this.cloud.handleOAuthCallback(accessToken, refreshToken);
  }

  private setStep(index: number, status: StepStatus, detail?: string): void {
    this.steps.update((steps) => steps.map((s, i) => (i === index ? { ...s, status, detail } : s)));
  }
}
