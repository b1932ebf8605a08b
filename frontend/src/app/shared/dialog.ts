import {
  AfterViewInit, ChangeDetectionStrategy, Component, Directive, ElementRef, OnDestroy, inject, input, output,
} from '@angular/core';

let nextDialogId = 1;

const CONTROLS = [
  'a[href]', 'area[href]', 'button', 'input:not([type="hidden"])', 'select', 'textarea', 'iframe', 'summary',
  '[contenteditable=""]', '[contenteditable="true"]', '[tabindex]',
].join(', ');

/** Whether the element is shown: not hidden by an attribute, `inert`, or its own or an ancestor's style. */
function shown(el: HTMLElement, root: HTMLElement): boolean {
  for (let e: HTMLElement | null = el; e; e = e === root ? null : e.parentElement) {
    if (e.hidden || e.inert) return false;
    const s = getComputedStyle(e);
    if (s.display === 'none' || s.visibility === 'hidden') return false;
  }
  return true;
}

/**
 * The elements inside `root` that Tab stops on, in Tab order: enabled controls and elements with
 * a tab index of 0 or more, shown, and of each group of radio buttons the checked one (else the
 * first), as the browser does. Positive tab indexes come first, in their order.
 */
export function tabStops(root: HTMLElement): HTMLElement[] {
  const radios = new Map<string, HTMLInputElement>();
  const stops = [...root.querySelectorAll<HTMLElement>(CONTROLS)].filter((el) => {
    if (el.tabIndex < 0 || el.getAttribute('tabindex') === '-1') return false;
    if ((el as HTMLButtonElement).disabled || el.closest('fieldset:disabled')) return false;
    if (!shown(el, root)) return false;
    if (el instanceof HTMLInputElement && el.type === 'radio' && el.name) {
      const kept = radios.get(el.name);
      if (!kept || (!kept.checked && el.checked)) radios.set(el.name, el);
    }
    return true;
  });
  const kept = stops.filter((el) => !(el instanceof HTMLInputElement && el.type === 'radio' && el.name) || radios.get(el.name) === el);
  const positive = kept.filter((el) => el.tabIndex > 0).sort((a, b) => a.tabIndex - b.tabIndex);
  return [...positive, ...kept.filter((el) => el.tabIndex === 0)];
}

/** The open traps, the latest last: only the latest one holds the keys. */
const openTraps: FocusTrap[] = [];

/**
 * Holds the keyboard inside a modal box: on opening, the focus goes to the box's `[autofocus]`
 * element, else its first control, else the box itself; Tab and Shift+Tab go round the box's
 * controls and never reach the page behind it; Escape asks to close (`escaped`); on closing, the
 * focus goes back to what had it before, unless a later box has taken it meanwhile. Boxes opened
 * over one another each hold the keys in turn, the latest first.
 */
@Directive({
  selector: '[keloFocusTrap]',
  host: { '(document:keydown)': 'onKey($event)', '(document:focusin)': 'onFocusIn($event)' },
})
export class FocusTrap implements AfterViewInit, OnDestroy {
  /** Emitted on Escape while this is the latest open box. */
  readonly escaped = output<void>();
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly opener = document.activeElement as HTMLElement | null;

  constructor() {
    openTraps.push(this);
  }

  private get box(): HTMLElement {
    return this.host.nativeElement;
  }

  private get latest(): boolean {
    return openTraps[openTraps.length - 1] === this;
  }

  ngAfterViewInit(): void {
    const first = this.box.querySelector<HTMLElement>('[autofocus]') ?? tabStops(this.box)[0];
    this.focus(first ?? this.box);
  }

  ngOnDestroy(): void {
    openTraps.splice(openTraps.indexOf(this), 1);
    // Give the focus back only when it is still ours: a box opened meanwhile keeps it.
    const active = document.activeElement;
    const ours = !active || active === document.body || this.box.contains(active);
    if (ours && this.opener && document.contains(this.opener)) this.opener.focus();
  }

  onKey(e: KeyboardEvent): void {
    if (!this.latest || e.defaultPrevented) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      this.escaped.emit();
      return;
    }
    // WebKitGTK names Shift+Tab's key (ISO_Left_Tab) "Unidentified"; its code is still Tab.
    const tab = e.key === 'Tab' || e.code === 'Tab';
    if (!tab || e.altKey || e.ctrlKey || e.metaKey) return;
    const stops = tabStops(this.box);
    e.preventDefault();
    if (!stops.length) {
      this.focus(this.box);
      return;
    }
    const at = stops.indexOf(document.activeElement as HTMLElement);
    // From outside the controls (the box itself, or nothing) Tab starts at the first, Shift+Tab at the last.
    const next = at < 0 ? (e.shiftKey ? stops.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + stops.length) % stops.length;
    this.focus(stops[next]);
  }

  /** A focus that lands behind the box (a click there, a page's own focus call) comes back into it. */
  onFocusIn(e: FocusEvent): void {
    if (!this.latest) return;
    const target = e.target as Node | null;
    if (!target || this.box.contains(target) || !document.contains(this.box)) return;
    // Another layer over this one (a toast, the browser's own box) is not the page behind.
    if (target instanceof Element && target.closest('[keloFocusTrap], [role="dialog"], [role="alertdialog"]')) return;
    this.focus(tabStops(this.box)[0] ?? this.box);
  }

  private focus(el: HTMLElement): void {
    if (el === this.box && !el.hasAttribute('tabindex')) el.tabIndex = -1;
    el.focus();
  }
}

/**
 * A modal dialog: holds the focus while it is open (`FocusTrap`) and gives it back when it
 * closes; Escape and a click outside dismiss it.
 */
@Component({
  selector: 'app-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FocusTrap],
  template: `
    <div class="fixed inset-0 z-[99999] flex items-center justify-center bg-gray-900/50 p-4" (click)="closeOnOutside() && dismissed.emit()">
      <div
        #box
        keloFocusTrap
        (escaped)="dismissed.emit()"
        role="dialog"
        aria-modal="true"
        [attr.aria-labelledby]="titleId"
        [attr.aria-describedby]="describedBy()"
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
export class Dialog {
  readonly heading = input('');
  /** Whether a click beside the dialog dismisses it. */
  readonly closeOnOutside = input(true);
  /** The ids of what describes the dialog, when anything does. */
  readonly describedBy = input<string | null>(null);
  readonly dismissed = output<void>();
  readonly titleId = `kelo-dialog-${nextDialogId++}`;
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
