import { AfterViewInit, ChangeDetectionStrategy, Component, ElementRef, OnDestroy, input, output, viewChild } from '@angular/core';

let nextDialogId = 1;

/**
 * A modal dialog: takes the focus when it opens and gives it back when it closes; Escape
 * and a click outside dismiss it.
 */
@Component({
  selector: 'app-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { '(document:keydown.escape)': 'onEscape($event)' },
  template: `
    <div class="fixed inset-0 z-[99999] flex items-center justify-center bg-gray-900/50 p-4" (click)="closeOnOutside() && dismissed.emit()">
      <div
        #box
        role="dialog"
        aria-modal="true"
        [attr.aria-labelledby]="titleId"
        tabindex="-1"
        class="dialog-box relative max-h-[90vh] w-full max-w-lg overflow-auto rounded-2xl bg-white p-6 shadow-xl outline-none dark:bg-gray-900"
        (click)="$event.stopPropagation()"
      >
        <h2 [id]="titleId" class="mb-3 text-lg font-semibold text-gray-800 dark:text-white/90">{{ heading() }}</h2>
        <ng-content />
      </div>
    </div>
  `,
})
export class Dialog implements AfterViewInit, OnDestroy {
  readonly heading = input('');
  /** Whether a click beside the dialog dismisses it. */
  readonly closeOnOutside = input(true);
  readonly dismissed = output<void>();
  readonly titleId = `kelo-dialog-${nextDialogId++}`;
  private readonly box = viewChild.required<ElementRef<HTMLElement>>('box');
  private readonly opener = document.activeElement as HTMLElement | null;

  ngAfterViewInit(): void {
    const el = this.box().nativeElement;
    const first = el.querySelector<HTMLElement>('[autofocus], button, input, textarea, select');
    (first ?? el).focus();
  }

  ngOnDestroy(): void {
    // Give the focus back only when it is still ours: a dialog opened meanwhile keeps it.
    const active = document.activeElement;
    const ours = !active || active === document.body || this.box().nativeElement.contains(active);
    if (ours && this.opener && document.contains(this.opener)) this.opener.focus();
  }

  onEscape(e: Event): void {
    e.preventDefault();
    this.dismissed.emit();
  }
}

/** A dialog asking to confirm a destructive step. */
@Component({
  selector: 'app-confirm-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Dialog],
  template: `
    <app-dialog [heading]="heading()" (dismissed)="cancelled.emit()">
      <p class="mb-6 text-sm text-gray-600 dark:text-gray-300">{{ text() }}</p>
      <div class="flex justify-end gap-3">
        <button type="button" class="btn-secondary rounded-lg border border-gray-300 px-4 py-2 text-sm dark:border-gray-700 dark:text-gray-300" (click)="cancelled.emit()">Cancel</button>
        <button type="button" class="btn-danger rounded-lg bg-error-600 px-4 py-2 text-sm font-medium text-white" (click)="confirmed.emit()">{{ confirmLabel() }}</button>
      </div>
    </app-dialog>
  `,
})
export class ConfirmDialog {
  readonly heading = input('');
  readonly text = input('');
  readonly confirmLabel = input('Delete');
  readonly confirmed = output<void>();
  readonly cancelled = output<void>();
}
