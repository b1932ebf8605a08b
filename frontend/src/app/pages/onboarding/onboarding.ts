import { ChangeDetectionStrategy, Component, OnInit, inject, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { Router } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { BridgeService } from '../../core/bridge.service';
import { ChatStateService } from '../../core/chat-state.service';
import { DesktopShellService } from '../../core/desktop-shell.service';
import { ONBOARDING_KEY } from '../../layout/layout';
import { ICONS } from '../../shared/icons';
import { ONBOARDING_PROVIDERS, SERVICE_TILES, STEP_TITLES, WELCOME_TILES } from './onboarding.data';
import { wizardConfigureArgs } from './onboarding-logic';
import { copyText } from '../../shared/clipboard';

export const TOTAL_STEPS = 5;

@Component({
  selector: 'app-onboarding',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule],
  templateUrl: './onboarding.html',
  styles: `
    :host-context(.dark) select, :host-context(.dark) input { color-scheme: dark; }
    .step-body { animation: kelo-step-in 0.25s ease-out; }
    @keyframes kelo-step-in { from { opacity: 0; transform: translateY(8px); } to { opacity: 1; transform: none; } }
  `,
})
export class Onboarding implements OnInit {
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);
  private readonly chat = inject(ChatStateService);
  private readonly router = inject(Router);

  readonly icons = ICONS;
  readonly total = TOTAL_STEPS;
  readonly titles = STEP_TITLES;
  readonly providers = ONBOARDING_PROVIDERS;
  readonly welcomeTiles = WELCOME_TILES;
  readonly serviceTiles = SERVICE_TILES;
  readonly dots = Array.from({ length: TOTAL_STEPS }, (_, i) => i + 1);
  readonly step = signal(1);
  readonly provider = signal('anthropic');
  readonly apiKey = signal('');
  readonly saving = signal(false);
  readonly saved = signal(false);
  readonly configured = signal(false);
  readonly showKey = signal(false);
  readonly error = signal('');
  readonly extensionPath = signal('');
  readonly copied = signal(false);

  ngOnInit(): void {
    this.bridge.sendRpcAsync<{ tiers?: Record<string, { provider?: string } | null> }>('get_llm_config', {}, 8_000).then(
      (c) => {
        const tiers = c?.tiers;
        if (tiers?.['power']?.provider || tiers?.['balanced']?.provider) {
          this.configured.set(true);
          this.provider.set(tiers?.['power']?.provider || 'anthropic');
        }
      },
      () => undefined,
    );
    this.shell.invoke<string>('get_extension_path').then(
      (p) => this.extensionPath.set(typeof p === 'string' ? p : ''),
      () => undefined,
    );
  }

  needsKey(): boolean {
    return this.provider() !== 'ollama';
  }

  chooseProvider(p: string): void {
    this.provider.set(p);
    this.saved.set(false);
    this.error.set('');
  }

  async save(): Promise<void> {
    if (this.needsKey() && this.apiKey().trim() === '') {
      this.error.set('Please enter your API key.');
      return;
    }
    this.saving.set(true);
    this.error.set('');
    try {
      const answer = await this.bridge.sendRpcAsync<{ status?: string; message?: string }>(
        'configure_llm',
        wizardConfigureArgs(this.provider(), this.apiKey()),
        15_000,
      );
      if (answer?.status === 'configured') {
        this.saved.set(true);
        this.configured.set(true);
        this.apiKey.set('');
        void this.chat.checkLlmConfig();
      } else {
        this.error.set(answer?.message || 'Configuration failed.');
      }
    } catch (err) {
      this.error.set(typeof err === 'string' ? err : err instanceof Error ? err.message : 'Failed to save.');
    } finally {
      this.saving.set(false);
    }
  }

  next(): void {
    if (this.step() >= TOTAL_STEPS) this.complete();
    else this.step.set(this.step() + 1);
  }

  back(): void {
    if (this.step() > 1) this.step.set(this.step() - 1);
  }

  complete(): void {
    localStorage.setItem(ONBOARDING_KEY, 'true');
    void this.router.navigateByUrl('/');
  }

  async copyPath(): Promise<void> {
    // Copying is a convenience: when it fails the path stays visible.
    if (!(await copyText(this.extensionPath()))) return;
    this.copied.set(true);
    setTimeout(() => this.copied.set(false), 2_000);
  }

  openExtensions(): void {
    this.shell.invoke('open_external', { url: 'chrome://extensions' }).catch(() => undefined);
  }
}
