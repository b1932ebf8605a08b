import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { routes } from '../app.routes';
import { CloudAccountService } from '../core/cloud-account.service';
import { GUARD_LIMIT_MS, signInGuard } from './sign-in.guard';
import { RecentPage, SIDEBAR_ENTRIES, activeEntryPath, anyProviderHasKey, recentPagesFrom } from './sidebar-logic';

/** Only what the guard reads of the cloud account service. */
class FakeCloud {
  readonly loading = signal(false);
  readonly authenticated = signal(true);
}

@Component({ selector: 'app-probe-page', template: '' })
class ProbePage {}

function routerWith(cloud: FakeCloud, table = routes): Router {
  TestBed.configureTestingModule({
    providers: [provideRouter(table), { provide: CloudAccountService, useValue: cloud }],
  });
  return TestBed.inject(Router);
}

describe('route table', () => {
  beforeEach(() => localStorage.setItem('kelo_onboarding_completed', 'true'));
  afterEach(() => localStorage.clear());

  it.each([
    ['/kelo-settings/general', '/kelo-settings/appearance'],
    ['/kelo-developer', '/kelo-marketplace/earnings'],
    ['/kelo-account', '/kelo-settings/account'],
    ['/kelo-analytics', '/kelo-settings/analytics'],
    ['/kelo-history', '/kelo-tasks/history'],
    ['/kelo-schedules', '/kelo-tasks/jobs'], // chains through kelo-tasks/scheduled
    ['/schedules', '/kelo-tasks/jobs'],
    ['/kelo-tasks', '/kelo-tasks/history'],
    ['/kelo-tasks/queue', '/kelo-tasks/jobs'],
    ['/kelo-tasks/jobs/42', '/kelo-tasks/jobs/42'],
    ['/kelo-settings/general/extra', '/kelo-settings/general/extra'], // exact redirects only
  ])('%s ends at %s', async (from, to) => {
    const router = routerWith(new FakeCloud());
    await router.navigateByUrl(from);
    expect(router.url).toBe(to);
  });

  it.each([
    ['/', 'Kelo'],
    ['/kelo-chat', 'Kelo Agent | Kelo App'],
    ['/kelo-settings/general', 'Appearance | Kelo App'],
    ['/kelo-marketplace/sell', 'Sell a Skill | Kelo App'],
    ['/kelo-tasks/jobs/7', 'Job Detail | Kelo App'],
    ['/login', 'Sign In | Kelo App'],
    ['/no/such/page', 'Not Found | Kelo App'],
  ])('%s has the title %j', async (url, title) => {
    const router = routerWith(new FakeCloud());
    await router.navigateByUrl(url);
    await TestBed.inject(Router).navigated;
    expect(document.title).toBe(title);
  });

  it.each([
    ['/kelo-settings/security', 'security'],
    ['/kelo-marketplace/purchases', 'my-purchases'],
    ['/kelo-settings/relay', 'relay'],
  ])('%s hands the section %j to its page', async (url, section) => {
    const router = routerWith(new FakeCloud());
    await router.navigateByUrl(url);
    let route = router.routerState.snapshot.root;
    while (route.firstChild) route = route.firstChild;
    expect(route.data['section']).toBe(section);
  });
});

describe('signInGuard', () => {
  const table = [
    { path: 'login', component: ProbePage },
    { path: 'setup', component: ProbePage },
    { path: '', canActivate: [signInGuard], children: [{ path: '', component: ProbePage }, { path: 'inside', component: ProbePage }] },
  ];

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ['signed in', false, true, '/'],
    ['signed out', false, false, '/login'],
  ])('when not loading and %s it ends at %s', async (_name, loading, authenticated, url) => {
    const cloud = new FakeCloud();
    cloud.loading.set(loading);
    cloud.authenticated.set(authenticated);
    const router = routerWith(cloud, table);
    await router.navigateByUrl('/');
    expect(router.url).toBe(url);
  });

  it.each([
    ['signed in', true, '/'],
    ['signed out', false, '/login'],
  ])('waits while the account check runs, then decides (%s)', async (_name, authenticated, url) => {
    const cloud = new FakeCloud();
    cloud.loading.set(true);
    const router = routerWith(cloud, table);
    const done = router.navigateByUrl('/');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(router.navigated).toBe(false);
    cloud.authenticated.set(authenticated);
    cloud.loading.set(false);
    await vi.advanceTimersByTimeAsync(50);
    await done;
    expect(router.url).toBe(url);
  });

  it('sends the user to sign in when the check is still running after 18 s', async () => {
    const cloud = new FakeCloud();
    cloud.loading.set(true);
    const router = routerWith(cloud, table);
    const done = router.navigateByUrl('/');
    await vi.advanceTimersByTimeAsync(GUARD_LIMIT_MS - 50);
    expect(router.navigated).toBe(false);
    await vi.advanceTimersByTimeAsync(50);
    await done;
    expect(router.url).toBe('/login');
  });

  it('does not run again when moving between pages inside the layout', async () => {
    const cloud = new FakeCloud();
    const router = routerWith(cloud, table);
    await router.navigateByUrl('/');
    cloud.authenticated.set(false);
    await router.navigateByUrl('/inside');
    expect(router.url).toBe('/inside');
    await router.navigateByUrl('/setup');
    await router.navigateByUrl('/inside'); // entering from outside runs it again
    expect(router.url).toBe('/login');
  });
});

describe('sidebar', () => {
  it.each([
    ['/', '/'],
    ['/kelo-chat', '/'],
    ['/kelo-skills', '/'],
    ['/?rerun=hello', '/'],
    ['/kelo-settings', '/kelo-settings'],
    ['/kelo-settings/security', '/kelo-settings'],
    ['/kelo-settings/analytics', '/kelo-settings/analytics'],
    ['/kelo-settings/analytics?range=7d', '/kelo-settings/analytics'],
    ['/kelo-marketplace/earnings', '/kelo-marketplace'],
    ['/kelo-tasks/jobs/3', '/kelo-tasks'],
    ['/kelo-connections', '/kelo-connections'],
    ['/kelo-connections/x', undefined],
    ['/kelo-feedback', '/kelo-feedback'],
    ['/kelo-webhooks', undefined],
  ])('on %s the active entry is %s', (url, entry) => {
    expect(activeEntryPath(url)).toBe(entry);
  });

  it('lists the eight entries in order', () => {
    expect(SIDEBAR_ENTRIES.map((e) => e.name)).toEqual([
      'Ask Kelo',
      'Templates',
      'Marketplace',
      'Connections',
      'Activity',
      'Analytics',
      'Bugs & Features',
      'Settings',
    ]);
  });

  const long = 'x'.repeat(41);
  it.each<[string, unknown, Partial<RecentPage>[]]>([
    [
      'instructions differing in case and spaces give one page, the newest',
      [
        { id: 'b', instruction: '  Check My Email ' },
        { id: 'a', instruction: 'check my email' },
      ],
      [{ id: 'b', instruction: '  Check My Email ', title: 'Check My Email' }],
    ],
    [
      'recurring scheduled runs are skipped',
      [
        { id: 'c', instruction: '  This is a recurring scheduled task: backup' },
        { id: 'd', instruction: 'Plan a trip' },
      ],
      [{ id: 'd', title: 'Plan a trip' }],
    ],
    ['a title of 41 characters is cut to 40 and an ellipsis', [{ id: 'e', instruction: long }], [{ title: 'x'.repeat(40) + '…' }]],
    ['the first non-empty line is the title', [{ id: 'f', instruction: '\n  \n  First line  \nsecond' }], [{ title: 'First line' }]],
    ['entries without an instruction are skipped', [{ id: 'g' }, null, { id: 'h', instruction: 'ok' }], [{ id: 'h' }]],
  ])('recent pages: %s', (_name, history, expected) => {
    const pages = recentPagesFrom(history);
    expect(pages.length).toBe(expected.length);
    pages.forEach((p, i) => expect(p).toMatchObject(expected[i]));
  });

  it('keeps at most 8 recent pages', () => {
    const history = Array.from({ length: 20 }, (_, i) => ({ id: String(i), instruction: `task ${i}` }));
    expect(recentPagesFrom(history).map((p) => p.id)).toEqual(['0', '1', '2', '3', '4', '5', '6', '7']);
  });

  it.each([
    [{ provider_keys_status: { anthropic: { has_key: false }, openai: { has_key: true } } }, true],
    [{ provider_keys_status: { anthropic: { has_key: false } } }, false],
    [{ provider_keys_status: { anthropic: { has_key: 'true' } } }, false],
    [{ provider_keys_status: {} }, false],
    [{}, false],
  ])('a provider key is present in %j: %s', (config, present) => {
    expect(anyProviderHasKey(config)).toBe(present);
  });
});
