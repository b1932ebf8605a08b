import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';
import { FakeShell, flush } from '../../../testing/fake-shell';
import { KELO_SHELL } from '../../core/shell';
import { STARTUP_GATE, StartupGate } from '../../core/startup-gate';
import { Onboarding } from './onboarding';

async function open(shell: FakeShell) {
  shell.answer('is_backend_ready', true);
  const gate = new StartupGate(() => shell);
  gate.arm();
  TestBed.configureTestingModule({
    providers: [
      provideRouter([{ path: 'setup', component: Onboarding }, { path: '', children: [] }]),
      { provide: KELO_SHELL, useValue: () => shell },
      { provide: STARTUP_GATE, useValue: gate },
    ],
  });
  const harness = await RouterTestingHarness.create('/setup');
  const render = async () => {
    for (let i = 0; i < 3; i++) await flush();
    harness.detectChanges();
    await harness.fixture.whenStable();
    harness.detectChanges();
  };
  await render();
  const el = () => harness.routeNativeElement as HTMLElement;
  const click = async (sel: string) => {
    (el().querySelector(sel) as HTMLElement).click();
    await render();
  };
  return { el, click, render };
}

describe('setup wizard', () => {
  afterEach(() => localStorage.clear());

  it('saves ollama without a key, asks a key of the others, and completes like Skip', async () => {
    const shell = new FakeShell().answer('configure_llm', { status: 'configured' }).answer('get_llm_config', {});
    const { el, click, render } = await open(shell);
    expect(el().querySelector('.extension-path')).toBeNull();
    await click('.wizard-next');
    await click('.wizard-save');
    expect(el().querySelector('.wizard-error')!.textContent).toBe('Please enter your API key.');
    const select = el().querySelector('.wizard-provider') as HTMLSelectElement;
    select.value = 'ollama';
    select.dispatchEvent(new Event('change'));
    await render();
    await click('.wizard-save');
    expect(shell.callsOf('configure_llm')).toEqual([
      {
        provider: 'ollama',
        api_key: '',
        model: 'llava:7b',
        base_url: '',
        tiers: { power: { provider: 'ollama', model: 'llava:7b' }, balanced: { provider: 'ollama', model: 'llava:7b' }, vision: { provider: 'ollama', model: 'moondream:1.8b' } },
        provider_keys: {},
      },
    ]);
    expect(el().querySelector('.wizard-save')!.textContent!.trim()).toBe('Update Config');
    for (let i = 0; i < 2; i++) await click(".wizard-next");
    expect(el().querySelector('.extension-path')!.textContent).toBe('~/.kelo/browser-relay/');
    await click('.wizard-next');
    expect(el().querySelector('.wizard-next')!.textContent!.trim()).toBe('Start using Kelo →');
    await click('.wizard-next');
    expect(localStorage.getItem('kelo_onboarding_completed')).toBe('true');
    expect(TestBed.inject(Router).url).toBe('/');
  });
});
