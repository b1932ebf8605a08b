import { ChangeDetectionStrategy, Component, computed, inject, input, output, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { OUTSIDE_SERVICES } from '../../core/outside-services';
import { BankService, Enrollment } from '../../services/bank.service';
import { Dialog } from '../../shared/dialog';
import { CompletionEvent, SetupConnect, SetupFlow, SetupSteps, fileNameOf } from './setup-steps';

/** Connecting bank accounts through Teller: credentials, the bank login, then the linked banks. */
@Component({
  selector: 'app-teller-setup',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, Dialog, SetupSteps, SetupConnect],
  templateUrl: './teller-setup.html',
})
export class TellerSetup extends SetupFlow {
  private readonly bank = inject(BankService);
  private readonly services = inject(OUTSIDE_SERVICES);
  protected readonly connectFailedText = 'Failed to start bank connection';
  protected readonly completionFailedText = 'Bank connection failed. Please try again.';

  readonly bankName = input('');
  readonly closed = output<void>();

  readonly appIdPreview = signal('');
  readonly appId = signal('');
  readonly zipPath = signal('');
  readonly zipFileName = signal('');
  readonly enrollments = signal<Enrollment[]>([]);
  readonly loadingEnrollments = signal(false);
  readonly removingId = signal<string | null>(null);
  readonly canSave = computed(() => this.zipPath() !== '' && this.appId().trim() !== '');
  readonly title = computed(() => `${this.bankName() || 'Bank Account'} — Teller`);
  readonly connectText = computed(
    () => `We'll open Teller Connect in your browser.${this.bankName() ? ` Select ${this.bankName()} and log in.` : ' Log into your bank.'} Kelo never sees your password.`,
  );

  protected listenForCompletion(handler: (p: CompletionEvent | null) => void) {
    return this.bank.onEnrollment(handler);
  }

  protected async readStatus(): Promise<boolean> {
    const s = await this.bank.hasCredentials();
    this.appIdPreview.set(typeof s?.app_id_preview === 'string' ? s.app_id_preview : '');
    return s?.configured === true;
  }

  protected hasTarget(): boolean {
    return this.bankName() !== '';
  }

  protected linkedCount(): number {
    return this.enrollments().length;
  }

  protected loadLinked(): Promise<void> {
    return this.loadEnrollments();
  }

  async loadEnrollments(): Promise<void> {
    this.loadingEnrollments.set(true);
    try {
      this.enrollments.set(await this.bank.enrollments());
    } catch {
      this.enrollments.set([]);
    }
    this.loadingEnrollments.set(false);
  }

  openTellerSignup(): void {
    this.bank.openExternal(this.services.tellerSignupUrl).catch(() => undefined);
  }

  async pickZipFile(): Promise<void> {
    try {
      const [path] = await this.bank.pickZip();
      if (typeof path !== 'string') return;
      this.zipPath.set(path);
      this.zipFileName.set(fileNameOf(path));
      this.saveError.set('');
    } catch {
      // a cancelled or failed choice changes nothing
    }
  }

  saveCredentials(): Promise<void> {
    return this.saveWith(this.canSave(), () => this.bank.saveCredentials(this.zipPath(), this.appId().trim()));
  }

  linkBank(): Promise<void> {
    return this.connectWith(() => this.bank.startConnect());
  }

  handleEnrollmentComplete(p: CompletionEvent | null): Promise<void> {
    return this.handleCompletion(p);
  }

  async removeEnrollment(id: string): Promise<void> {
    this.removingId.set(id);
    try {
      await this.bank.removeEnrollment(id);
      this.enrollments.update((list) => list.filter((e) => e.enrollment_id !== id));
      if (this.enrollments().length === 0) this.step.set(2);
    } catch {
      // the row stays
    }
    this.removingId.set(null);
  }

  linkAnotherBank(): void {
    this.connectError.set('');
    this.step.set(2);
  }

  clearAll(): Promise<void> {
    return this.clearWith(
      () => this.bank.clearCredentials(),
      () => {
        this.enrollments.set([]);
        this.appId.set('');
        this.zipPath.set('');
        this.zipFileName.set('');
      },
    );
  }

  close(): void {
    this.closed.emit();
  }
}
