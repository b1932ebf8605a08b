import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';
import { FakeShell, flush } from '../../testing/fake-shell';
import { BridgeService } from '../core/bridge.service';
import { CloudAccountService } from '../core/cloud-account.service';
import { KELO_SHELL } from '../core/shell';
import { SidebarService } from '../core/sidebar.service';
import { STARTUP_GATE, StartupGate } from '../core/startup-gate';
import { nextHealth } from '../core/gateway-health.service';
import { Layout } from './layout';

@Component({ selector: 'app-probe-page', template: 'probe' })
class ProbePage {}

const table = [
  { path: 'setup', component: ProbePage },
  {
    path: '',
    component: Layout,
    children: [
      { path: '', component: ProbePage },
      { path: 'kelo-settings', component: ProbePage },
      { path: 'kelo-feedback', component: ProbePage },
    ],
  },
];

async function open(shell: FakeShell, url = '/') {
  const gate = new StartupGate(() => shell);
  TestBed.configureTestingModule({
    providers: [
      provideRouter(table),
      { provide: KELO_SHELL, useValue: () => shell },
      { provide: STARTUP_GATE, useValue: gate },
      { provide: CloudAccountService, useValue: { loading: signal(false), authenticated: signal(true) } },
    ],
  });
  const harness = await RouterTestingHarness.create(url);
  await flush();
  harness.detectChanges();
  return { harness, router: TestBed.inject(Router), el: harness.routeNativeElement as HTMLElement | null };
}

const root = () => document.body;

describe('main layout', () => {
  beforeEach(() => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    localStorage.setItem('kelo_onboarding_completed', 'true');
  });
  afterEach(() => {
    vi.restoreAllMocks();
    localStorage.clear();
  });

  it('sends a first run to the setup wizard', async () => {
    localStorage.removeItem('kelo_onboarding_completed');
    const shell = new FakeShell();
    const { router } = await open(shell);
    await new Promise((r) => setTimeout(r));
    await flush();
    expect(router.url).toBe('/setup');
    expect(shell.callsOf('token_usage')).toEqual([]);
  });

  it('warns on Settings until a provider key exists, checking again after navigation', async () => {
    let hasKey = false;
    const shell = new FakeShell().answer('get_llm_config', () => ({ provider_keys_status: { anthropic: { has_key: hasKey } } }));
    const { harness, router } = await open(shell);
    const dot = () => root().querySelector('[aria-label="Needs attention"]');
    expect(dot()).not.toBeNull();

    hasKey = true;
    await router.navigateByUrl('/kelo-settings'); // settings routes do not re-check
    await flush();
    harness.detectChanges();
    expect(shell.callsOf('get_llm_config').length).toBe(1);
    await router.navigateByUrl('/kelo-feedback');
    await flush();
    harness.detectChanges();
    expect(shell.callsOf('get_llm_config').length).toBe(2);
    expect(dot()).toBeNull();
  });

  it('lists recent pages from the start, reloads them when a task finishes and reruns one from the list', async () => {
    const shell = new FakeShell()
      .answer('is_backend_ready', true)
      .answer('get_task_history', [
        { id: '2', instruction: 'Check my email' },
        { id: '1', instruction: ' check my email ' },
      ]);
    const { harness, router } = await open(shell);
    const bridge = TestBed.inject(BridgeService);
    void bridge.connect();
    await flush();
    harness.detectChanges();
    expect(shell.callsOf('get_task_history')).toEqual([{ limit: 50 }]);
    expect(root().textContent).toContain('Pages');

    shell.emit('task_finished', { task_id: '2', state: 'COMPLETED' });
    await flush();
    harness.detectChanges();
    expect(shell.callsOf('get_task_history')).toEqual([{ limit: 50 }, { limit: 50 }]);
    const buttons = [...root().querySelectorAll('nav button')] as HTMLButtonElement[];
    expect(buttons.map((b) => b.textContent?.trim())).toEqual(['Check my email']);

    TestBed.inject(SidebarService).setMobileOpen(true);
    buttons[0].click();
    await harness.fixture.whenStable();
    expect(router.url).toBe('/?rerun=Check%20my%20email');
    let mobileOpen = true;
    TestBed.inject(SidebarService).isMobileOpen$.subscribe((v) => (mobileOpen = v));
    expect(mobileOpen).toBe(false);
  });

  it('on a narrow window the toggle opens the mobile sidebar and the backdrop closes it', async () => {
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(1000);
    const { harness } = await open(new FakeShell());
    const toggle = root().querySelector('header .menu-toggle') as HTMLButtonElement;
    toggle.click();
    harness.detectChanges();
    const backdrop = root().querySelector('.backdrop') as HTMLElement;
    expect(backdrop).not.toBeNull();
    backdrop.click();
    harness.detectChanges();
    expect(root().querySelector('.backdrop')).toBeNull();
  });

  it('on a wide window the toggle collapses the sidebar to icons', async () => {
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(1440);
    const { harness } = await open(new FakeShell());
    (root().querySelector('aside .menu-toggle') as HTMLButtonElement).click();
    harness.detectChanges();
    expect(root().querySelector('aside')!.classList.contains('sidebar-collapsed')).toBe(true);
    expect(root().querySelector('aside')!.textContent).not.toContain('Marketplace');
    expect(root().querySelector('.backdrop')).toBeNull();
  });

  it('shows the connection and session usage in the top bar', async () => {
    const shell = new FakeShell()
      .answer('is_backend_ready', true)
      .answer('token_usage', { session: { total_tokens: 1_500, cost_usd: 0.004, total_calls: 1, task_count: 1 } });
    const { harness } = await open(shell);
    expect(root().querySelector('.status-chip')!.textContent).toContain('Offline');
    const bridge = TestBed.inject(BridgeService);
    void bridge.connect();
    await flush();
    harness.detectChanges();
    expect(root().querySelector('.status-chip')!.textContent).toContain('Connected');
    expect(root().querySelector('.usage-chip')!.textContent!.trim()).toBe('1.5K | <$0.01');
  });

  it('the status follows the agent engine: restarting, failed, crashing, and "Connected" again', async () => {
    const shell = new FakeShell().answer('is_backend_ready', true);
    const { harness } = await open(shell);
    await TestBed.inject(BridgeService).connect();
    await flush();
    const chip = () => {
      harness.detectChanges();
      const el = root().querySelector('.status-chip') as HTMLElement;
      return { text: el.textContent!.trim(), health: el.dataset['health'], title: el.title };
    };
    expect(chip()).toMatchObject({ text: 'Connected', health: 'healthy' });
    shell.emit('openclaw_health', { restarting: true, status: 'dead' });
    expect(chip()).toMatchObject({ text: 'Agent restarting…', health: 'restarting' });
    shell.emit('openclaw_health', { error: 'restart_openclaw_internal returned false', status: 'restart_failed' });
    expect(chip()).toMatchObject({ text: 'Agent restart failed', health: 'restart_failed' });
    shell.emit('openclaw_health', { status: 'crash_loop' });
    expect(chip().text).toBe('Agent keeps crashing');
    expect(chip().title).toContain('stopped restarting it');
    shell.emit('openclaw_restart', { ok: true });
    expect(chip()).toMatchObject({ text: 'Connected', health: 'healthy' });
  });
});

describe('nextHealth', () => {
  it.each([
    ['healthy', 'openclaw_health', { restarting: true, status: 'dead' }, 'restarting'],
    ['restarting', 'openclaw_health', { status: 'recovered' }, 'healthy'],
    ['restarting', 'openclaw_health', { status: 'restart_failed' }, 'restart_failed'],
    ['restart_failed', 'openclaw_health', { status: 'crash_loop' }, 'crash_loop'],
    ['crash_loop', 'openclaw_restart', { ok: true }, 'healthy'],
    ['healthy', 'openclaw_restart', { ok: false }, 'restart_failed'],
    ['restarting', 'openclaw_restart', {}, 'restarting'],
    ['crash_loop', 'openclaw_health', { status: 'something new' }, 'crash_loop'],
    ['restarting', 'openclaw_health', null, 'restarting'],
  ] as const)('%s + %s %j -> %s', (current, event, payload, next) => {
    expect(nextHealth(current, event, payload)).toBe(next);
  });
});
