import { Component, input } from '@angular/core';

@Component({
  selector: 'app-page-breadcrumb',
  template: `<h1 class="mb-6 text-xl font-semibold text-gray-800 dark:text-white/90">{{ pageTitle() }}</h1>`,
})
export class PageBreadcrumb {
  readonly pageTitle = input('');
}
