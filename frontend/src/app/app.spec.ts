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

  it('finishes 5 s after the check when connections_status fails', async () => {
    const shell = new FakeShell().answer('is_backend_ready', true).answer('connections_status', () => Promise.reject('db locked'));
    const { app, statuses, checkAuth } = start(shell);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(statuses()[3]).toBe('active');
    expect(checkAuth).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(statuses()[3]).toBe('done');
    expect(app.steps()[3].detail).toBeUndefined();
    expect(checkAuth).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['extracting_node', {}, 'active', 'Extracting Node.js runtime...', 0],
    ['installing', { progress: 40, message: 'Fetching' }, 'active', 'Fetching', 40],
    ['installing', {}, 'active', 'Installing agent engine...', 5],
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
    [{ gmail: true }, 'Gmail ready'],
    [{ a: true, b: 'true', c: false }, 'A ready'],
    [{}, undefined],
  ])('connectionsDetail(%j) is %s', (connections, detail) => {
    expect(connectionsDetail(connections)).toBe(detail);
  });
});
