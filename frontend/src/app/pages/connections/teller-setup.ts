import { ChangeDetectionStrategy, Component, OnDestroy, OnInit, computed, inject, input, output, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { OUTSIDE_SERVICES } from '../../core/outside-services';
import { Unlisten } from '../../core/shell';
import { BankService, Enrollment } from '../../services/bank.service';
import { errorText } from '../../shared/format';
import { Dialog } from '../../shared/dialog';
import { SetupSteps, countText, fileNameOf } from './setup-steps';

/** Connecting bank accounts through Teller: credentials, the bank login, then the linked banks. */
@Component({
  selector: 'app-teller-setup',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, Dialog, SetupSteps],
  templateUrl: './teller-setup.html',
})
export class TellerSetup implements OnInit, OnDestroy {
  private readonly bank = inject(BankService);
  private readonly services = inject(OUTSIDE_SERVICES);
  private unlisten: Unlisten | undefined;
  private destroyed = false;

  readonly bankName = input('');
  readonly closed = output<void>();

  readonly step = signal(1);
  readonly loading = signal(true);
  readonly configured = signal(false);
  readonly appIdPreview = signal('');
  readonly appId = signal('');
  readonly zipPath = signal('');
  readonly zipFileName = signal('');
  readonly saving = signal(false);
  readonly saveError = signal('');
  readonly connecting = signal(false);
  readonly connectError = signal('');
  readonly enrollments = signal<Enrollment[]>([]);
  readonly loadingEnrollments = signal(false);
  readonly removingId = signal<string | null>(null);
  readonly canSave = computed(() => this.zipPath() !== '' && this.appId().trim() !== '');
  readonly title = computed(() => `${this.bankName() || 'Bank Account'} — Teller`);
  readonly countText = countText;

  ngOnInit(): void {
    this.bank
      .onEnrollment((p) => void this.handleEnrollmentComplete(p))
      .then((u) => (this.destroyed ? u() : (this.unlisten = u)), () => undefined);
    void this.checkStatus();
  }

  ngOnDestroy(): void {
    this.destroyed = true;
    this.unlisten?.();
  }

  async checkStatus(): Promise<void> {
    this.loading.set(true);
    try {
      const s = await this.bank.hasCredentials();
      this.configured.set(s?.configured === true);
      this.appIdPreview.set(typeof s?.app_id_preview === 'string' ? s.app_id_preview : '');
      if (!this.configured()) this.step.set(1);
      else if (this.bankName()) this.step.set(2);
      else {
        await this.loadEnrollments();
        this.step.set(this.enrollments().length > 0 ? 3 : 2);
      }
    } catch {
      this.step.set(1);
    }
    this.loading.set(false);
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

  async saveCredentials(): Promise<void> {
    if (!this.canSave() || this.saving()) return;
    this.saving.set(true);
    this.saveError.set('');
    try {
      await this.bank.saveCredentials(this.zipPath(), this.appId().trim());
      this.configured.set(true);
      this.step.set(2);
    } catch (err) {
      this.saveError.set(errorText(err, 'Failed to save credentials'));
    }
    this.saving.set(false);
  }

  async linkBank(): Promise<void> {
    this.connecting.set(true);
    this.connectError.set('');
    try {
      await this.bank.startConnect();
    } catch (err) {
      this.connecting.set(false);
      this.connectError.set(errorText(err, 'Failed to start bank connection'));
    }
  }

  async handleEnrollmentComplete(p: { success?: boolean; error?: string } | null): Promise<void> {
    this.connecting.set(false);
    if (p?.success === true) {
      await this.loadEnrollments();
      this.step.set(3);
    } else {
      this.connectError.set((typeof p?.error === 'string' && p.error) || 'Bank connection failed. Please try again.');
    }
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

  async clearAll(): Promise<void> {
    try {
      await this.bank.clearCredentials();
    } catch {
      return;
    }
    this.configured.set(false);
    this.enrollments.set([]);
    this.appId.set('');
    this.zipPath.set('');
    this.zipFileName.set('');
    this.step.set(1);
  }

  close(): void {
    this.closed.emit();
  }
}
