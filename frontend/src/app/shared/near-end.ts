import { Directive, ElementRef, OnDestroy, OnInit, inject, output } from '@angular/core';

/**
 * Emits `nearEnd` when its element scrolls into view (within a screen of it), so a
 * long list loads its next page as the user scrolls. Put on the list's "load more"
 * button: without IntersectionObserver the button itself is the way.
 */
@Directive({ selector: '[appNearEnd]' })
export class NearEnd implements OnInit, OnDestroy {
  readonly nearEnd = output<void>();
  private readonly el = inject(ElementRef<HTMLElement>);
  private observer?: IntersectionObserver;

  ngOnInit(): void {
    if (typeof IntersectionObserver === 'undefined') return;
    this.observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) this.nearEnd.emit();
    }, { rootMargin: '0px 0px 100% 0px' });
    this.observer.observe(this.el.nativeElement);
  }

  ngOnDestroy(): void {
    this.observer?.disconnect();
  }
}
