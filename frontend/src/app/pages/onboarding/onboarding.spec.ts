import { TestBed } from '@angular/core/testing';
import { Router } from '@angular/router';
import { vi } from 'vitest';
import { FakeShell } from '../../../testing/fake-shell';
import { openPage } from '../testing/page-harness';
import { Onboarding } from './onboarding';

const open = (shell: FakeShell) =>
  openPage('/setup', [{ path: 'setup', component: Onboarding }, { path: '', children: [] }], shell);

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

  // Where the web view offers no asynchronous clipboard (or refuses it), the
  // copy command copies; either way Copy confirms. The last step points to
  // where "Rerun Setup Wizard" is.
  it.each([
    ['the asynchronous clipboard', true],
    ['the copy command', false],
  ])('copies the extension folder through %s and says so', async (_how, asyncClipboard) => {
    const written: string[] = [];
    const clipboard = asyncClipboard ? { writeText: async (t: string) => void written.push(t) } : undefined;
    Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
    const exec = vi.fn(() => {
      written.push(document.querySelector('textarea')?.value ?? '');
      return true;
    });
    (document as unknown as { execCommand: unknown }).execCommand = exec;
    try {
      const shell = new FakeShell().answer('get_llm_config', {}).answer('get_extension_path', '/data/browser-relay');
      const { el, click } = await open(shell);
      for (let i = 0; i < 3; i++) await click('.wizard-next');
      expect(el().querySelector('.extension-path')!.textContent).toBe('/data/browser-relay');
      await click('.copy-path');
      expect(written).toEqual(['/data/browser-relay']);
      expect(el().querySelector('.copy-path')!.textContent).toContain('Copied');
      expect(exec).toHaveBeenCalledTimes(asyncClipboard ? 0 : 1);
      await click('.wizard-next');
      expect(el().querySelector('.step-body')!.textContent).toContain('Settings → Help & Setup → Rerun Setup Wizard');
    } finally {
      delete (navigator as unknown as { clipboard?: unknown }).clipboard;
    }
  });
});
