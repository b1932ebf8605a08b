import { ChangeDetectionStrategy, Component, input } from '@angular/core';

/** A titled card; without a heading (the page's title names it) its note still shows. */
@Component({
  selector: 'app-panel',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { class: 'block' },
  template: `
    <section class="panel mb-4 rounded-2xl border border-gray-200 bg-white p-5 dark:border-gray-800 dark:bg-white/[0.03]">
      @if (heading() || note()) {
        <div class="mb-3 flex flex-wrap items-start justify-between gap-2">
          <div class="min-w-0">
            @if (heading()) {
              <h2 class="text-base font-semibold text-gray-800 dark:text-white/90">{{ heading() }}</h2>
            }
            @if (note()) {
              <p class="mt-1 text-theme-sm text-gray-500 dark:text-gray-400">{{ note() }}</p>
            }
          </div>
          <ng-content select="[panel-actions]" />
        </div>
      }
      <ng-content />
    </section>
  `,
})
export class Panel {
  readonly heading = input('');
  readonly note = input('');
}
