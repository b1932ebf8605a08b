import { Injectable } from '@angular/core';
import { BehaviorSubject } from 'rxjs';

@Injectable({ providedIn: 'root' })
export class SidebarService {
  private readonly expanded = new BehaviorSubject(true);
  private readonly mobileOpen = new BehaviorSubject(false);
  readonly isExpanded$ = this.expanded.asObservable();
  readonly isMobileOpen$ = this.mobileOpen.asObservable();

  toggleExpanded(): void {
    this.expanded.next(!this.expanded.value);
  }

  setMobileOpen(open: boolean): void {
    this.mobileOpen.next(open);
  }

  toggleMobileOpen(): void {
    this.mobileOpen.next(!this.mobileOpen.value);
  }
}
