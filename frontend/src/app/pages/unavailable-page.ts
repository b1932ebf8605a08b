import { Component, inject } from '@angular/core';
import { ActivatedRoute, RouterOutlet } from '@angular/router';

/** Stands in for a page that is not part of this build yet. */
@Component({
  selector: 'app-unavailable-page',
  template: `
    <div class="flex min-h-[50vh] flex-col items-center justify-center gap-2 text-center">
      <h1 class="text-theme-xl font-semibold text-gray-800 dark:text-white/90">{{ heading }}</h1>
      <p class="text-theme-sm text-gray-500 dark:text-gray-400">This page is not available yet.</p>
    </div>
  `,
})
export class UnavailablePage {
  private readonly route = inject(ActivatedRoute).snapshot;
  readonly heading = (this.route.title ?? 'Kelo').replace(/ \| Kelo App$/, '');
  readonly section: string | undefined = this.route.data['section'];
}

/** Stands in for a section frame whose own pages sit below it. */
@Component({
  selector: 'app-unavailable-frame',
  imports: [RouterOutlet],
  template: `<router-outlet />`,
})
export class UnavailableFrame {}
