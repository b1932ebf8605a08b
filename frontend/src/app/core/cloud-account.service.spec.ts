import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { FakeShell, deferred, flush } from '../../testing/fake-shell';
import { BROWSER_SIGN_IN_LIMIT_MS, CloudAccountService, LOGIN_FAILED_TEXT, START_FAILED_TEXT, UNEXPECTED_TEXT } from './cloud-account.service';
import { KELO_SHELL } from './shell';
import { STARTUP_GATE, StartupGate } from './startup-gate';

function setup() {
  const shell = new FakeShell().answer('is_backend_ready', true).answer('cloud_oauth_start', { status: 'connecting' });
  const gate = new StartupGate(() => shell);
  TestBed.configureTestingModule({
    providers: [provideRouter([]), { provide: KELO_SHELL, useValue: () => shell }, { provide: STARTUP_GATE, useValue: gate }],
  });
  return { shell, cloud: TestBed.inject(CloudAccountService) };
}

const account = { email: 'a@example.com', user_id: 'u1' };

/** Fake timers and a silent console for every test of the block. */
function quietWithFakeTimers(): void {
  beforeEach(() => {
    vi.useFakeTimers();
    for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
}

describe('CloudAccountService deep-link sign-in', () => {
  quietWithFakeTimers();

  it('ignores a callback when no browser sign-in was started here', async () => {
    const { shell, cloud } = setup();
    shell.answer('cloud_oauth_login', { status: 'ok', account });
    await cloud.handleOAuthCallback('forged-token', '');
    expect(shell.callsOf('cloud_oauth_login')).toEqual([]);
    expect(cloud.authenticated()).toBe(false);
  });

  it('adopts a callback while a browser sign-in started here is pending', async () => {
    const { shell, cloud } = setup();
    shell.answer('cloud_oauth_login', { status: 'ok', account });
    await cloud.loginWithGoogle();
    expect(shell.callsOf('cloud_oauth_start')).toEqual([{ provider: 'google' }]);
    expect(cloud.oauthPending()).toBe(true);

    await cloud.handleOAuthCallback('tok', 'ref');
    expect(shell.callsOf('cloud_oauth_login')).toEqual([{ access_token: 'tok', refresh_token: 'ref' }]);
    expect(cloud.authenticated()).toBe(true);
    expect(cloud.account()).toEqual(account);
    expect(cloud.oauthPending()).toBe(false);
    expect(cloud.oauthSuccess()).toBe(true);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(cloud.oauthSuccess()).toBe(false);
  });

  it.each([
    ['after the browser sign-in timed out', async (c: CloudAccountService) => vi.advanceTimersByTimeAsync(BROWSER_SIGN_IN_LIMIT_MS)],
    ['after the browser sign-in failed', async (c: CloudAccountService) => c.failOAuthLogin('Login timed out. Please try again.')],
    ['a second time after it was used', async (c: CloudAccountService) => {
      await c.handleOAuthCallback('first', '');
      c.authenticated.set(false); // even signed out again, the one sign-in is spent
    }],
  ])('ignores a callback %s', async (_name, step) => {
    const { shell, cloud } = setup();
    shell.answer('cloud_oauth_login', { status: 'ok', account });
    await cloud.loginWithGitHub();
    await step(cloud);
    const before = shell.callsOf('cloud_oauth_login').length;
    await cloud.handleOAuthCallback('late', '');
    expect(shell.callsOf('cloud_oauth_login').length).toBe(before);
  });

  it.each([
    ['an error in the answer', { error: 'Token rejected' }, 'Token rejected'],
    ['an answer without status', {}, LOGIN_FAILED_TEXT],
    ['a failed call', () => Promise.reject('boom'), LOGIN_FAILED_TEXT],
  ])('shows %s and stays signed out', async (_name, answer, error) => {
    const { shell, cloud } = setup();
    shell.answer('cloud_oauth_login', answer);
    await cloud.loginWithGoogle();
    await cloud.handleOAuthCallback('tok', '');
    expect(cloud.authenticated()).toBe(false);
    expect(cloud.error()).toBe(error);
    expect(cloud.loading()).toBe(false);
  });

  it('clears the pending sign-in when it cannot start', async () => {
    const { shell, cloud } = setup();
    shell.answer('cloud_oauth_start', () => Promise.reject('Could not bind OAuth callback server to any port in 17343-17352'));
    await cloud.loginWithGoogle();
    expect(cloud.oauthPending()).toBe(false);
    expect(cloud.error()).toBe(START_FAILED_TEXT);
  });
});

describe('CloudAccountService.checkAuth', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('signs in from a persisted session', async () => {
    const { shell, cloud } = setup();
    shell.answer('cloud_account_status', { authenticated: true, account });
    cloud.checkAuth();
    await flush();
    expect([cloud.loading(), cloud.authenticated(), cloud.account()]).toEqual([false, true, account]);
  });

  it('retries while the back end is still starting, and gives up after 10 retries', async () => {
    const { shell, cloud } = setup();
    shell.answer('cloud_account_status', () => Promise.reject('state not managed for field `state`'));
    cloud.checkAuth();
    for (let i = 0; i < 10; i++) {
      await flush();
      expect(cloud.loading()).toBe(true);
      await vi.advanceTimersByTimeAsync(1_000);
    }
    await flush();
    expect(shell.callsOf('cloud_account_status').length).toBe(11);
    expect([cloud.loading(), cloud.authenticated()]).toEqual([false, false]);
  });
});

describe('CloudAccountService e-mail sign-in, sign-out and refresh', () => {
  let navigated: string[];
  quietWithFakeTimers();
  const start = () => {
    const s = setup();
    navigated = [];
    vi.spyOn(TestBed.inject(Router), 'navigateByUrl').mockImplementation((url) => {
      navigated.push(String(url));
      return Promise.resolve(true);
    });
    return s;
  };

  type Outcome = { signedIn: boolean; error: string };
  const answers: [string, unknown, Outcome][] = [
    ['ok with an account', { status: 'ok', account }, { signedIn: true, error: '' }],
    ['a refusal', { error: 'Login failed: 401 Unauthorized' }, { signedIn: false, error: 'Login failed: 401 Unauthorized' }],
    ['ok with a null account', { status: 'ok', account: null }, { signedIn: false, error: UNEXPECTED_TEXT }],
    ['ok without an account', { status: 'ok' }, { signedIn: false, error: UNEXPECTED_TEXT }],
    ['no object at all', null, { signedIn: false, error: UNEXPECTED_TEXT }],
    ['a failed call', () => Promise.reject('error sending request'), { signedIn: false, error: 'error sending request' }],
  ];

  describe.each([
    ['login', 'cloud_login', (c: CloudAccountService) => c.login('a@example.com', ' pw '), { email: 'a@example.com', password: ' pw ' }],
    ['register', 'cloud_register', (c: CloudAccountService) => c.register('a@example.com', 'pw', ''), { email: 'a@example.com', password: 'pw', display_name: '' }],
  ])('%s', (_name, command, run, args) => {
    it.each(answers)('answered with %s', async (_case, answer, outcome) => {
      const { shell, cloud } = start();
      cloud.error.set('an older error');
      shell.answer(command, answer);
      await run(cloud);
      expect(shell.callsOf(command)).toEqual([args]);
      expect(cloud.authenticated()).toBe(outcome.signedIn);
      expect(cloud.account()).toEqual(outcome.signedIn ? account : null);
      expect(cloud.error()).toBe(outcome.error);
      expect(cloud.loading()).toBe(false);
      expect(navigated).toEqual(outcome.signedIn ? ['/'] : []);
    });
  });

  it('keeps loading while the answer is on its way', async () => {
    const { shell, cloud } = start();
    const later = deferred();
    shell.answer('cloud_login', () => later.promise);
    cloud.loading.set(false);
    const done = cloud.login('a@example.com', 'pw');
    await flush();
    expect(cloud.loading()).toBe(true);
    later.resolve({ status: 'ok', account });
    await done;
    expect(cloud.loading()).toBe(false);
  });

  it('logout signs out at once and goes to the sign-in page without waiting for the back end', async () => {
    const { shell, cloud } = start();
    shell.answer('cloud_logout', () => new Promise(() => undefined)); // never answers
    cloud.authenticated.set(true);
    cloud.account.set(account);
    cloud.logout();
    expect([cloud.authenticated(), cloud.account()]).toEqual([false, null]);
    expect(navigated).toEqual(['/login']);
    await flush();
    expect(shell.callsOf('cloud_logout')).toEqual([{}]);
  });

  it.each([
    ['signed out', { authenticated: false }],
    ['failing', () => Promise.reject('state not managed')],
  ])('refreshAccount changes nothing when the back end reports %s', async (_name, answer) => {
    const { shell, cloud } = start();
    shell.answer('cloud_account_status', answer);
    cloud.authenticated.set(true);
    cloud.account.set(account);
    await cloud.refreshAccount();
    expect([cloud.authenticated(), cloud.account()]).toEqual([true, account]);
  });

  it('refreshAccount takes the newer account, or none when the answer has none', async () => {
    const { shell, cloud } = start();
    const newer = { ...account, is_developer: true };
    shell.answer('cloud_account_status', { authenticated: true, account: newer });
    await cloud.refreshAccount();
    expect(cloud.account()).toEqual(newer);
    shell.answer('cloud_account_status', { authenticated: true });
    await cloud.refreshAccount();
    expect(cloud.account()).toBeNull();
  });

  it('a deep link and the browser event arriving together sign in once', async () => {
    const { shell, cloud } = start();
    const link = deferred();
    shell.answer('cloud_oauth_login', () => link.promise);
    await cloud.loginWithGoogle();
    const viaLink = cloud.handleOAuthCallback('tok', 'ref');
    await flush();
    cloud.completeOAuthLogin(account); // the browser event overtakes the link's answer
    link.resolve({ status: 'ok', account: { email: 'other@example.com' } });
    await viaLink;
    await cloud.handleOAuthCallback('again', ''); // a second link is ignored
    await vi.advanceTimersByTimeAsync(1_500);
    expect(cloud.account()).toEqual(account);
    expect(shell.callsOf('cloud_oauth_login').length).toBe(1);
    expect(navigated).toEqual(['/']);
    expect(cloud.oauthSuccess()).toBe(false);
  });

  it('never writes the account e-mail to the console', async () => {
    const { shell, cloud } = start();
    const log = vi.spyOn(console, 'log');
    shell.answer('cloud_account_status', { authenticated: true, account });
    cloud.checkAuth();
    await flush();
    expect(cloud.authenticated()).toBe(true);
    expect(JSON.stringify(log.mock.calls)).not.toContain('a@example.com');
  });
});
