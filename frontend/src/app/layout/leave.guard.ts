import { CanDeactivateFn } from '@angular/router';

/** A page that may hold work the user has not saved. */
export interface LeavablePage {
  /** Whether the router may leave the page; the page may first ask the user. */
  canLeave(): boolean | Promise<boolean>;
}

/** Asks the page before leaving it, so unsaved work is never dropped without a word. */
export const leaveGuard: CanDeactivateFn<LeavablePage> = (page) => page?.canLeave?.() ?? true;
