import { TestBed } from '@angular/core/testing';
import { Router } from '@angular/router';
import { FakeShell } from '../../../testing/fake-shell';
import { CloudAccountService, LOGIN_FAILED_TEXT } from '../../core/cloud-account.service';
import { openPage } from '../testing/page-harness';
import { LoginPage } from './login';
import { FIELDS_REQUIRED_TEXT } from './login-logic';

const account = { email: 'a@example.com', user_id: 'u1' };

async function mount(shell: FakeShell) {
  const page = await openPage('/login', [{ path: 'login', component: LoginPage }, { path: 'other', children: [] }, { path: '', pathMatch: 'full', children: [] }], shell);
  const cloud = TestBed.inject(CloudAccountService);
  cloud.loading.set(false); // the start-up check has ended
  await page.render();
  const enter = async (selector: string) => {
    page.el().querySelector(selector)!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await page.render();
  };
  const error = () => page.el().querySelector('.login-error')?.textContent?.trim() ?? '';
  return { ...page, cloud, enter, error };
}

describe('sign-in page', () => {
  beforeEach(() => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => vi.restoreAllMocks());

  it('an empty password shows the required text and sends nothing; e-mail and password sign in as typed', async () => {
    const shell = new FakeShell().answer('cloud_login', { status: 'ok', account });
    const { type, click, enter, error, cloud } = await mount(shell);
    await type('.login-email', 'a@example.com');
    await click('.submit-login');
    expect(error()).toBe(FIELDS_REQUIRED_TEXT);
    await enter('.login-email');
    expect(shell.callsOf('cloud_login')).toEqual([]);

    await type('.login-password', ' secret ');
    await enter('.login-email');
    expect(shell.callsOf('cloud_login')).toEqual([{ email: 'a@example.com', password: ' secret ' }]);
    expect(cloud.authenticated()).toBe(true);
    expect(cloud.error()).toBe('');
    expect(TestBed.inject(Router).url).toBe('/');
  });

  it('registration submits on Enter in its password field only, also without a display name', async () => {
    const shell = new FakeShell().answer('cloud_register', { error: 'Registration failed: 409 Conflict' });
    const { type, click, enter, error } = await mount(shell);
    await click('.tab-register');
    await type('.register-email', 'b@example.com');
    await type('.register-password', 'pw');
    await enter('.register-email');
    expect(shell.callsOf('cloud_register')).toEqual([]);
    await enter('.register-password');
    expect(shell.callsOf('cloud_register')).toEqual([{ email: 'b@example.com', password: 'pw', display_name: '' }]);
    expect(error()).toBe('Registration failed: 409 Conflict');
  });

  it.each([
    ['success without an account', { success: true, result: {} }, LOGIN_FAILED_TEXT],
    ['success with a refused token', { success: true, result: { error: 'Authentication failed: 401 Unauthorized' } }, LOGIN_FAILED_TEXT],
    ['a failure with its text', { success: false, error: 'Login timed out. Please try again.' }, 'Login timed out. Please try again.'],
  ])('a browser sign-in event with %s fails', async (_name, payload, text) => {
    const shell = new FakeShell().answer('cloud_oauth_start', { status: 'connecting' });
    const { click, render, el, error, cloud } = await mount(shell);
    await click('.sign-in-google');
    expect(shell.callsOf('cloud_oauth_start')).toEqual([{ provider: 'google' }]);
    expect(el().querySelector('.oauth-waiting')).not.toBeNull();
    expect(el().querySelector('.sign-in-google')).toBeNull();
    shell.emit('cloud_oauth_complete', payload);
    await render();
    expect(error()).toBe(text);
    expect(cloud.authenticated()).toBe(false);
    expect(el().querySelector('.sign-in-google')).not.toBeNull();
  });

  it('a browser sign-in event with an account signs in and shows the success box', async () => {
    const shell = new FakeShell();
    const { render, el, cloud } = await mount(shell);
    vi.spyOn(TestBed.inject(Router), 'navigateByUrl').mockResolvedValue(true);
    shell.emit('cloud_oauth_complete', { success: true, result: { status: 'ok', account } });
    await render();
    expect(cloud.account()).toEqual(account);
    expect(el().querySelector('.oauth-success')!.textContent).toContain('Signed in successfully!');
  });

  it('a tab switch clears the error', async () => {
    const { click, error } = await mount(new FakeShell());
    await click('.submit-login');
    expect(error()).toBe(FIELDS_REQUIRED_TEXT);
    await click('.tab-register');
    expect(error()).toBe('');
  });

  it('opens the terms and privacy pages in the system browser and stops listening when the page closes', async () => {
    const shell = new FakeShell().answer('open_external', { status: 'ok' });
    const { click, harness } = await mount(shell);
    await click('.terms-link');
    await click('.privacy-link');
    expect(shell.callsOf('open_external')).toEqual([{ url: 'https://kelo.ai/terms' }, { url: 'https://kelo.ai/privacy' }]);
    expect(shell.listenerCount('cloud_oauth_complete')).toBe(1);
    await harness.navigateByUrl('/other');
    expect(shell.listenerCount('cloud_oauth_complete')).toBe(0);
  });
});
