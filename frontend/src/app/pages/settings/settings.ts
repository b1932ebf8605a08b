import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { ActivatedRoute } from '@angular/router';
import { LeavablePage } from '../../layout/leave.guard';
import { ConfirmDialog } from '../../shared/dialog';
import { AppearanceSection, HelpSection, ProfileSection, RelaySection } from './general-sections';
import { ModelsSection } from './models-section';
import { FirewallSection, SecuritySection } from './security-sections';
import { SECTION_TITLES } from './settings.data';
import { SettingsNav } from './settings-nav';
import { SettingsStore } from './settings-store';

@Component({
  selector: 'app-kelo-settings',
  changeDetection: ChangeDetectionStrategy.OnPush,
  providers: [SettingsStore],
  imports: [ConfirmDialog, SettingsNav, ModelsSection, SecuritySection, FirewallSection, RelaySection, AppearanceSection, ProfileSection, HelpSection],
  template: `
    <div class="flex gap-6">
      <app-settings-nav />
      <div class="min-w-0 max-w-3xl flex-1">
        <h1 class="section-title mb-4 text-xl font-semibold text-gray-800 dark:text-white/90">{{ title() }}</h1>
        @switch (section()) {
          @case ('security') { <app-settings-security /> }
          @case ('firewall') { <app-settings-firewall /> }
          @case ('relay') { <app-settings-relay /> }
          @case ('appearance') { <app-settings-appearance /> }
          @case ('profile') { <app-settings-profile /> }
          @case ('help') { <app-settings-help /> }
          @default { <app-settings-models /> }
        }
        @if (leaving()) {
          <app-confirm-dialog
            heading="Discard unsaved changes?"
            text="Your firewall rules have changes that are not saved. Leave this page and discard them?"
            confirmLabel="Discard"
            (confirmed)="answerLeave(true)"
            (cancelled)="answerLeave(false)"
          />
        }
      </div>
    </div>
  `,
})
export class SettingsPage implements OnInit, LeavablePage {
  private readonly store = inject(SettingsStore);
  private readonly route = inject(ActivatedRoute);
  private readonly destroyRef = inject(DestroyRef);
  readonly section = signal<string>('llm');
  readonly title = signal(SECTION_TITLES['llm']);
  /** The open question whether to leave with unsaved firewall rules. */
  readonly leaving = signal<((leave: boolean) => void) | null>(null);

  ngOnInit(): void {
    this.route.data.pipe(takeUntilDestroyed(this.destroyRef)).subscribe((d) => {
      const section = typeof d['section'] === 'string' && SECTION_TITLES[d['section']] ? d['section'] : 'llm';
      this.section.set(section);
      this.title.set(SECTION_TITLES[section]);
    });
    void this.store.open();
  }

  canLeave(): boolean | Promise<boolean> {
    if (this.section() !== 'firewall' || !this.store.fwEditsUnsaved()) return true;
    this.leaving()?.(false);
    return new Promise((resolve) => this.leaving.set(resolve));
  }

  answerLeave(leave: boolean): void {
    const resolve = this.leaving();
    this.leaving.set(null);
    resolve?.(leave);
  }
}
