import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { LucideAngularModule } from 'lucide-angular';
import { Banner } from '../../shared/banner';
import { ICONS } from '../../shared/icons';
import { Panel } from '../../shared/panel';
import { HARDWARE_TIERS, LLM_PROVIDERS, TIERS3, TierDef } from './settings.data';
import { modelsFor, needsKey } from './settings-logic';
import { SettingsStore } from './settings-store';

@Component({
  selector: 'app-settings-models',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule, Banner, Panel],
  template: `
    <app-banner kind="success" [text]="s.llmSuccess.text()" />
    <app-banner kind="error" [text]="s.llmError.text()" />
    <app-panel heading="LLM Provider" note="Configure the language model provider used for agent tasks. Only vision-capable models are listed — required for desktop and browser automation.">
      @for (t of tierDefs; track t.id) {
        <div class="tier-block mb-4 rounded-xl border border-gray-200 p-4 last:mb-0 dark:border-gray-800" [attr.data-tier]="t.id">
          <div class="mb-3 flex items-start justify-between gap-2">
            <div>
              <h3 class="text-sm font-semibold text-gray-800 dark:text-white/90">{{ t.label }}</h3>
              <p class="text-theme-xs text-gray-500 dark:text-gray-400">{{ t.description }}</p>
            </div>
            @if (s.tiers()[t.id].model) {
              <button type="button" class="remove-tier rounded p-1 text-gray-500 hover:text-error-500 dark:text-gray-400" [title]="'Remove ' + t.label + ' configuration'" [attr.aria-label]="'Remove ' + t.label + ' configuration'" (click)="s.removeTier(t)">
                <lucide-icon [img]="icons['trash']" [size]="14" />
              </button>
            }
          </div>
          <div class="grid gap-3 sm:grid-cols-2">
            <label class="text-theme-xs text-gray-600 dark:text-gray-300">Provider
              <select class="provider mt-1 w-full rounded-lg border border-gray-300 bg-white px-3 py-2 text-sm text-gray-800 dark:border-gray-700 dark:bg-gray-900 dark:text-white/90" [ngModel]="s.tiers()[t.id].provider" (ngModelChange)="s.setProvider(t.id, $event)">
                @for (p of providers; track p.id) { <option [value]="p.id">{{ p.label }}</option> }
              </select>
            </label>
            <label class="text-theme-xs text-gray-600 dark:text-gray-300">Model
              <select class="model mt-1 w-full rounded-lg border border-gray-300 bg-white px-3 py-2 text-sm text-gray-800 dark:border-gray-700 dark:bg-gray-900 dark:text-white/90" [ngModel]="s.tiers()[t.id].model" (ngModelChange)="s.setModel(t.id, $event)">
                <option value="" disabled>Select model…</option>
                @for (m of models(t); track m.id) { <option [value]="m.id">{{ m.name }}</option> }
              </select>
            </label>
          </div>
          @if (needsKey(s.tiers()[t.id].provider)) {
            <div class="mt-3">
              @if (s.keys()[t.id].hasKey && !s.keys()[t.id].key) {
                <p class="stored-key flex items-center gap-2 text-theme-sm text-gray-700 dark:text-gray-300">
                  <lucide-icon [img]="icons['check']" [size]="14" class="text-success-700 dark:text-success-500" />
                  <span class="font-mono">{{ s.keys()[t.id].masked || 'Key saved' }}</span>
                  <button type="button" class="change-key text-theme-xs text-brand-600 dark:text-brand-400" (click)="s.updateKey(t.id, { key: '', hasKey: false })">Change</button>
                </p>
              } @else {
                <div class="flex items-center gap-2">
                  <label class="sr-only" [for]="'key-' + t.id">API key for {{ s.tiers()[t.id].provider }}</label>
                  <input [id]="'key-' + t.id" class="key-input flex-1 rounded-lg border border-gray-300 bg-transparent px-3 py-2 text-sm dark:border-gray-700" autocomplete="off" [type]="s.keys()[t.id].visible ? 'text' : 'password'" [placeholder]="'API key for ' + s.tiers()[t.id].provider" [ngModel]="s.keys()[t.id].key" (ngModelChange)="s.updateKey(t.id, { key: $event })" />
                  <button type="button" class="rounded p-2 text-gray-500 dark:text-gray-400" [attr.aria-label]="s.keys()[t.id].visible ? 'Hide key' : 'Show key'" (click)="s.updateKey(t.id, { visible: !s.keys()[t.id].visible })">
                    <lucide-icon [img]="s.keys()[t.id].visible ? icons['eye-off'] : icons['eye']" [size]="16" />
                  </button>
                </div>
              }
              @if (s.keys()[t.id].hasKey || s.keys()[t.id].key) {
                <div class="mt-2 flex items-center gap-2 text-theme-xs" aria-live="polite">
                  <button type="button" class="test-connection rounded-lg border border-gray-300 px-3 py-1 disabled:opacity-50 dark:border-gray-700 dark:text-gray-300" [disabled]="s.testState()[t.id] === 'testing'" (click)="s.testTier(t.id)">
                    {{ s.testState()[t.id] === 'testing' ? 'Testing…' : 'Test connection' }}
                  </button>
                  @if (s.testState()[t.id] === 'ok') {
                    <span class="test-result text-success-700 dark:text-success-500">✓ {{ s.testMsg()[t.id] || 'Connected' }}</span>
                  } @else if (s.testState()[t.id] === 'fail') {
                    <span class="test-result max-w-[260px] truncate text-error-600 dark:text-error-400" [title]="s.testMsg()[t.id]">✗ {{ s.testMsg()[t.id] || 'Failed' }}</span>
                  }
                </div>
              }
            </div>
          }
        </div>
      }
    </app-panel>
    @if (s.tiers().power.provider === 'ollama') {
      <app-panel heading="Model Tier" [note]="tierNote()">
        <app-banner kind="success" [text]="s.modelSuccess.text()" />
        <app-banner kind="error" [text]="s.modelError.text()" />
        <div class="mb-3 grid gap-2 md:grid-cols-3" role="radiogroup" aria-label="Model Tier">
          @for (h of hardware; track h.id) {
            <button type="button" role="radio" class="hw-tier rounded-xl border p-3 text-left text-theme-xs disabled:opacity-50" [class.border-brand-500]="s.selectedTier() === h.id" [class.border-gray-200]="s.selectedTier() !== h.id" [class.dark:border-gray-700]="s.selectedTier() !== h.id" [attr.aria-checked]="s.selectedTier() === h.id" [disabled]="s.modelApplying()" (click)="s.selectedTier.set(h.id)">
              <span class="block text-sm font-medium text-gray-800 dark:text-white/90">@if (s.selectedTier() === h.id) { <span aria-hidden="true">✓ </span> }{{ h.label }}</span>
              @if (s.recommendedTier() === h.id) { <span class="text-brand-600 dark:text-brand-400">Recommended</span> }
              <span class="block">Agent: {{ h.agent }}</span><span class="block">Advisor: {{ h.advisor }}</span><span class="block">~{{ h.size }} GB</span>
            </button>
          }
        </div>
        <button type="button" class="apply-tier rounded-lg bg-brand-600 px-4 py-2 text-sm text-white disabled:opacity-50" [disabled]="s.modelApplying()" (click)="s.applyHardwareTier()">{{ s.modelApplying() ? 'Applying...' : 'Apply Tier' }}</button>
      </app-panel>
    } @else if (s.detectedRamGb() > 0) {
      <app-panel heading="Model Tier" note="What this computer can run on a local model runtime (Ollama).">
        <p class="hw-detected text-theme-sm text-gray-800 dark:text-white/90">{{ hardwareLine() }}</p>
        @if (s.recommendedModels(); as m) {
          <p class="hw-models mt-1 text-theme-xs text-gray-500 dark:text-gray-400">Agent: {{ m.agent }} · Advisor: {{ m.advisor }}</p>
        }
        <p class="mt-2 text-theme-xs text-gray-500 dark:text-gray-400">Choose Ollama as the Power tier's provider to apply a tier.</p>
      </app-panel>
    }
    <button type="button" class="save-models rounded-lg bg-brand-600 px-4 py-2 text-sm font-medium text-white disabled:opacity-50" [disabled]="s.llmSaving()" (click)="s.saveModels()">{{ s.llmSaving() ? 'Saving...' : 'Save' }}</button>
  `,
})
export class ModelsSection {
  readonly s = inject(SettingsStore);
  readonly icons = ICONS;
  readonly tierDefs = TIERS3;
  readonly providers = LLM_PROVIDERS;
  readonly hardware = HARDWARE_TIERS;
  readonly needsKey = needsKey;

  models(t: TierDef) {
    return modelsFor(t.id, this.s.tiers()[t.id].provider);
  }

  /** The detected memory and processors with the tier they suit. */
  hardwareLine(): string {
    const cores = this.s.detectedCores();
    const rec = this.s.recommendedTier();
    const label = HARDWARE_TIERS.find((h) => h.id === rec)?.label ?? rec;
    return `Detected ${this.s.detectedRamGb()} GB RAM${cores > 0 ? `, ${cores} CPU cores` : ''} — recommended: ${label}.`;
  }

  tierNote(): string {
    const ram = this.s.detectedRamGb();
    const rec = this.s.recommendedTier();
    const detected = ram > 0 ? ` Detected ${ram} GB RAM — recommended: ${rec.charAt(0).toUpperCase()}${rec.slice(1)}.` : '';
    return `Select the model tier for your hardware.${detected}`;
  }
}
