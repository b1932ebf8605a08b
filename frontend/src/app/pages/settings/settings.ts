import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { ActivatedRoute } from '@angular/router';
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
  imports: [SettingsNav, ModelsSection, SecuritySection, FirewallSection, RelaySection, AppearanceSection, ProfileSection, HelpSection],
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
      </div>
    </div>
  `,
})
export class SettingsPage implements OnInit {
  private readonly store = inject(SettingsStore);
  private readonly route = inject(ActivatedRoute);
  private readonly destroyRef = inject(DestroyRef);
  readonly section = signal<string>('llm');
  readonly title = signal(SECTION_TITLES['llm']);

  ngOnInit(): void {
    this.route.data.pipe(takeUntilDestroyed(this.destroyRef)).subscribe((d) => {
      const section = typeof d['section'] === 'string' && SECTION_TITLES[d['section']] ? d['section'] : 'llm';
      this.section.set(section);
      this.title.set(SECTION_TITLES[section]);
    });
    void this.store.open();
  }
}
