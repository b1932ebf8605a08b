import { ChangeDetectionStrategy, Component } from '@angular/core';
import { RouterLink } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { currentUrl } from '../../shared/current-url';
import { ICONS } from '../../shared/icons';
import { NAV_GROUPS, NavItem } from './settings.data';

/** Whether a navigation item is the current one: exact for the AI Models path, by prefix for the others. */
export function isNavActive(item: NavItem, url: string): boolean {
  const path = url.split(/[?#]/)[0];
  return item.path === '/kelo-settings' ? path === item.path : path.startsWith(item.path);
}

@Component({
  selector: 'app-settings-nav',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [RouterLink, LucideAngularModule],
  template: `
    <nav class="settings-nav hidden w-[220px] shrink-0 lg:block" aria-label="Settings">
      <h2 class="mb-3 text-lg font-semibold text-gray-800 dark:text-white/90">Settings</h2>
      @for (group of groups; track $index) {
        <div class="mb-4">
          @if (group.label) {
            <h3 class="mb-1 px-3 text-theme-xs font-semibold uppercase tracking-wide text-gray-500 dark:text-gray-400">{{ group.label }}</h3>
          }
          <ul class="flex flex-col gap-0.5">
            @for (item of group.items; track item.id) {
              <li>
                <a [routerLink]="item.path" class="menu-item" [class.menu-item-active]="active(item)" [class.menu-item-inactive]="!active(item)" [attr.aria-current]="active(item) ? 'page' : null">
                  <lucide-icon [img]="icons[item.icon]" [size]="18" />{{ item.label }}
                </a>
              </li>
            }
          </ul>
        </div>
      }
    </nav>
  `,
})
export class SettingsNav {
  readonly icons = ICONS;
  readonly groups = NAV_GROUPS;
  private readonly url = currentUrl();

  active(item: NavItem): boolean {
    return isNavActive(item, this.url());
  }
}
