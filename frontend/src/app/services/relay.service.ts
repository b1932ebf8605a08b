import { Injectable, inject } from '@angular/core';
import { DesktopShellService } from '../core/desktop-shell.service';

/**
 * The address that shows the log folder: open_external accepts a file address of exactly that folder.
 * Each part of the path is percent-encoded, so a space, "#", "?" or "%" in a folder name stays part of the path.
 */
export function logFolderUrl(logDir: string): string {
  return `file://${logDir.split('/').map(encodeURIComponent).join('/')}`;
}

/** Remote access from the phone app, and the log folder. */
@Injectable({ providedIn: 'root' })
export class RelayService {
  private readonly shell = inject(DesktopShellService);

  async mobileAccessEnabled(): Promise<boolean> {
    const answer = await this.shell.invoke<{ enabled?: unknown } | null>('mobile_access_get_status');
    return answer?.enabled === true;
  }

  setMobileAccess(enabled: boolean): Promise<unknown> {
    return this.shell.invoke('mobile_access_set_enabled', { enabled });
  }

  logDir(): Promise<string> {
    return this.shell.invoke<string>('get_log_dir');
  }

  openLogFolder(logDir: string): Promise<unknown> {
    return this.shell.invoke('open_external', { url: logFolderUrl(logDir) });
  }
}
