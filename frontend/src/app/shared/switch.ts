import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';

/** An on/off switch: a real button with its state in `aria-checked` and in text for screen readers. */
@Component({
  selector: 'app-switch',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    <button
      type="button"
      role="switch"
      class="kelo-switch relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors disabled:opacity-50"
      [class.bg-brand-500]="checked()"
      [class.bg-gray-300]="!checked()"
      [class.dark:bg-gray-700]="!checked()"
      [attr.aria-checked]="checked()"
      [attr.aria-label]="label()"
      [disabled]="disabled()"
      (click)="toggled.emit(!checked())"
    >
      <span class="inline-block h-5 w-5 rounded-full bg-white shadow transition-transform" [class.translate-x-5]="checked()" [class.translate-x-0.5]="!checked()"></span>
      <span class="sr-only">{{ checked() ? 'On' : 'Off' }}</span>
    </button>
  `,
})
export class Switch {
  readonly checked = input(false);
  readonly disabled = input(false);
  readonly label = input('');
  readonly toggled = output<boolean>();
}
