import { ChangeDetectionStrategy, Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { ConfirmDialog, Dialog, FocusTrap, tabStops } from './dialog';

/**
 * A page with an opener behind a dialog whose controls include the ones Tab must pass over
 * (disabled, hidden, tab index -1, the unchecked buttons of a radio group), a confirmation
 * that can open over it, and a hand-made box that holds the focus with the trap alone.
 */
@Component({
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Dialog, ConfirmDialog, FocusTrap],
  template: `
    <button type="button" class="opener" (click)="open.set(true)">Open</button>
    <input class="behind" aria-label="Behind" />
    @if (open()) {
      <app-dialog heading="Settings" (dismissed)="closed('dialog')">
        <input class="first" aria-label="First" />
        <button type="button" class="off" disabled>Off</button>
        <button type="button" class="gone" hidden>Gone</button>
        <span class="styled-away" style="display: none"><button type="button">Away</button></span>
        <button type="button" class="minus" tabindex="-1">Minus</button>
        <label><input type="radio" name="size" value="s" class="size-s" /> S</label>
        <label><input type="radio" name="size" value="m" class="size-m" checked /> M</label>
        <a href="#x" class="link">Link</a>
        <button type="button" class="ask" (click)="asking.set(true)">Ask</button>
        <button type="button" class="last">Last</button>
      </app-dialog>
    }
    @if (asking()) {
      <app-confirm-dialog heading="Sure?" text="It cannot be undone." (confirmed)="asking.set(false)" (cancelled)="closed('confirm')" />
    }
    @if (panel()) {
      <aside keloFocusTrap (escaped)="closed('panel')" role="dialog" aria-modal="true" aria-label="Panel">
        <button type="button" class="panel-close">Close</button>
        <button type="button" class="panel-go">Go</button>
      </aside>
    }
  `,
})
class Page {
  readonly open = signal(false);
  readonly asking = signal(false);
  readonly panel = signal(false);
  readonly log: string[] = [];
  closed(which: 'dialog' | 'confirm' | 'panel'): void {
    this.log.push(which);
    if (which === 'dialog') this.open.set(false);
    if (which === 'confirm') this.asking.set(false);
    if (which === 'panel') this.panel.set(false);
  }
}

function mount() {
  const fixture = TestBed.createComponent(Page);
  document.body.appendChild(fixture.nativeElement);
  fixture.detectChanges();
  const el = fixture.nativeElement as HTMLElement;
  const page = fixture.componentInstance;
  const focused = () => {
    const a = document.activeElement as HTMLElement | null;
    return a ? [...a.classList][0] ?? a.tagName.toLowerCase() : 'nothing';
  };
  // The key as the browser delivers it: to the focused element, bubbling to the document.
  const press = (key: string, shiftKey = false) => {
    const target = (document.activeElement as HTMLElement | null) ?? document.body;
    // Shift+Tab as WebKitGTK reports it: the key of ISO_Left_Tab is "Unidentified", its code Tab.
    const e = key === 'Tab' && shiftKey
      ? new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey, bubbles: true, cancelable: true })
      : new KeyboardEvent('keydown', { key, code: key, shiftKey, bubbles: true, cancelable: true });
    target.dispatchEvent(e);
    fixture.detectChanges();
    return e;
  };
  const openWith = (sel: string, what: () => void) => {
    (el.querySelector(sel) as HTMLElement).focus();
    what();
    fixture.detectChanges();
  };
  return { fixture, el, page, focused, press, openWith };
}

describe('the dialogs hold the keyboard', () => {
  afterEach(() => {
    for (const f of document.body.querySelectorAll('[ng-version], div[id^="root"]')) f.remove();
  });

  it('Tab and Shift+Tab go round the controls a user can reach, never behind the dialog, through whole cycles both ways', () => {
    const { page, focused, press, openWith } = mount();
    openWith('.opener', () => page.open.set(true));
    expect(focused()).toBe('first');
    const cycle = ['first', 'size-m', 'link', 'ask', 'last'];
    const forward: string[] = [];
    for (let i = 0; i < cycle.length * 2; i++) {
      forward.push(focused());
      expect(press('Tab').defaultPrevented).toBe(true);
    }
    expect(forward).toEqual([...cycle, ...cycle]);
    const backward: string[] = [];
    for (let i = 0; i < cycle.length * 2; i++) {
      press('Tab', true);
      backward.push(focused());
    }
    const back = [...cycle].reverse();
    expect(backward).toEqual([...back, ...back]);
  });

  it('Escape closes the dialog and the focus is back on its opener; a focus that lands behind it comes back in', () => {
    const { el, page, focused, press, openWith } = mount();
    openWith('.opener', () => page.open.set(true));
    (el.querySelector('.behind') as HTMLElement).focus();
    expect(focused()).toBe('first');
    press('Escape');
    expect(page.log).toEqual(['dialog']);
    expect(el.querySelector('[role="dialog"]')).toBeNull();
    expect(focused()).toBe('opener');
    // Closed, the trap holds nothing: Tab and Escape are the page's own again.
    expect(press('Tab').defaultPrevented).toBe(false);
    press('Escape');
    expect(page.log).toEqual(['dialog']);
  });

  it('a confirmation over a dialog holds the keys alone, and closing it gives the focus back inside the dialog', () => {
    const { el, page, focused, press, openWith } = mount();
    openWith('.opener', () => page.open.set(true));
    openWith('.ask', () => page.asking.set(true));
    expect(focused()).toBe('btn-secondary'); // Cancel, the safe answer
    press('Tab');
    expect(focused()).toBe('btn-danger');
    press('Tab');
    expect(focused()).toBe('btn-secondary');
    press('Tab', true);
    expect(focused()).toBe('btn-danger');
    press('Escape');
    expect(page.log).toEqual(['confirm']); // the dialog below stays open
    expect(el.querySelectorAll('[role="dialog"]').length).toBe(1);
    expect(focused()).toBe('ask');
    press('Tab');
    expect(focused()).toBe('last');
  });

  it('a box of its own with the trap takes the first control, cycles, closes on Escape and gives the focus back', () => {
    const { page, focused, press, openWith } = mount();
    openWith('.behind', () => page.panel.set(true));
    expect(focused()).toBe('panel-close');
    press('Tab');
    press('Tab');
    expect(focused()).toBe('panel-close');
    press('Tab', true);
    expect(focused()).toBe('panel-go');
    press('Escape');
    expect(page.log).toEqual(['panel']);
    expect(focused()).toBe('behind');
  });
});

describe('tabStops', () => {
  it('puts positive tab indexes first and leaves out what Tab passes over', () => {
    const root = document.createElement('div');
    root.innerHTML = `
      <button class="a">a</button>
      <div class="b" tabindex="2">b</div>
      <input class="c" type="hidden" />
      <fieldset disabled><input class="d" /></fieldset>
      <div class="e" tabindex="1">e</div>
      <textarea class="f"></textarea>
      <div class="g" tabindex="0">g</div>
      <a class="h">no address</a>`;
    document.body.appendChild(root);
    expect(tabStops(root).map((e) => e.className)).toEqual(['e', 'b', 'a', 'f', 'g']);
    root.remove();
  });
});
