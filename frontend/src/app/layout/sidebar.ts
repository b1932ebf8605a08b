import { Component, DestroyRef, OnInit, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed, toSignal } from '@angular/core/rxjs-interop';
import { NavigationEnd, Router, RouterLink } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { combineLatest, filter, map } from 'rxjs';
import { BridgeService } from '../core/bridge.service';
import { DesktopShellService } from '../core/desktop-shell.service';
import { SidebarService } from '../core/sidebar.service';
import { ICONS } from '../shared/icons';
import { RecentPage, SIDEBAR_ENTRIES, SidebarEntry, anyProviderHasKey, isEntryActive, recentPagesFrom } from './sidebar-logic';
import { isWideWindow } from './wide-window';

@Component({
  selector: 'app-sidebar',
  imports: [RouterLink, LucideAngularModule],
  template: `
    <aside
      aria-label="Main"
      class="fixed left-0 top-0 z-50 flex lg:translate-x-0 h-screen flex-col border-r border-gray-200 bg-white px-5 transition-all duration-300 ease-in-out dark:border-gray-800 dark:bg-gray-900"
      [class.w-[290px]]="open()"
      [class.w-[90px]]="!open()"
      [class.sidebar-collapsed]="!open()"
      [class.-translate-x-full]="!mobileOpen()"
    >
      <div class="flex items-center justify-between gap-2 py-6" [class.justify-center]="!open()">
        <a routerLink="/" class="flex items-center gap-2">
          <img src="images/logo/kelo-icon.png" [attr.alt]="open() ? '' : 'Kelo'" class="h-10 w-10 rounded-lg" />
          @if (open()) {
            <span class="text-xl font-semibold text-gray-900 dark:text-white">Kelo</span>
          }
        </a>
        @if (open()) {
          <button type="button" class="menu-toggle rounded-lg p-2 text-gray-500 hover:bg-gray-100 dark:text-gray-400 dark:hover:bg-gray-800" aria-label="Toggle sidebar" (click)="toggle()">
            <lucide-icon [img]="icons['menu']" [size]="20" [strokeWidth]="1.75" />
          </button>
        }
      </div>
      <nav class="no-scrollbar flex flex-1 flex-col overflow-y-auto">
        <ul class="flex flex-col gap-1">
          @for (entry of entries(); track entry.path) {
            <li>
              <a
                class="menu-item"
                [class.menu-item-active]="isActive(entry)"
                [class.menu-item-inactive]="!isActive(entry)"
                [attr.aria-current]="isActive(entry) ? 'page' : null"
                [routerLink]="entry.path"
                (click)="closeMobile()"
              >
                <lucide-icon [img]="icons[entry.icon]" [size]="20" [strokeWidth]="1.75" />
                @if (open()) {
                  <span class="flex-1">{{ entry.name }}</span>
                  @if (entry.warn) {
                    <span class="warn-dot h-2 w-2 rounded-full bg-warning-500" aria-label="Needs attention"></span>
                  } @else if (entry.new) {
                    <span class="rounded-full bg-brand-50 px-2 py-0.5 text-theme-xs font-medium text-brand-700 dark:bg-brand-500/15 dark:text-brand-300">new</span>
                  }
                }
              </a>
            </li>
          }
        </ul>
        @if (open() && recent().length > 0) {
          <h2 class="mt-6 mb-2 px-3 text-theme-xs uppercase text-gray-500 dark:text-gray-400">Pages</h2>
          <ul class="flex flex-col gap-1">
            @for (page of recent(); track page.id + page.instruction) {
              <li>
                <button type="button" class="menu-item menu-item-inactive w-full text-left" (click)="rerun(page)">
                  <lucide-icon [img]="icons['file-text']" [size]="20" [strokeWidth]="1.75" />
                  <span class="truncate">{{ page.title }}</span>
                </button>
              </li>
            }
          </ul>
        }
      </nav>
    </aside>
  `,
})
export class Sidebar implements OnInit {
  private readonly router = inject(Router);
  private readonly sidebar = inject(SidebarService);
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);
  private readonly destroyRef = inject(DestroyRef);

  readonly icons = ICONS;
  private readonly url = signal(this.router.url);
  private readonly warn = signal(false);
  readonly recent = signal<RecentPage[]>([]);
  readonly mobileOpen = toSignal(this.sidebar.isMobileOpen$, { initialValue: false });
  readonly open = toSignal(
    combineLatest([this.sidebar.isExpanded$, this.sidebar.isMobileOpen$]).pipe(map(([e, m]) => e || m)),
    { initialValue: true },
  );
  readonly entries = computed<SidebarEntry[]>(() =>
    SIDEBAR_ENTRIES.map((e) => (e.path === '/kelo-settings' ? { ...e, warn: this.warn() } : e)),
  );

  ngOnInit(): void {
    this.checkModels();
    // The recent pages are there from the start, after a reload or a restart too.
    this.loadRecent();
    this.router.events
      .pipe(
        filter((e): e is NavigationEnd => e instanceof NavigationEnd),
        takeUntilDestroyed(this.destroyRef),
      )
      .subscribe((e) => {
        this.url.set(e.urlAfterRedirects);
        if (!e.urlAfterRedirects.startsWith('/kelo-settings')) this.checkModels();
      });
    this.bridge
      .on('task_finished')
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe(() => this.loadRecent());
  }

  isActive(entry: SidebarEntry): boolean {
    return isEntryActive(entry, this.url());
  }

  closeMobile(): void {
    this.sidebar.setMobileOpen(false);
  }

  toggle(): void {
    if (isWideWindow()) this.sidebar.toggleExpanded();
    else this.sidebar.toggleMobileOpen();
  }

  rerun(page: RecentPage): void {
    void this.router.navigate(['/'], { queryParams: { rerun: page.instruction } });
    this.closeMobile();
  }

  private checkModels(): void {
    this.shell.invoke('get_llm_config').then(
      (config) => this.warn.set(!anyProviderHasKey(config)),
      () => undefined,
    );
  }

  private loadRecent(): void {
    this.shell.invoke('get_task_history', { limit: 50 }).then(
      (history) => {
        if (Array.isArray(history)) this.recent.set(recentPagesFrom(history));
      },
      () => undefined,
    );
  }
}
