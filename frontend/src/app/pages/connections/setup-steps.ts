import { ChangeDetectionStrategy, Component, input } from '@angular/core';

/** The last path segment of a file path, whichever separator it uses. */
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}

/** "1 bank" / "2 banks". */
export function countText(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** The three step marks and "Step n of 3" of a set-up dialog's header. */
@Component({
  selector: 'app-setup-steps',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    <div class="mt-2 flex items-center gap-2" aria-hidden="true">
      @for (n of [1, 2, 3]; track n) {
        <span class="h-1.5 w-8 rounded-full" [class.bg-brand-500]="n <= step()" [class.bg-gray-200]="n > step()"></span>
      }
    </div>
    <p class="step-text mt-1 text-theme-xs text-gray-500 dark:text-gray-400">Step {{ step() }} of 3</p>
  `,
})
export class SetupSteps {
  readonly step = input(1);
}
