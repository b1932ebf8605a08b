import { Injectable, inject } from '@angular/core';
import { DesktopShellService } from '../core/desktop-shell.service';

export interface BankAccount {
  id?: string;
  name?: string;
  last_four?: string;
  type?: string;
  subtype?: string;
  institution?: string;
}

export interface Enrollment {
  enrollment_id: string;
  institution_name?: string;
  account_count?: number;
  accounts?: BankAccount[];
}

/** Bank connections through Teller (raw shell calls). */
@Injectable({ providedIn: 'root' })
export class BankService {
  private readonly shell = inject(DesktopShellService);

  hasCredentials(): Promise<{ configured?: boolean; app_id_preview?: string }> {
    return this.shell.invoke('teller_has_credentials');
  }

  async enrollments(): Promise<Enrollment[]> {
    const answer = await this.shell.invoke<{ enrollments?: unknown } | null>('teller_list_enrollments');
    return Array.isArray(answer?.enrollments) ? answer.enrollments : [];
  }

  saveCredentials(zipPath: string, appId: string): Promise<unknown> {
    return this.shell.invoke('teller_save_credentials', { zip_path: zipPath, app_id: appId });
  }

  startConnect(): Promise<unknown> {
    return this.shell.invoke('teller_start_connect');
  }

  removeEnrollment(enrollmentId: string): Promise<unknown> {
    return this.shell.invoke('teller_remove_enrollment', { enrollment_id: enrollmentId });
  }

  clearCredentials(): Promise<unknown> {
    return this.shell.invoke('teller_clear_credentials');
  }

  pickZip(): Promise<string[]> {
    return this.shell.pickFiles({ filters: [{ name: 'Teller Certificate', extensions: ['zip'] }] });
  }

  openExternal(url: string): Promise<void> {
    return this.shell.openExternal(url);
  }

  onEnrollment(handler: (p: { success?: boolean; error?: string }) => void) {
    return this.shell.listen('teller_enrollment_complete', handler);
  }
}
