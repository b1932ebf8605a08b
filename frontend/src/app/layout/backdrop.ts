import { Component, inject } from '@angular/core';
import { toSignal } from '@angular/core/rxjs-interop';
import { SidebarService } from '../core/sidebar.service';

@Component({
  selector: 'app-backdrop',
  template: `
    @if (open()) {
      <div class="backdrop fixed inset-0 z-40 bg-black/50 lg:hidden" (click)="close()"></div>
    }
  `,
})
export class Backdrop {
  private readonly sidebar = inject(SidebarService);
  readonly open = toSignal(this.sidebar.isMobileOpen$, { initialValue: false });

  close(): void {
    this.sidebar.setMobileOpen(false);
  }
}
