import { ChangeDetectionStrategy, Component, Directive, OnDestroy, OnInit, input, output, signal } from '@angular/core';
import { Unlisten } from '../../core/shell';
import { errorText } from '../../shared/format';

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

export interface CompletionEvent {
  success?: boolean;
  error?: string;
}

/**
 * The three-step flow both set-up dialogs follow: keys, a login in the browser that ends with an
 * event, then the list of what is linked.
 */
@Directive()
export abstract class SetupFlow implements OnInit, OnDestroy {
  private unlisten: Unlisten | undefined;
  private destroyed = false;

  readonly step = signal(1);
  readonly loading = signal(true);
  readonly configured = signal(false);
  readonly saving = signal(false);
  readonly saveError = signal('');
  readonly connecting = signal(false);
  readonly connectError = signal('');
  readonly countText = countText;

  protected abstract readonly connectFailedText: string;
  protected abstract readonly completionFailedText: string;
  protected abstract listenForCompletion(handler: (p: CompletionEvent | null) => void): Promise<Unlisten>;
  /** Reads the stored keys' state; true when they exist. */
  protected abstract readStatus(): Promise<boolean>;
  /** Whether the dialog was opened for one bank or broker. */
  protected abstract hasTarget(): boolean;
  protected abstract loadLinked(): Promise<void>;
  protected abstract linkedCount(): number;

  ngOnInit(): void {
    this.listenForCompletion((p) => void this.handleCompletion(p)).then(
      (u) => (this.destroyed ? u() : (this.unlisten = u)),
      () => undefined,
    );
    void this.checkStatus();
  }

  ngOnDestroy(): void {
    this.destroyed = true;
    this.unlisten?.();
  }

  async checkStatus(): Promise<void> {
    this.loading.set(true);
    try {
      this.configured.set(await this.readStatus());
      if (!this.configured()) this.step.set(1);
      else if (this.hasTarget()) this.step.set(2);
      else {
        await this.loadLinked();
        this.step.set(this.linkedCount() > 0 ? 3 : 2);
      }
    } catch {
      this.step.set(1);
    }
    this.loading.set(false);
  }

  /** Stores the typed keys; on success the dialog moves to the login. */
  protected async saveWith(canSave: boolean, store: () => Promise<unknown>, stored: () => void = () => undefined): Promise<void> {
    if (!canSave || this.saving()) return;
    this.saving.set(true);
    this.saveError.set('');
    try {
      await store();
      this.configured.set(true);
      stored();
      this.step.set(2);
    } catch (err) {
      this.saveError.set(errorText(err, 'Failed to save credentials'));
    }
    this.saving.set(false);
  }

  /** Opens the login in the browser; the completion event ends the wait. */
  protected async connectWith(start: () => Promise<unknown>): Promise<void> {
    this.connecting.set(true);
    this.connectError.set('');
    try {
      await start();
    } catch (err) {
      this.connecting.set(false);
      this.connectError.set(errorText(err, this.connectFailedText));
    }
  }

  async handleCompletion(p: CompletionEvent | null): Promise<void> {
    this.connecting.set(false);
    if (p?.success === true) {
      await this.loadLinked();
      this.step.set(3);
    } else {
      this.connectError.set((typeof p?.error === 'string' && p.error) || this.completionFailedText);
    }
  }

  /** Removes the stored keys; a refusal leaves everything as it was. */
  protected async clearWith(clear: () => Promise<unknown>, cleared: () => void): Promise<void> {
    try {
      await clear();
    } catch {
      return;
    }
    this.configured.set(false);
    cleared();
    this.step.set(1);
  }
}

/** Step 2 of a set-up dialog: the button that opens the login, then the wait for it. */
@Component({
  selector: 'app-setup-connect',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    <div class="step-2 mt-4 space-y-3 text-center text-sm">
      @if (!connecting()) {
        <div class="text-3xl" aria-hidden="true">{{ emoji() }}</div>
        <h3 class="text-base font-semibold">{{ heading() }}</h3>
        <p>{{ text() }}</p>
        @if (preview()) {
          <p class="preview text-theme-xs text-gray-500 dark:text-gray-400">{{ preview() }}</p>
        }
        @if (error()) {
          <div class="connect-error rounded-lg bg-error-50 p-3 text-error-700 dark:text-error-400" role="alert">{{ error() }}</div>
        }
        <button type="button" class="connect w-full rounded-lg bg-brand-600 px-4 py-2 text-white" (click)="connect.emit()">{{ buttonLabel() }}</button>
        @if (preview()) {
          <button type="button" class="clear-all text-theme-xs text-gray-500 underline dark:text-gray-400" (click)="clear.emit()">Remove credentials &amp; start over</button>
        }
      } @else {
        <div class="waiting" role="status" aria-live="polite">
          <p class="font-medium">{{ waitingTitle() }}</p>
          <p class="text-gray-500 dark:text-gray-400">{{ waitingText() }}</p>
        </div>
      }
    </div>
  `,
})
export class SetupConnect {
  readonly emoji = input('');
  readonly heading = input('');
  readonly text = input('');
  /** Shown only while keys are stored; the start-over link goes with it. */
  readonly preview = input('');
  readonly error = input('');
  readonly buttonLabel = input('');
  readonly connecting = input(false);
  readonly waitingTitle = input('');
  readonly waitingText = input('');
  readonly connect = output<void>();
  readonly clear = output<void>();
}
