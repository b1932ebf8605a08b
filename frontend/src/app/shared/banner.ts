import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';

/** A success or error line; announced to screen readers, closable when the page allows it. */
@Component({
  selector: 'app-banner',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    @if (text()) {
      <div
        class="banner mb-4 flex items-start gap-2 rounded-lg border px-4 py-3 text-sm"
        [class]="kind() === 'error' ? 'banner-error border-error-500/30 bg-error-50 text-error-700 dark:border-error-500/30 dark:bg-error-500/15 dark:text-error-400' : 'banner-success border-success-500/30 bg-success-50 text-success-700 dark:border-success-500/30 dark:bg-success-500/15 dark:text-success-500'"
        [attr.role]="kind() === 'error' ? 'alert' : 'status'"
        aria-live="polite"
      >
        <span aria-hidden="true">{{ kind() === 'error' ? '⚠' : '✓' }}</span>
        <span class="flex-1 break-words">{{ text() }}</span>
        @if (closable()) {
          <button type="button" class="rounded px-1" aria-label="Dismiss" (click)="closed.emit()">×</button>
        }
      </div>
    }
  `,
})
export class Banner {
  readonly text = input('');
  readonly kind = input<'success' | 'error'>('success');
  readonly closable = input(false);
  readonly closed = output<void>();
}
