import { ChangeDetectionStrategy, Component, input } from '@angular/core';

export type BadgeTone = 'green' | 'blue' | 'amber' | 'red' | 'grey' | 'accent';

// Each text at least 4.5:1 on its own tint, in both themes.
const TONES: Record<BadgeTone, string> = {
  green: 'bg-success-50 text-success-700 dark:bg-success-500/15 dark:text-success-500',
  blue: 'bg-sky-50 text-sky-700 dark:bg-sky-500/15 dark:text-sky-400',
  amber: 'bg-warning-50 text-warning-700 dark:bg-warning-500/15 dark:text-warning-500',
  red: 'bg-error-50 text-error-700 dark:bg-error-500/15 dark:text-error-400',
  grey: 'bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300',
  accent: 'bg-brand-50 text-brand-700 dark:bg-brand-500/15 dark:text-brand-300',
};

/** A small label whose text always carries the state; the colour only adds to it. */
@Component({
  selector: 'app-badge',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `<span class="badge inline-flex items-center rounded-full px-2.5 py-0.5 text-theme-xs font-medium" [class]="tones[tone()]"><ng-content /></span>`,
})
export class Badge {
  readonly tone = input<BadgeTone>('grey');
  readonly tones = TONES;
}
