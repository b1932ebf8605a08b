import { ChangeDetectionStrategy, Component, computed, signal } from '@angular/core';
import { RouterLink, RouterOutlet } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { currentUrl } from '../../shared/current-url';
import { ICONS } from '../../shared/icons';

export const TASK_NAV = [
  { label: 'Runs', icon: 'clock', path: '/kelo-tasks/history' },
  { label: 'Scheduled', icon: 'calendar', path: '/kelo-tasks/jobs' },
] as const;

/** The Activity side panel: Runs and Scheduled, collapsible to icons. */
@Component({
  selector: 'app-tasks-nav',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [RouterLink, LucideAngularModule],
  template: `
    <nav class="tasks-nav hidden shrink-0 border-r border-gray-200 pr-3 transition-all lg:block dark:border-gray-800" [style.width.px]="collapsed() ? 56 : 220" aria-label="Activity">
      <div class="mb-3 flex items-center justify-between">
        @if (!collapsed()) {
          <h2 class="text-theme-xs font-semibold uppercase text-gray-500 dark:text-gray-400">Activity</h2>
        }
        <button type="button" class="rounded p-1 text-gray-500 dark:text-gray-400" [attr.aria-label]="collapsed() ? 'Expand panel' : 'Collapse panel'" [attr.aria-expanded]="!collapsed()" (click)="collapsed.set(!collapsed())">
          <lucide-icon [img]="collapsed() ? icons['chevron-right'] : icons['chevron-left']" [size]="16" />
        </button>
      </div>
      <ul class="flex flex-col gap-1">
        @for (item of items; track item.path) {
          <li>
            <a [routerLink]="item.path" class="menu-item" [class.menu-item-active]="url().startsWith(item.path)" [class.menu-item-inactive]="!url().startsWith(item.path)" [attr.aria-current]="url().startsWith(item.path) ? 'page' : null" [title]="collapsed() ? item.label : ''">
              <lucide-icon [img]="icons[item.icon]" [size]="18" />
              @if (!collapsed()) {
                <span>{{ item.label }}</span>
              } @else {
                <span class="sr-only">{{ item.label }}</span>
              }
            </a>
          </li>
        }
      </ul>
    </nav>
  `,
})
export class TasksNav {
  readonly icons = ICONS;
  readonly items = TASK_NAV;
  readonly collapsed = signal(false);
  readonly url = currentUrl();
}

@Component({
  selector: 'app-tasks-layout',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [RouterOutlet, RouterLink, TasksNav],
  template: `
    <div class="flex gap-6">
      <app-tasks-nav />
      <div class="min-w-0 flex-1">
        <header class="mb-4 flex flex-wrap items-center justify-between gap-3">
          <h1 class="text-xl font-semibold text-gray-800 dark:text-white/90">{{ heading() }}</h1>
          <div class="flex rounded-lg border border-gray-200 p-0.5 lg:hidden dark:border-gray-800" role="group" aria-label="Activity">
            @for (item of items; track item.path) {
              <a [routerLink]="item.path" class="rounded-md px-3 py-1 text-theme-sm" [class.bg-brand-600]="heading() === item.label" [class.text-white]="heading() === item.label" [attr.aria-current]="heading() === item.label ? 'page' : null">{{ item.label }}</a>
            }
          </div>
        </header>
        <router-outlet />
      </div>
    </div>
  `,
})
export class TasksLayout {
  readonly items = TASK_NAV;
  private readonly url = currentUrl();
  readonly heading = computed(() => (this.url().startsWith('/kelo-tasks/jobs') ? 'Scheduled' : 'Runs'));
}
