import { DestroyRef, Signal, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { NavigationEnd, Router } from '@angular/router';
import { filter } from 'rxjs';

/** The address after redirects, following every navigation; call it in an injection context. */
export function currentUrl(): Signal<string> {
  const router = inject(Router);
  const url = signal(router.url);
  router.events
    .pipe(
      filter((e): e is NavigationEnd => e instanceof NavigationEnd),
      takeUntilDestroyed(inject(DestroyRef)),
    )
    .subscribe((e) => url.set(e.urlAfterRedirects));
  return url.asReadonly();
}
