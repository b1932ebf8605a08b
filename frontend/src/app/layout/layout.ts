import { Component, DestroyRef, ElementRef, OnInit, ViewEncapsulation, computed, inject, signal, viewChild } from '@angular/core';
import { takeUntilDestroyed, toSignal } from '@angular/core/rxjs-interop';
import { Router, RouterOutlet } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { map } from 'rxjs';
import { BridgeService } from '../core/bridge.service';
import { GatewayHealthService, HEALTH_VIEWS } from '../core/gateway-health.service';
import { SidebarService } from '../core/sidebar.service';
import { TokenUsageService, formatCost, formatTokens } from '../core/token-usage.service';
import { ICONS } from '../shared/icons';
import { Backdrop } from './backdrop';
import { ConsentPrompt } from './consent-prompt';
import { PassphrasePrompt } from './passphrase-prompt';
import { Sidebar } from './sidebar';
import { isWideWindow } from './wide-window';

export const ONBOARDING_KEY = 'kelo_onboarding_completed';

@Component({
  selector: 'app-layout',
  imports: [RouterOutlet, Sidebar, Backdrop, ConsentPrompt, PassphrasePrompt, LucideAngularModule],
  // The focus ring holds for every page shown inside the layout.
  encapsulation: ViewEncapsulation.None,
  styles: `
    app-layout :focus-visible { outline: 2px solid var(--color-brand-500); outline-offset: 2px; }
    .dark app-layout :focus-visible { outline-color: var(--color-brand-300); }
    .dark app-layout select, .dark app-layout input { color-scheme: dark; }
    app-layout input::placeholder, app-layout textarea::placeholder { color: var(--color-gray-400); }
    .dark app-layout input::placeholder, .dark app-layout textarea::placeholder { color: var(--color-gray-500); }
  `,
  template: `
    <a href="#main-content" class="skip-link sr-only z-[100000] rounded-lg bg-white px-4 py-2 text-sm font-medium text-brand-700 shadow-theme-xs focus:not-sr-only focus:fixed focus:left-3 focus:top-3 dark:bg-gray-800 dark:text-brand-300" (click)="skipToMain($event)">Skip to main content</a>
    <div class="min-h-screen xl:flex">
      <app-sidebar />
      <app-backdrop />
      <!-- min-w-0: beside the side bar, a page's long unbroken lines never widen the column past the window. -->
      <div class="min-w-0 flex-1 transition-all duration-300 ease-in-out" [class.xl:ml-[290px]]="expanded()" [class.xl:ml-[90px]]="!expanded()">
        <header class="sticky top-0 z-30 flex items-center gap-3 border-b border-gray-200 bg-white px-4 py-3 dark:border-gray-800 dark:bg-gray-900">
          <button
            type="button"
            class="menu-toggle rounded-lg border border-gray-200 p-2 text-gray-500 dark:border-gray-800 dark:text-gray-400"
            [class.xl:hidden]="expanded()"
            aria-label="Toggle sidebar"
            (click)="toggle()"
          >
            <lucide-icon [img]="icons['menu']" [size]="20" />
          </button>
          <div class="flex-1"></div>
          @if (connected()) {
            <span
              class="status-chip flex items-center gap-2 rounded-full bg-gray-100 px-3 py-1 text-theme-xs text-gray-700 dark:bg-gray-800 dark:text-gray-300"
              [attr.data-health]="health()"
              [title]="healthView().detail"
              role="status"
            >
              <span
                class="h-2 w-2 rounded-full"
                [class.bg-success-500]="healthView().tone === 'ok'"
                [class.bg-warning-500]="healthView().tone === 'busy'"
                [class.animate-pulse]="healthView().tone === 'busy'"
                [class.bg-error-500]="healthView().tone === 'bad'"
              ></span>{{ healthView().text }}
            </span>
          } @else {
            <span class="status-chip flex items-center gap-2 rounded-full bg-gray-100 px-3 py-1 text-theme-xs text-gray-600 dark:bg-gray-800 dark:text-gray-400">
              <lucide-icon [img]="icons['wifi-off']" [size]="14" />Offline
            </span>
          }
          <span class="usage-chip hidden items-center gap-2 rounded-full bg-gray-100 px-3 py-1 text-theme-xs text-gray-700 sm:flex dark:bg-gray-800 dark:text-gray-300">
            <lucide-icon [img]="icons['activity']" [size]="14" />{{ usageText() }}
          </span>
        </header>
        <main #main id="main-content" tabindex="-1" class="p-4 outline-none md:p-6">
          <router-outlet />
        </main>
      </div>
    </div>
    <app-consent-prompt />
    <app-passphrase-prompt />
  `,
})
export class Layout implements OnInit {
  private readonly router = inject(Router);
  private readonly sidebar = inject(SidebarService);
  private readonly bridge = inject(BridgeService);
  private readonly usage = inject(TokenUsageService);
  private readonly destroyRef = inject(DestroyRef);

  readonly icons = ICONS;
  readonly expanded = toSignal(this.sidebar.isExpanded$, { initialValue: true });
  readonly connected = toSignal(this.bridge.connectionStatus$.pipe(map((s) => s === 'connected')), { initialValue: false });
  private readonly gateway = inject(GatewayHealthService);
  readonly health = this.gateway.health;
  readonly healthView = computed(() => HEALTH_VIEWS[this.health()]);
  readonly usageText = signal(formatCost(0));
  private readonly main = viewChild.required<ElementRef<HTMLElement>>('main');

  ngOnInit(): void {
    this.gateway.init();
    if (!localStorage.getItem(ONBOARDING_KEY)) {
      setTimeout(() => void this.router.navigateByUrl('/setup'));
      return;
    }
    this.usage.init();
    this.usage.sessionUsage$.pipe(takeUntilDestroyed(this.destroyRef)).subscribe((s) => {
      const tokens = s.total_tokens > 0 ? `${formatTokens(s.total_tokens)} | ` : '';
      this.usageText.set(tokens + formatCost(s.cost_usd));
    });
  }

  /** The skip link moves the focus past the side bar and the top bar, without a change of route. */
  skipToMain(e: Event): void {
    e.preventDefault();
    this.main().nativeElement.focus();
  }

  toggle(): void {
    if (isWideWindow()) this.sidebar.toggleExpanded();
    else this.sidebar.toggleMobileOpen();
  }
}
