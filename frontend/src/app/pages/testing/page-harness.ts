import { TestBed } from '@angular/core/testing';
import { vi } from 'vitest';
import { Routes, provideRouter } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';
import { FakeShell, flush } from '../../../testing/fake-shell';
import { KELO_SHELL } from '../../core/shell';
import { STARTUP_GATE, StartupGate } from '../../core/startup-gate';

// The first test of a file also pays for compiling its page; on a loaded machine that can take
// seconds, so page tests get a generous bound.
vi.setConfig({ testTimeout: 30_000 });

/** A page under test: routed for real, against the fake shell, with helpers to act as the user. */
export async function openPage(url: string, routes: Routes, shell: FakeShell, ready: () => boolean = () => true) {
  shell.answer('is_backend_ready', () => ready());
  const gate = new StartupGate(() => shell);
  gate.arm();
  TestBed.configureTestingModule({
    providers: [provideRouter(routes), { provide: KELO_SHELL, useValue: () => shell }, { provide: STARTUP_GATE, useValue: gate }],
  });
  const harness = await RouterTestingHarness.create(url);
  const render = async () => {
    for (let i = 0; i < 3; i++) await flush();
    harness.detectChanges();
    await flush();
    harness.detectChanges();
  };
  await render();
  const el = () => harness.routeNativeElement as HTMLElement;
  const click = async (selector: string, index = 0) => {
    (el().querySelectorAll(selector)[index] as HTMLElement).click();
    await render();
  };
  const type = async (selector: string, value: string) => {
    const input = el().querySelector(selector) as HTMLInputElement | HTMLTextAreaElement;
    input.value = value;
    input.dispatchEvent(new Event('input'));
    await render();
  };
  return { harness, el, render, click, type };
}
