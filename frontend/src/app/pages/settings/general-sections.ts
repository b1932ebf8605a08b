import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { LucideAngularModule } from 'lucide-angular';
import { Banner } from '../../shared/banner';
import { ICONS } from '../../shared/icons';
import { Panel } from '../../shared/panel';
import { PHOTO_TYPES, photoFromFile, takeChosenFile } from '../../shared/profile-photo';
import { Switch } from '../../shared/switch';
import { SettingsStore } from './settings-store';

@Component({
  selector: 'app-settings-relay',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Banner, Panel, Switch],
  template: `
    <app-banner kind="success" [text]="s.mobileSuccess.text()" />
    <app-banner kind="error" [text]="s.mobileError.text()" />
    <app-panel note="Access Kelo from the mobile app using the same account as your desktop.">
      <div class="flex items-center justify-between gap-3">
        <div>
          <p class="text-sm font-medium text-gray-800 dark:text-white/90">Enable Remote Access</p>
          <p class="text-theme-xs text-gray-500 dark:text-gray-400">Your mobile app connects securely using your Kelo account.</p>
        </div>
        <app-switch label="Enable Remote Access" [checked]="s.mobileEnabled()" [disabled]="s.mobileLoading()" (toggled)="s.toggleMobile()" />
      </div>
    </app-panel>
  `,
})
export class RelaySection {
  readonly s = inject(SettingsStore);
}

@Component({
  selector: 'app-settings-appearance',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [LucideAngularModule, Banner, Panel],
  template: `
    <app-banner kind="success" [text]="s.generalSaved.text()" />
    <app-panel heading="Theme" note="Choose how Kelo looks to you.">
      <div class="grid grid-cols-3 gap-2" role="radiogroup" aria-label="Theme">
        @for (t of themes; track t.id) {
          <button type="button" role="radio" class="theme-button flex flex-col items-center gap-1 rounded-xl border p-3 text-theme-sm" [class.border-brand-500]="s.themeMode() === t.id" [class.border-gray-200]="s.themeMode() !== t.id" [class.dark:border-gray-700]="s.themeMode() !== t.id" [attr.aria-checked]="s.themeMode() === t.id" (click)="s.chooseTheme(t.id)">
            <lucide-icon [img]="icons[t.icon]" [size]="18" /><span>@if (s.themeMode() === t.id) { <span aria-hidden="true">✓ </span> }{{ t.label }}</span>
          </button>
        }
      </div>
    </app-panel>
    <button type="button" class="save-general rounded-lg bg-brand-600 px-4 py-2 text-sm text-white" (click)="s.saveGeneral('Appearance saved.')">Save</button>
  `,
})
export class AppearanceSection {
  readonly s = inject(SettingsStore);
  readonly icons = ICONS;
  readonly themes = [
    { id: 'light', label: 'Light', icon: 'sun' },
    { id: 'dark', label: 'Dark', icon: 'moon' },
    { id: 'system', label: 'System', icon: 'monitor' },
  ] as const;
}

@Component({
  selector: 'app-settings-profile',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule, Banner, Panel],
  template: `
    <app-banner kind="success" [text]="s.generalSaved.text()" />
    <app-panel note="Your display name and email used across Kelo.">
      <div class="mb-4 flex items-center gap-4">
        <button type="button" class="photo relative h-16 w-16 shrink-0 overflow-hidden rounded-full bg-gray-200 text-xl font-semibold text-gray-700 dark:bg-gray-800 dark:text-gray-200" aria-label="Profile Photo" (click)="photoInput.click()">
          @if (s.profileImage()) { <img [src]="s.profileImage()" alt="" class="h-full w-full object-cover" /> } @else { <span class="photo-letter">{{ s.photoLetter() }}</span> }
          <span class="absolute bottom-0 right-0 rounded-full bg-white p-1 dark:bg-gray-900"><lucide-icon [img]="icons['camera']" [size]="12" /></span>
        </button>
        <input #photoInput type="file" class="hidden" [accept]="photoTypes" (change)="onFile($event)" />
        <div>
          <p class="text-sm font-medium text-gray-800 dark:text-white/90">Profile Photo</p>
          <p class="text-theme-xs text-gray-500 dark:text-gray-400">Click to upload. Resized to 128×128.</p>
          @if (s.profileImage()) { <button type="button" class="remove-photo text-theme-xs text-error-600 dark:text-error-400" (click)="s.setPhoto('')">Remove photo</button> }
        </div>
      </div>
      <label class="mb-3 block text-theme-sm text-gray-700 dark:text-gray-300">Display Name
        <input class="user-name mt-1 w-full rounded-lg border border-gray-300 bg-transparent px-3 py-2 text-sm dark:border-gray-700" placeholder="Your name" [ngModel]="s.userName()" (ngModelChange)="s.userName.set($event)" />
      </label>
      <label class="block text-theme-sm text-gray-700 dark:text-gray-300">Email
        <input type="email" class="user-email mt-1 w-full rounded-lg border border-gray-300 bg-transparent px-3 py-2 text-sm dark:border-gray-700" placeholder="you@example.com" [ngModel]="s.userEmail()" (ngModelChange)="s.userEmail.set($event)" />
        <span class="mt-1 block text-theme-xs text-gray-500 dark:text-gray-400">Used for reviews and marketplace. Stored locally.</span>
      </label>
    </app-panel>
    <button type="button" class="save-general rounded-lg bg-brand-600 px-4 py-2 text-sm text-white" (click)="s.saveGeneral('Profile saved.')">Save</button>
  `,
})
export class ProfileSection {
  readonly s = inject(SettingsStore);
  readonly icons = ICONS;
  readonly photoTypes = PHOTO_TYPES;

  onFile(e: Event): void {
    const chosen = takeChosenFile(e);
    if (chosen) photoFromFile(chosen).then((url) => this.s.setPhoto(url), () => undefined);
  }
}

@Component({
  selector: 'app-settings-help',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Panel],
  template: `
    <app-panel heading="Diagnostics" note="Application logs are written to a rolling daily file. Share with support if the agent is not responding.">
      @if (s.logDir()) { <p class="log-dir mb-3 break-all rounded-lg bg-gray-100 px-3 py-2 font-mono text-theme-xs dark:bg-gray-800 dark:text-gray-300">{{ s.logDir() }}</p> }
      <button type="button" class="open-logs rounded-lg border border-gray-300 px-4 py-2 text-sm dark:border-gray-700 dark:text-gray-300" (click)="s.openLogs()">Open Logs Folder</button>
    </app-panel>
    <app-panel heading="Setup Wizard" note="Walk through the setup wizard again to reconfigure your AI model, browser relay, or connections.">
      <button type="button" class="rerun-setup rounded-lg border border-gray-300 px-4 py-2 text-sm dark:border-gray-700 dark:text-gray-300" (click)="s.rerunSetup()">Rerun Setup Wizard</button>
    </app-panel>
  `,
})
export class HelpSection {
  readonly s = inject(SettingsStore);
}
