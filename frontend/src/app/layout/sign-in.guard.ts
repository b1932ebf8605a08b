import { inject } from '@angular/core';
import { CanActivateFn, Router, UrlTree } from '@angular/router';
import { CloudAccountService } from '../core/cloud-account.service';

export const GUARD_POLL_MS = 50;
export const GUARD_LIMIT_MS = 18_000;

/** Lets the main layout open only for a signed-in account; waits while the check runs. */
export const signInGuard: CanActivateFn = (): boolean | UrlTree | Promise<boolean | UrlTree> => {
  const cloud = inject(CloudAccountService);
  const router = inject(Router);
  const decide = (): boolean | UrlTree => (cloud.authenticated() ? true : router.parseUrl('/login'));
  if (!cloud.loading()) return decide();
  return new Promise((resolve) => {
    const started = Date.now();
    const timer = setInterval(() => {
      if (!cloud.loading()) {
        clearInterval(timer);
        resolve(decide());
      } else if (Date.now() - started >= GUARD_LIMIT_MS) {
        clearInterval(timer);
        resolve(router.parseUrl('/login'));
      }
    }, GUARD_POLL_MS);
  });
};
