import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { MarkdownPipe } from './markdown.pipe';

@Component({
  imports: [MarkdownPipe],
  template: `<div class="kelo-markdown" [innerHTML]="text() | markdown"></div>`,
})
class Bubble {
  readonly text = signal<string | null>('');
}

describe('MarkdownPipe in a view', () => {
  it('keeps the table wrapper’s scroll style through Angular’s binding and drops handlers', async () => {
    const fixture = TestBed.createComponent(Bubble);
    fixture.componentInstance.text.set('| a |\n|---|\n| <img src="x.png" onerror="window.bad=1"> |');
    fixture.detectChanges();
    await fixture.whenStable();
    const host: HTMLElement = fixture.nativeElement.querySelector('.kelo-markdown');
    const wrapper = host.querySelector('table')!.parentElement!;
    expect(wrapper.getAttribute('style')).toBe('overflow-x:auto');
    expect(host.querySelector('img')!.hasAttribute('onerror')).toBe(false);

    fixture.componentInstance.text.set(null);
    fixture.detectChanges();
    await fixture.whenStable();
    expect(host.innerHTML).toBe('');
  });
});
