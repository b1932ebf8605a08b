import { TestBed } from '@angular/core/testing';
import { provideRouter } from '@angular/router';
import { FakeShell, flush } from '../testing/fake-shell';
import { App, connectionsDetail } from './app';
import { CloudAccountService } from './core/cloud-account.service';
import { KELO_SHELL } from './core/shell';
import { STARTUP_GATE, StartupGate } from './core/startup-gate';

function start(shell: FakeShell) {
  const gate = new StartupGate(() => shell);
  gate.arm();
  TestBed.configureTestingModule({
    imports: [App],
    providers: [provideRouter([]), { provide: KELO_SHELL, useValue: () => shell }, { provide: STARTUP_GATE, useValue: gate }],
  });
  const cloud = TestBed.inject(CloudAccountService);
  const checkAuth = vi.spyOn(cloud, 'checkAuth').mockImplementation(() => undefined);
  const callback = vi.spyOn(cloud, 'handleOAuthCallback').mockResolvedValue();
  const fixture = TestBed.createComponent(App);
  fixture.detectChanges();
  const app = fixture.componentInstance;
  const statuses = () => app.steps().map((s) => s.status);
  return { fixture, app, statuses, checkAuth, callback };
}

describe('start-up overlay', () => {
  let log: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    vi.useFakeTimers();
    log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    document.documentElement.classList.remove('dark');
  });

  it('stays on "Connecting to agent" while the back end is not ready', async () => {
    const shell = new FakeShell().answer('is_backend_ready', false);
    const { app, statuses, checkAuth, fixture } = start(shell);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(statuses()).toEqual(['done', 'active', 'pending', 'pending']);
    expect(app.isReady()).toBe(false);
    expect(checkAuth).not.toHaveBeenCalled();
    fixture.detectChanges();
    expect(fixture.nativeElement.textContent).toContain('Connecting to agent');
  });

  it('walks the steps once connected and names the ready connections', async () => {
    const shell = new FakeShell()
      .answer('is_backend_ready', true)
      .answer('connections_status', { connections: { gmail: true, plaid: false, github: true } });
    const { app, statuses, checkAuth, fixture } = start(shell);
    await flush();
    expect(statuses()).toEqual(['done', 'done', 'done', 'done']);
    expect(app.steps()[3].detail).toBe('Gmail, Github ready');
    expect(checkAuth).toHaveBeenCalledTimes(1);
    expect(app.isReady()).toBe(false);
    await vi.advanceTimersByTimeAsync(400);
    expect(app.isReady()).toBe(true);
    fixture.detectChanges();
    expect(fixture.nativeElement.querySelector('.startup-overlay')).toBeNull();
  });

  it('finishes 5 s after the check when connections_status does not answer', async () => {
    const shell = new FakeShell().answer('is_backend_ready', true).answer('connections_status', () => new Promise(() => undefined));
    const { app, statuses, checkAuth } = start(shell);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(statuses()[3]).toBe('active');
    expect(checkAuth).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(statuses()[3]).toBe('done');
    expect(app.steps()[3].detail).toBeUndefined();
    expect(checkAuth).toHaveBeenCalledTimes(1);
  });

  // A locked vault fails the check at once; the overlay then leaves as soon as for a good answer.
  it.each([
    ['a locked vault', () => Promise.reject('Vault is locked')],
    ['a failed read', () => Promise.reject('db locked')],
    ['an answer without connections', () => Promise.resolve({ status: 'ok' })],
  ])('finishes at once when connections_status answers with %s', async (_name, answer) => {
    const shell = new FakeShell().answer('is_backend_ready', true).answer('connections_status', answer);
    const { app, statuses, checkAuth, fixture } = start(shell);
    await flush();
    expect(statuses()).toEqual(['done', 'done', 'done', 'done']);
    expect(app.steps()[3].detail).toBeUndefined();
    expect(checkAuth).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(400);
    expect(app.isReady()).toBe(true);
    fixture.detectChanges();
    expect(fixture.nativeElement.querySelector('.startup-overlay')).toBeNull();
  });

  it.each([
    ['extracting_node', {}, 'active', 'Extracting Node.js runtime...', 0],
    ['installing', { progress: 40, message: 'Fetching' }, 'active', 'Fetching', 40],
    ['installing', {}, 'active', 'Installing agent engine...', 5],
    ['warming', { message: 'Warming up the agent engine…' }, 'active', 'Warming up the agent engine…', 0],
    ['warming', {}, 'active', 'Warming up the agent engine…', 0],
    ['error', {}, 'error', 'Installation failed', 0],
  ])('shows install progress %s %j', async (status, extra, stepStatus, detail, progress) => {
    const shell = new FakeShell().answer('is_backend_ready', false);
    const { app } = start(shell);
    await flush();
    shell.emit('sidecar_download_progress', { status, ...extra });
    expect(app.steps()[1]).toMatchObject({ status: stepStatus, detail });
    expect(app.downloadProgress()).toBe(progress);
  });

  it('leaves the install step to its own events once one has arrived', async () => {
    const shell = new FakeShell().answer('is_backend_ready', false).answer('connections_status', { connections: {} });
    const { statuses, app } = start(shell);
    await flush();
    shell.emit('sidecar_download_progress', { status: 'installing', progress: 60 });
    shell.answer('is_backend_ready', true);
    await vi.advanceTimersByTimeAsync(500);
    expect(statuses()).toEqual(['done', 'active', 'done', 'done']);
    shell.emit('sidecar_download_progress', { status: 'complete' });
    expect(app.steps()[1]).toMatchObject({ status: 'done', detail: undefined });
    expect(app.downloadProgress()).toBe(0);
  });

  it('tells a page that loaded while the engine warms, unless an install event told it since', async () => {
    const warming = { ready: false, failed: null, vault_unlock_failed: false, warming: true };
    const late = new FakeShell().answer('is_backend_ready', false).answer('startup_status', warming);
    const { app, fixture } = start(late);
    await flush();
    expect(app.steps()[1]).toMatchObject({ status: 'active', detail: 'Warming up the agent engine…' });
    fixture.detectChanges();
    expect(fixture.nativeElement.textContent).toContain('Warming up the agent engine…');
    late.emit('sidecar_download_progress', { status: 'complete' });
    expect(app.steps()[1]).toMatchObject({ status: 'done', detail: undefined });

    TestBed.resetTestingModule();
    let answer: (v: unknown) => void = () => undefined;
    const slow = new FakeShell().answer('is_backend_ready', false).answer('startup_status', () => new Promise((r) => (answer = r)));
    const second = start(slow);
    await flush();
    slow.emit('sidecar_download_progress', { status: 'complete' });
    answer(warming);
    await flush();
    expect(second.app.steps()[1]).toMatchObject({ status: 'done', detail: undefined });
  });

  it('hands an auth/callback deep link to the account service and logs only its action', async () => {
    const shell = new FakeShell().answer('is_backend_ready', true).answer('connections_status', { connections: {} });
    const { callback } = start(shell);
    await flush();
    shell.emit('kelo_protocol', { action: 'auth/callback', params: { access_token: 'secret-a', refresh_token: 'secret-r' } });
    shell.emit('kelo_protocol', { action: 'auth/callback', params: {} });
    shell.emit('kelo_protocol', { action: 'checkout/success', params: { access_token: 'x' } });
    expect(callback.mock.calls).toEqual([['secret-a', 'secret-r']]);
    const logged = JSON.stringify(log.mock.calls);
    expect(logged).toContain('auth/callback');
    expect(logged).not.toContain('secret');
  });

  it.each([
    ['process', 1, 'The agent engine did not start.'],
    ['connection', 2, 'Kelo could not connect to the agent engine.'],
    ['storage', 2, 'Kelo could not open its saved data.'],
    ['elsewhere', 2, 'Start-up stopped before Kelo was ready.'],
  ])('a %s failure replaces the spinner with a cross, the phase in words, the reason and a retry', async (phase, failed, headline) => {
    const shell = new FakeShell().answer('is_backend_ready', false).answer('startup_status', { ready: false, failed: null }).answer('get_log_dir', '/home/u/.local/share/kelo/logs');
    const { app, fixture } = start(shell);
    await flush();
    shell.emit('startup_failed', { phase, reason: 'OpenClaw gateway exited with status 1:\nError: port in use' });
    await flush();
    fixture.detectChanges();
    const statuses = app.steps().map((s) => s.status);
    expect(statuses[failed]).toBe('error');
    expect(statuses.slice(0, failed).every((s) => s === 'done')).toBe(true);
    expect(statuses.slice(failed + 1).every((s) => s === 'pending')).toBe(true);
    const el = fixture.nativeElement as HTMLElement;
    expect(el.querySelector('.startup-spinner')).toBeNull();
    expect(el.querySelector('.startup-phase')!.textContent).toBe(headline);
    expect(el.querySelector('.startup-reason')!.textContent).toBe('OpenClaw gateway exited with status 1:\nError: port in use');
    expect(el.querySelector('.startup-retry')!.textContent!.trim()).toBe('Try again');
    expect(el.querySelector('.startup-logs')!.textContent).toContain('/home/u/.local/share/kelo/logs');
    // Nothing waits for ever behind it: no "taking long" note follows.
    await vi.advanceTimersByTimeAsync(600_000);
    fixture.detectChanges();
    expect(el.querySelector('.startup-slow')).toBeNull();
  });

  it('reads a failure announced before the page listened from startup_status, once', async () => {
    const shell = new FakeShell()
      .answer('is_backend_ready', false)
      .answer('startup_status', { ready: false, failed: { phase: 'connection', reason: 'node connect: refused' }, vault_unlock_failed: false });
    const { app, fixture } = start(shell);
    await flush();
    expect(app.failure()).toEqual({ phase: 'connection', reason: 'node connect: refused' });
    shell.emit('startup_failed', { phase: 'process', reason: 'late' });
    expect(app.failure()?.reason).toBe('node connect: refused');
    // The question is asked only once every event is subscribed.
    expect(shell.listenerCount('startup_failed')).toBe(1);
    fixture.detectChanges();
    expect((fixture.nativeElement as HTMLElement).querySelector('.startup-reason')!.textContent).toBe('node connect: refused');
  });

  it('Try again relaunches Kelo; a refused relaunch says why and can be tried again', async () => {
    let refuse = true;
    const shell = new FakeShell()
      .answer('is_backend_ready', false)
      .answer('startup_status', { ready: false, failed: { phase: 'process', reason: 'gone' } })
      .answer('relaunch_app', () => (refuse ? Promise.reject('Could not relaunch Kelo: cannot start a process') : { relaunching: true }));
    const { fixture } = start(shell);
    await flush();
    fixture.detectChanges();
    const el = fixture.nativeElement as HTMLElement;
    const retry = () => el.querySelector('.startup-retry') as HTMLButtonElement;
    retry().click();
    retry().click(); // a second click while the first is under way asks nothing more
    await flush();
    fixture.detectChanges();
    expect(shell.callsOf('relaunch_app')).toEqual([{}]);
    expect(el.querySelector('.startup-retry-error')!.textContent).toBe('Could not relaunch Kelo: cannot start a process');
    refuse = false;
    retry().click();
    await flush();
    fixture.detectChanges();
    expect(shell.callsOf('relaunch_app').length).toBe(2);
    expect(retry().disabled).toBe(true); // the window is about to close
  });

  it('says start-up takes long after four minutes without news, and a failure then replaces the note', async () => {
    const shell = new FakeShell().answer('is_backend_ready', false).answer('startup_status', { ready: false, failed: null }).answer('get_log_dir', '/logs');
    const { app, fixture } = start(shell);
    await vi.advanceTimersByTimeAsync(239_000);
    expect(app.slow()).toBe(false);
    await vi.advanceTimersByTimeAsync(1_000);
    fixture.detectChanges();
    const el = fixture.nativeElement as HTMLElement;
    expect(el.querySelector('.startup-slow')!.textContent).toContain('Start-up is taking longer than usual.');
    expect(el.querySelector('.startup-logs')!.textContent).toContain('/logs');
    expect(el.querySelector('.startup-retry')).not.toBeNull();
    shell.emit('startup_failed', { phase: 'process', reason: 'not ready' });
    fixture.detectChanges();
    expect(el.querySelector('.startup-slow')).toBeNull();
    expect(el.querySelector('.startup-failure')).not.toBeNull();
  });

  it('a start-up that ends in time shows no note', async () => {
    const shell = new FakeShell().answer('is_backend_ready', true).answer('connections_status', { connections: {} }).answer('startup_status', { ready: true, failed: null });
    const { app } = start(shell);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(app.slow()).toBe(false);
    expect(app.failure()).toBeNull();
    expect(app.isReady()).toBe(true);
  });

  it.each([
    [{ gmail: true }, 'Gmail ready'],
    [{ a: true, b: 'true', c: false }, 'A ready'],
    [{}, undefined],
  ])('connectionsDetail(%j) is %s', (connections, detail) => {
    expect(connectionsDetail(connections)).toBe(detail);
  });
});
