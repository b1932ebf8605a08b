import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { readFileSync } from 'node:fs';
import { FakeShell, deferred, flush } from '../../../testing/fake-shell';
import { BridgeService } from '../../core/bridge.service';
import { DEFAULT_OUTSIDE_SERVICES, OUTSIDE_SERVICES, OutsideServices, readOutsideServices } from '../../core/outside-services';
import { openPage } from '../testing/page-harness';
import { ConnectionsPage } from './connections';
import {
  IntegrationEntry,
  bankCardFor,
  brandLogo,
  connectPlan,
  filterEntries,
  injectBrowserRelayEntry,
  injectSnapTradeBrokerEntries,
  injectTellerBankEntries,
  logoFailureMarks,
  mapProviderToEntry,
  parseToolArgs,
  toolTestError,
} from './connections-logic';
import { DEFAULT_LOGO, RELAY_LOGO } from './connections.data';
import { fileNameOf } from './setup-steps';

const SVC: OutsideServices = { ...DEFAULT_OUTSIDE_SERVICES, cloudApiBase: 'http://127.0.0.1:9', logoOrigin: 'http://logo.test', logoClientId: 'id', iconOrigin: 'http://icon.test' };

const provider = (over: Record<string, unknown> = {}) => ({
  providerId: 'acme',
  displayName: 'Acme',
  description: 'Acme tools',
  category: 'productivity',
  iconSlug: 'acme',
  authType: 'oauth2',
  hasCredentials: true,
  mcpUrl: '',
  tier: 1,
  logoUrl: '',
  isConnected: false,
  ...over,
});

const entry = (over: Partial<IntegrationEntry>): IntegrationEntry => ({ ...mapProviderToEntry(provider()), ...over });

describe('provider records as cards', () => {
  it.each([
    ['oauth2 with client credentials: no fields', { authType: 'oauth2', hasCredentials: true }, []],
    ['key auth: the upper-case id and _API_KEY', { providerId: 'google-workspace', authType: 'api_key' }, ['GOOGLE_WORKSPACE_API_KEY']],
    ['bot token counts as a key', { providerId: 'slack', authType: 'bot_token' }, ['SLACK_API_KEY']],
    ['a remote server without credentials: no fields', { authType: 'none', mcpUrl: 'https://mcp.test' }, []],
    ['oauth2 without credentials or URL: a _TOKEN', { providerId: 'my-app', authType: 'oauth2', hasCredentials: false }, ['MY_APP_TOKEN']],
  ])('%s', (_name, over, keys) => {
    const e = mapProviderToEntry(provider(over));
    expect(e.envVars.map((f) => f.key)).toEqual(keys);
  });

  it('reads OAuth, official tier, label and bullets', () => {
    const e = mapProviderToEntry(provider({ providerId: 'github', category: 'development', tier: 3 }));
    expect(e).toMatchObject({ oauthProvider: 'github', isOfficial: false, categoryLabel: 'Development' });
    expect(e.useCases?.[0]).toBe('Create and review pull requests');
    expect(mapProviderToEntry(provider({ category: 'weird' })).categoryLabel).toBe('weird');
  });

  it('an empty catalogue gets the relay, SnapTrade, 16 brokers and 18 banks; "snaptrade" present means no brokers', () => {
    const list = injectTellerBankEntries(injectSnapTradeBrokerEntries(injectBrowserRelayEntry([])), new Map());
    expect(list.length).toBe(1 + 1 + 16 + 18);
    expect(list[0].id).toBe('browser-relay');
    const withGateway = injectSnapTradeBrokerEntries([mapProviderToEntry(provider({ providerId: 'snaptrade' }))]);
    expect(withGateway.map((e) => e.id)).toEqual(['snaptrade']);
    expect(injectBrowserRelayEntry([entry({ id: 'browser-use' })]).map((e) => e.id)).toEqual(['browser-relay']);
  });

  it.each([
    ['Citizens Bank', 'teller-citizens'],
    ['CITIBANK N.A.', 'teller-citi'],
    ['Bank of America', 'teller-bofa'],
    ['Ally Financial', 'teller-ally'],
    ['Some Credit Union', null],
  ])('institution %j marks %s', (name, id) => expect(bankCardFor(name)).toBe(id));

  it('puts connected cards first in both orders; outside the popularity list by name', () => {
    const list = [entry({ id: 'zeta', name: 'Zeta' }), entry({ id: 'github', name: 'GitHub' }), entry({ id: 'alpha', name: 'Alpha' }), entry({ id: 'yak', name: 'Yak', connected: true })];
    expect(filterEntries(list, 'all', '', 'popular').map((e) => e.id)).toEqual(['yak', 'github', 'alpha', 'zeta']);
    expect(filterEntries(list, 'all', '', 'alpha').map((e) => e.id)).toEqual(['yak', 'alpha', 'github', 'zeta']);
  });

  it('finds every bank card by its tags', () => {
    const list = injectTellerBankEntries([], new Map());
    expect(filterEntries(list, 'all', ' BANK ', 'alpha').length).toBe(18);
  });
});

describe('logo chain', () => {
  it('goes hint → logo service → icon service → default, never trying a source twice', () => {
    const e = entry({ id: 'github', logoHint: 'images/gh.png', icon: 'github' });
    const tried: string[] = [];
    let failed = new Set<string>();
    for (let i = 0; i < 6; i++) {
      const src = brandLogo(e, failed, SVC);
      tried.push(src);
      if (src === DEFAULT_LOGO) break;
      failed = new Set([...failed, ...logoFailureMarks(e, `http://app.test/${src}`.replace('http://app.test/http', 'http'), SVC)]);
    }
    expect(tried).toEqual(['images/gh.png', 'http://logo.test/domain/github.com?c=id', 'http://icon.test/github', DEFAULT_LOGO]);
  });

  // The provider list's logo address is the icon service's own address for the slug.
  it.each([
    ['with a logo domain', 'github', ['http://icon.test/github', 'http://logo.test/domain/github.com?c=id', DEFAULT_LOGO]],
    ['without one', 'nodomain', ['http://icon.test/nodomain', DEFAULT_LOGO]],
  ])('reaches the default image when the hint is the icon service address, %s', (_, id, expected) => {
    const e = entry({ id, logoHint: `http://icon.test/${id}`, icon: id });
    const tried: string[] = [];
    let failed = new Set<string>();
    for (let i = 0; i < 6; i++) {
      const src = brandLogo(e, failed, SVC);
      tried.push(src);
      if (src === DEFAULT_LOGO) break;
      failed = new Set([...failed, ...logoFailureMarks(e, src, SVC, failed)]);
    }
    expect(tried).toEqual(expected);
  });

  // The last link of every chain is the page's own image: it has to ship with the front-end.
  it.each([DEFAULT_LOGO, RELAY_LOGO])('ships %s as a PNG', (file) => {
    const bytes = readFileSync(`public/${file}`);
    expect([...bytes.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  });

  it('skips what an entry does not have', () => {
    const e = entry({ id: 'nodomain', logoHint: 'x.png', icon: '' });
    expect(logoFailureMarks(e, 'http://app.test/x.png', SVC)).toEqual(['nodomain:hint', 'nodomain:all']);
    expect(brandLogo(entry({ id: 'nodomain', icon: 'foo' }), new Set(), SVC)).toBe('http://icon.test/foo');
  });
});

describe('connect plan and tool arguments', () => {
  const field = { key: 'K', label: 'K', placeholder: '', type: 'password', required: true };
  it('never stores a made-up key; a typed key for a remote server is saved', () => {
    expect(connectPlan(entry({ id: 'r', url: 'https://mcp.test', envVars: [field] }), { K: '  ' })).toEqual({});
    expect(connectPlan(entry({ id: 'r', url: 'https://mcp.test', envVars: [field] }), { K: ' k1 ' })).toEqual({ saveKey: { name: 'r', api_key: 'k1' } });
  });

  it('splits an install command and keeps only filled values', () => {
    const plan = connectPlan(entry({ id: 'loc', installCommand: ' npx  -y   srv ', envVars: [field, { ...field, key: 'OPT', required: false }] }), { K: 'v', OPT: '' });
    expect(plan.addLocal).toEqual({ name: 'loc', command: 'npx', args: ['-y', 'srv'], env: { K: 'v' } });
    expect(plan.commandLine).toBe('npx -y srv');
  });

  it.each([
    ['', {}],
    ['  ', {}],
    ['{"a":1}', { a: 1 }],
  ])('arguments %j parse', (text, value) => expect(parseToolArgs(text)).toEqual({ ok: true, value }));
  it('"[1" does not parse', () => expect(parseToolArgs('[1').ok).toBe(false));
  it.each([
    ["Tool 'notion.write' requires user consent. Route through the dispatch loop, not the MCP gateway.", /^notion\.write asks for your approval each time it runs, so it cannot be tried from here\./],
    ['Sentinel blocked notion.write: too many calls', /^Sentinel blocked notion\.write: too many calls$/],
    ['Tool not found', /^Tool not found$/],
  ])('the tool test error %j reads %s', (text, shown) => {
    expect(toolTestError(text)).toMatch(shown);
    expect(toolTestError(text)).not.toContain('dispatch loop');
  });
});

describe('outside services', () => {
  it('takes published texts over the defaults; the webhook root follows the cloud', () => {
    const s = readOutsideServices({ cloud_api_base: 'http://127.0.0.1:5/', icon_origin: 42 });
    expect(s.cloudApiBase).toBe('http://127.0.0.1:5');
    expect(s.iconOrigin).toBe(DEFAULT_OUTSIDE_SERVICES.iconOrigin);
    expect(s.webhookRoot).toBe('http://127.0.0.1:5/webhooks');
  });
  it('a backslash path gives its file name', () => expect(fileNameOf('C:\\Users\\me\\teller.zip')).toBe('teller.zip'));
});

// ---- the page against the fake shell ----

function catalogueShell(providers: unknown[] = []): FakeShell {
  return new FakeShell()
    .answer('mcp_list_providers', providers)
    .answer('mcp_list', { servers: [] })
    .answer('connections_status', { connections: {} })
    .answer('openclaw_browser_relay_status', { connected: false })
    .answer('mcp_list_registry', { entries: [], total: 0 })
    .answer('teller_has_credentials', { configured: false });
}

async function mount(shell: FakeShell) {
  TestBed.configureTestingModule({ providers: [{ provide: OUTSIDE_SERVICES, useValue: SVC }] });
  const page = await openPage('/kelo-connections', [{ path: 'kelo-connections', component: ConnectionsPage }], shell);
  const comp = () => page.harness.routeDebugElement!.componentInstance as ConnectionsPage;
  return { ...page, comp };
}

type FetchReply = { status: number; body?: unknown } | 'hang';

function fakeFetch(replies: FetchReply[]) {
  const urls: string[] = [];
  const fn = vi.fn((url: string, init?: RequestInit) => {
    urls.push(url);
    const r = replies.shift() ?? { status: 404 };
    if (r === 'hang') {
      return new Promise<Response>((_res, rej) => init?.signal?.addEventListener('abort', () => rej(new Error('aborted'))));
    }
    return Promise.resolve({ ok: r.status >= 200 && r.status < 300, status: r.status, json: () => Promise.resolve(r.body) } as Response);
  });
  vi.stubGlobal('fetch', fn);
  return { fn, urls };
}

@Component({ selector: 'app-elsewhere', template: 'elsewhere' })
class Elsewhere {}

describe('connections page', () => {
  beforeEach(() => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('shows 36 cards for an empty catalogue and none when it is refused', async () => {
    const { el } = await mount(catalogueShell());
    expect(el().querySelectorAll('.card').length).toBe(36);
    TestBed.resetTestingModule();
    const refused = catalogueShell();
    refused.answer('mcp_list_providers', () => {
      throw 'vault locked';
    });
    const page = await mount(refused);
    expect(page.el().querySelectorAll('.card').length).toBe(0);
    expect(page.el().querySelector('.empty')!.textContent).toContain('No integrations match your search.');
  });

  it("names what of the user's own provider list could not be read, and nothing when all of it was", async () => {
    const problem = 'The provider "mine" (entry 2) in /home/u/.kelo/mcp_providers.json cannot be read (missing field `displayName`); it was left out';
    const { el } = await mount(catalogueShell().answer('mcp_registry_problems', { file: '/home/u/.kelo/mcp_providers.json', problems: [problem] }));
    expect([...el().querySelectorAll('.registry-problem')].map((li) => li.textContent)).toEqual([problem]);
    TestBed.resetTestingModule();
    const clean = await mount(catalogueShell().answer('mcp_registry_problems', { file: '/x', problems: [] }));
    expect(clean.el().querySelector('.registry-problems')).toBeNull();
  });

  it('the chosen category row, and only it, is marked active as every side panel marks it', async () => {
    const { comp, el, render } = await mount(catalogueShell());
    const rows = () => [...el().querySelectorAll('aside .category-row')] as HTMLElement[];
    const active = () => rows().filter((r) => r.classList.contains('menu-item-active')).map((r) => r.querySelector('span')!.textContent!.trim());
    expect(active()).toEqual(['All']);
    comp().onCategoryChange('banking');
    await render();
    expect(active()).toEqual(['Banking']);
    expect(rows().filter((r) => r.getAttribute('aria-current') === 'true').length).toBe(1);
  });

  it('the header\'s count follows the search and the category', async () => {
    const { comp, el, render, type } = await mount(catalogueShell());
    const count = () => el().querySelector('.total-count')!.textContent!.trim();
    expect(count()).toBe('36 servers');
    await type('.search', 'chase');
    expect(count()).toBe(`${comp().filteredMcps().length} of 36 servers`);
    expect(comp().filteredMcps().length).toBeGreaterThan(0);
    expect(comp().filteredMcps().length).toBeLessThan(36);
    await type('.search', '');
    comp().onCategoryChange('banking');
    await render();
    expect(count()).toBe('18 of 36 servers');
  });

  it('marks statuses from the servers, the connections, the relay and the bank enrollments', async () => {
    const shell = catalogueShell([provider({ providerId: 'gmail', displayName: 'Gmail' }), provider({ providerId: 'notion', displayName: 'Notion' })])
      .answer('mcp_list', { servers: [{ name: 'notion', connected: false }] })
      .answer('connections_status', { connections: { gmail: true, snaptrade: true } })
      .answer('openclaw_browser_relay_status', { connected: true })
      .answer('teller_has_credentials', { configured: true })
      .answer('teller_list_enrollments', { enrollments: [{ enrollment_id: 'en1', institution_name: 'Citizens Bank' }] });
    const { comp, el } = await mount(shell);
    const byId = (id: string) => comp().officialMcps().find((e) => e.id === id)!;
    expect(byId('gmail').connected).toBe(true);
    expect(byId('notion')).toMatchObject({ connected: false, configured: true });
    expect(byId('browser-relay').connected).toBe(true);
    expect(byId('snaptrade-kraken').connected).toBe(true);
    expect(byId('teller-citizens').connected).toBe(true);
    expect(byId('teller-citi').connected).toBe(false);
    const first = el().querySelector('.card') as HTMLElement;
    expect(first.querySelector('.status-connected')).not.toBeNull();
    expect(el().querySelector('[data-id="notion"] .badge-offline')).not.toBeNull();
  });

  it('the relay card follows the extension at the 5 s check', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
    let relay = false;
    const shell = catalogueShell().answer('openclaw_browser_relay_status', () => ({ connected: relay }));
    const { comp, render } = await mount(shell);
    expect(comp().officialMcps()[0].connected).toBe(false);
    relay = true;
    vi.advanceTimersByTime(5_000);
    await render();
    expect(comp().officialMcps()[0].connected).toBe(true);
  });

  it('community: "a" filters locally, "ab" asks the registry', async () => {
    const shell = catalogueShell().answer('mcp_list_registry', (a: Record<string, unknown>) =>
      a['limit'] === 0 ? { entries: [], total: 120 } : { entries: [{ id: 'abc', name: 'Abc' }, { id: 'xyz', name: 'Xyz', description: 'a thing' }], total: 80 },
    );
    const { comp, click, type, el } = await mount(shell);
    expect(el().querySelector('.registry-count')!.textContent).toContain('120');
    await click('.tab-community');
    expect(el().querySelector('.registry-count')!.textContent).toContain('80');
    const before = shell.callsOf('mcp_list_registry').length;
    await type('.search', 'a');
    expect(shell.callsOf('mcp_list_registry').length).toBe(before);
    await type('.search', 'ab');
    expect(shell.callsOf('mcp_list_registry').slice(before)).toEqual([{ query: 'ab', exclude_official: true, limit: 50, offset: 0 }]);
    expect(comp().filteredMcps().map((e) => e.id)).toEqual(['abc']);
    expect(el().querySelector('.load-more')!.textContent).toContain('Load more · 78 remaining');
  });

  describe('OAuth', () => {
    async function startOAuth(start: unknown, completion: () => unknown = () => ({ success: true })) {
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
      const shell = catalogueShell([provider()]).answer('oauth_start', start).answer('oauth_complete_from_poll', completion).answer('open_external', null);
      const page = await mount(shell);
      await page.click('[data-id="acme"] .connect');
      const tick = async () => {
        await vi.advanceTimersByTimeAsync(3_000);
        await page.render();
      };
      const acme = () => page.comp().officialMcps().find((e) => e.id === 'acme')!;
      return { ...page, shell, tick, acme };
    }

    it('no state: no poll; the 120 s timer ends the wait', async () => {
      const { fn } = fakeFetch([]);
      const { tick, acme, shell, comp } = await startOAuth({ auth_url: 'https://auth.test/a' });
      expect(shell.callsOf('open_external')).toEqual([{ url: 'https://auth.test/a' }]);
      await tick();
      expect(fn).not.toHaveBeenCalled();
      expect(acme().loading).toBe(true);
      vi.advanceTimersByTime(120_000);
      await flush();
      expect(acme().loading).toBe(false);
      expect(comp().oauthWaiting()).toBe(false);
    });

    it('404 and code-only keep polling; code and state complete once and stop even when completion fails', async () => {
      const { fn, urls } = fakeFetch([{ status: 404 }, { status: 200, body: { code: 'c1' } }, { status: 200, body: { code: 'c2', state: 's 1' } }]);
      const { tick, shell, acme } = await startOAuth({ auth_url: 'https://auth.test/a', state: 's 1' }, () => {
        throw 'Token exchange failed';
      });
      await tick();
      await tick();
      expect(shell.callsOf('oauth_complete_from_poll')).toEqual([]);
      await tick();
      expect(urls[0]).toBe('http://127.0.0.1:9/oauth/poll?state=s%201');
      expect(shell.callsOf('oauth_complete_from_poll')).toEqual([{ oauth_state: 's 1', code: 'c2' }]);
      await tick();
      await tick();
      expect(fn).toHaveBeenCalledTimes(3);
      expect(acme().loading).toBe(true);
    });

    it('a successful completion connects the card and reloads the catalogue', async () => {
      fakeFetch([{ status: 200, body: { code: 'c', state: 's' } }]);
      const { tick, shell, comp } = await startOAuth({ auth_url: 'https://auth.test/a', state: 's' });
      const before = shell.callsOf('mcp_list_providers').length;
      await tick();
      expect(shell.callsOf('mcp_list_providers').length).toBe(before + 1);
      expect(comp().oauthWaiting()).toBe(false);
    });

    it('oauth_connected first stops the poll at the next tick', async () => {
      const { fn } = fakeFetch([]);
      const { tick, shell, acme } = await startOAuth({ auth_url: 'https://auth.test/a', state: 's' });
      shell.answer('mcp_list_providers', [provider({ isConnected: true })]);
      shell.emit('oauth_connected', { service: 'acme' });
      await flush();
      expect(acme()).toMatchObject({ connected: true, loading: false });
      await tick();
      expect(fn).not.toHaveBeenCalled();
    });

    it('keeps one request in flight and aborts it after 10 s', async () => {
      const { fn } = fakeFetch(['hang', { status: 404 }]);
      const { tick } = await startOAuth({ auth_url: 'https://auth.test/a', state: 's' });
      for (let i = 0; i < 4; i++) await tick();
      expect(fn).toHaveBeenCalledTimes(1);
      await tick(); // the first request was aborted at 13 s, so the tick at 15 s asks again
      expect(fn).toHaveBeenCalledTimes(2);
    });

    it('a refused start reopens the dialog with its text', async () => {
      const refused = await startOAuth(() => {
        throw 'Unknown provider';
      });
      expect(refused.el().ownerDocument.querySelector('.dialog-error')!.textContent).toContain('Unknown provider');
      expect(refused.acme().error).toBe('Unknown provider');
      // Closing the dialog takes its failure away; the card shows none.
      refused.comp().closeModal();
      await refused.render();
      expect(refused.acme().error).toBe('');
      expect(refused.el().querySelector('[data-id="acme"] .card-error')).toBeNull();
    });

    it('leaving the page stops the poll and the relay checks', async () => {
      const { fn } = fakeFetch([]);
      const { harness, shell } = await startOAuth({ auth_url: 'https://auth.test/a', state: 's' });
      const relayChecks = shell.callsOf('openclaw_browser_relay_status').length;
      harness.fixture.destroy();
      vi.advanceTimersByTime(130_000);
      await flush();
      expect(fn).not.toHaveBeenCalled();
      expect(shell.callsOf('openclaw_browser_relay_status').length).toBe(relayChecks);
      expect(shell.listenerCount('oauth_connected')).toBe(0);
    });
  });

  describe('revoked connections and the connection test', () => {
    it('a revoked connection turns its card offline and shows a notice that stays across visits until dismissed', async () => {
      const shell = catalogueShell([provider({ providerId: 'gmail', displayName: 'Gmail' })]).answer('mcp_list', { servers: [{ name: 'gmail', connected: true }] });
      TestBed.configureTestingModule({ providers: [{ provide: OUTSIDE_SERVICES, useValue: SVC }] });
      const routes = [
        { path: 'kelo-connections', component: ConnectionsPage },
        { path: 'elsewhere', component: Elsewhere },
      ];
      const { el, render, harness } = await openPage('/kelo-connections', routes, shell);
      const comp = () => harness.routeDebugElement!.componentInstance as ConnectionsPage;
      await TestBed.inject(BridgeService).connect(); // as the window's root does at start
      await render();
      expect(el().querySelector('[data-id="gmail"] .status-connected')).not.toBeNull();
      shell.emit('mcp_connection_revoked', { provider_id: 'gmail' });
      shell.emit('mcp_connection_revoked', { provider_id: 'gmail' });
      shell.emit('mcp_connection_revoked', { provider_id: 'gone-provider' });
      await render();
      const notices = () => [...el().querySelectorAll('.revoked-notice')].map((n) => n.textContent!.trim());
      expect(notices().length).toBe(2);
      expect(notices()[0]).toContain('Gmail was disconnected: Kelo could not renew its access');
      expect(notices()[1]).toContain('gone-provider was disconnected');
      expect(el().querySelector('[data-id="gmail"] .status-connected')).toBeNull();
      expect(el().querySelector('[data-id="gmail"] .badge-offline')).not.toBeNull();
      // Only a card in the catalogue can be connected again from its notice.
      expect(el().querySelectorAll('.revoked-notice .reconnect').length).toBe(1);

      // The notice survives leaving the page; a card connected again drops it.
      await harness.navigateByUrl('/elsewhere');
      shell.answer('mcp_list', { servers: [{ name: 'gmail', connected: false }] });
      await harness.navigateByUrl('/kelo-connections');
      await render();
      expect(el().querySelectorAll('.revoked-notice').length).toBe(2);
      (el().querySelector('.revoked-notice[data-id="gone-provider"] .dismiss-revoked') as HTMLButtonElement).click();
      await render();
      expect(el().querySelectorAll('.revoked-notice').length).toBe(1);
      comp().officialMcps.update((l) => l.map((e) => (e.id === 'gmail' ? { ...e, connected: true } : e)));
      await render();
      expect(el().querySelectorAll('.revoked-notice').length).toBe(0);
    });

    it('a connection kept inactive from an earlier run asks for a new sign-in, until dismissed', async () => {
      const shell = catalogueShell([provider({ providerId: 'gmail', displayName: 'Gmail' }), provider({ providerId: 'notion', displayName: 'Notion' })])
        .answer('mcp_list', { servers: [{ name: 'gmail', connected: false }, { name: 'notion', connected: true }] });
      const { comp, el, render } = await mount(shell);
      const notices = () => [...el().querySelectorAll('.revoked-notice')].map((n) => n.getAttribute('data-id'));
      expect(notices()).toEqual(['gmail']);
      expect(el().querySelector('.revoked-notice')!.textContent).toContain('Gmail was disconnected: Kelo could not renew its access');
      expect(el().querySelector('.revoked-notice .reconnect')!.textContent!.trim()).toBe('Connect again');
      (el().querySelector('.revoked-notice .dismiss-revoked') as HTMLButtonElement).click();
      await render();
      expect(notices()).toEqual([]);
      // Dismissed stays dismissed when the list is read again.
      await comp().loadConnectionStatuses();
      await render();
      expect(notices()).toEqual([]);
    });

    it('a running connection test shows each provider as it is tested, then the counts and the failures', async () => {
      const done = deferred<unknown>();
      const shell = catalogueShell().answer('mcp_live_test', () => done.promise);
      const { el, click, render } = await mount(shell);
      await click('button.live-test');
      expect(el().querySelector('.live-test-progress')!.textContent).toBe('Starting the connection test…');
      expect((el().querySelector('button.live-test') as HTMLButtonElement).disabled).toBe(true);
      shell.emit('mcp_test_progress', { current: 2, display_name: 'GitHub', provider_id: 'github', total: 5 });
      await render();
      expect(el().querySelector('.live-test-progress')!.textContent).toBe('Testing GitHub (2 of 5)…');
      await click('button.live-test'); // one run at a time
      expect(shell.callsOf('mcp_live_test').length).toBe(1);
      done.resolve({
        results: [
          { detail: 'Auth rejected (401 Unauthorized): token expired or revoked', display_name: 'Gmail', is_connected: true, provider_id: 'gmail', status: 'fail', test_type: 'mcp_tools_list' },
          { detail: 'ok', display_name: 'GitHub', is_connected: true, provider_id: 'github', status: 'pass', test_type: 'mcp_tools_list' },
        ],
        summary: { fail: 1, pass: 1, skip: 3, total: 5 },
      });
      await render();
      expect(el().querySelector('.live-test-outcome')!.textContent).toBe('Connection test done: 1 passed, 1 failed, 3 skipped.');
      expect([...el().querySelectorAll('.live-test-failure')].map((f) => f.textContent)).toEqual([
        'Gmail: Auth rejected (401 Unauthorized): token expired or revoked',
      ]);
      // Progress after the run is not taken for a new one.
      shell.emit('mcp_test_progress', { current: 1, display_name: 'Late', provider_id: 'late', total: 5 });
      await render();
      expect(el().querySelector('.live-test-progress')).toBeNull();
    });

    it('a test the back end refuses says why', async () => {
      const shell = catalogueShell().answer('mcp_live_test', () => Promise.reject('Vault is locked'));
      const { el, click } = await mount(shell);
      await click('button.live-test');
      expect(el().querySelector('.live-test-error')!.textContent).toBe('Vault is locked');
      expect((el().querySelector('button.live-test') as HTMLButtonElement).disabled).toBe(false);
    });
  });

  describe('connecting by key and tools', () => {
    const keyed = provider({ providerId: 'remote', displayName: 'Remote', authType: 'api_key', mcpUrl: 'https://mcp.test', hasCredentials: false });

    it('a typed key is saved, then connect is tried; its refusal shows in the dialog', async () => {
      const shell = catalogueShell([keyed]).answer('mcp_save_api_key', null);
      const { click, type, el } = await mount(shell);
      await click('[data-id="remote"] .connect');
      const doc = el().ownerDocument;
      expect((doc.querySelector('.confirm-connect') as HTMLButtonElement).disabled).toBe(true);
      const input = doc.querySelector('.env-input') as HTMLInputElement;
      input.value = ' sk-1 ';
      input.dispatchEvent(new Event('input'));
      await type('.search', '');
      (doc.querySelector('.confirm-connect') as HTMLButtonElement).click();
      await type('.search', '');
      expect(shell.callsOf('mcp_save_api_key')).toEqual([{ name: 'remote', api_key: 'sk-1' }]);
      expect(shell.callsOf('mcp_connect_and_register')).toEqual([{ name: 'remote' }]);
      expect(doc.querySelector('.dialog-error')!.textContent).toContain('Command mcp_connect_and_register not found');
    });

    it('a community install command runs only after the user approves the shown command line', async () => {
      const shell = catalogueShell()
        .answer('mcp_list_registry', { entries: [{ id: 'loc', name: 'Local' }], total: 1 })
        .answer('mcp_add_local', null)
        .answer('mcp_approve_command', null)
        .answer('mcp_connect_and_register', null)
        .answer('mcp_get_tools_detailed', { tools: [{ name: 'loc.run', is_destructive: true }] })
        .answer('set_tool_consent', { tool: 'loc.run', run_freely: true });
      const { comp, render, el } = await mount(shell);
      await comp().onTabChange('community');
      await render();
      comp().communityMcps.update((l) => l.map((e) => ({ ...e, installCommand: 'npx -y srv', envVars: [{ key: 'TOKEN', label: 'Token', placeholder: '', type: 'password', required: true }] })));
      await comp().onConnectClick(comp().communityMcps()[0]);
      comp().setInput('TOKEN', 't');
      await comp().confirmConnect();
      await render();
      const doc = el().ownerDocument;
      expect(shell.callsOf('mcp_add_local')).toEqual([{ name: 'loc', command: 'npx', args: ['-y', 'srv'], env: { TOKEN: 't' } }]);
      expect(shell.callsOf('mcp_approve_command')).toEqual([]);
      expect(doc.querySelector('.command-line')!.textContent).toBe('npx -y srv');
      expect(doc.querySelector('.firewall-scope')!.textContent).toBe("Its own network traffic is not filtered by Kelo's firewall.");
      (doc.querySelector('.approve') as HTMLButtonElement).click();
      await render();
      expect(shell.callsOf('mcp_approve_command')).toEqual([{ name: 'loc' }]);
      expect(comp().communityMcps()[0].connected).toBe(true);

      // An acting tool asks each time unless the user lets it run freely.
      expect(doc.querySelectorAll('.tool-row').length).toBe(1);
      const runFreely = doc.querySelector('.run-freely') as HTMLInputElement;
      expect(runFreely.checked).toBe(false);
      // Each tool's controls name the tool.
      expect(runFreely.closest('label')!.textContent!.replace(/\s+/g, ' ').trim()).toBe('Run loc.run without asking');
      expect(doc.querySelector('.test-tool')!.textContent!.replace(/\s+/g, ' ').trim()).toBe('Test loc.run');
      runFreely.checked = true;
      runFreely.dispatchEvent(new Event('change'));
      await render();
      expect(shell.callsOf('set_tool_consent')).toEqual([{ tool: 'loc.run', run_freely: true }]);

      // The tool test: unreadable arguments never reach the back end.
      (doc.querySelector('.test-tool') as HTMLButtonElement).click();
      await render();
      comp().setToolArgs('[1');
      await comp().runToolTest();
      await render();
      expect(doc.querySelector('.tool-error')!.textContent).toBe('Invalid JSON arguments');
      expect(shell.callsOf('mcp_test_tool')).toEqual([]);
      expect(doc.body.textContent).toContain('This tool is flagged as potentially destructive.');
    });

    it('a local server with nothing to type still shows its command line before anything runs', async () => {
      const shell = catalogueShell()
        .answer('mcp_list_registry', { entries: [{ id: 'loc', name: 'Local' }], total: 1 })
        .answer('mcp_add_local', null)
        .answer('mcp_approve_command', null)
        .answer('mcp_connect_and_register', null)
        .answer('mcp_get_tools_detailed', { tools: [{ name: 'loc.run' }] });
      const { comp, render, el } = await mount(shell);
      await comp().onTabChange('community');
      await render();
      comp().communityMcps.update((l) => l.map((e) => ({ ...e, installCommand: 'uvx srv', envVars: [] })));
      await comp().onConnectClick(comp().communityMcps()[0]);
      await render();
      const doc = el().ownerDocument;
      expect(shell.callsOf('mcp_add_local')).toEqual([{ name: 'loc', command: 'uvx', args: ['srv'], env: {} }]);
      expect(shell.callsOf('mcp_connect_and_register')).toEqual([]);
      expect(doc.querySelector('.command-line')!.textContent).toBe('uvx srv');
      (doc.querySelector('.approve') as HTMLButtonElement).click();
      await render();
      expect(shell.callsOf('mcp_approve_command')).toEqual([{ name: 'loc' }]);
      expect(shell.callsOf('mcp_connect_and_register')).toEqual([{ name: 'loc' }]);
      expect(comp().communityMcps()[0].connected).toBe(true);
    });

    it('a package that was never vetted says so on its card and starts nothing', async () => {
      const why = 'Not available for one-click connection: Kelo has not checked who publishes slack-mcp. You can still add a local server of your own by its command.';
      const unvetted = provider({ providerId: 'slack', displayName: 'Slack', authType: 'none', hasCredentials: false, install_command: '', unavailable: why });
      const shell = catalogueShell([unvetted]);
      const { el, comp } = await mount(shell);
      expect(el().querySelector('[data-id="slack"] .card-unavailable')!.textContent).toBe(why);
      const button = el().querySelector('[data-id="slack"] .connect') as HTMLButtonElement;
      expect(button.disabled).toBe(true);
      await comp().onConnectClick(comp().officialMcps().find((e) => e.id === 'slack')!);
      for (const command of ['mcp_add_local', 'mcp_save_api_key', 'mcp_connect_and_register', 'oauth_start']) expect(shell.callsOf(command)).toEqual([]);
    });

    it('a catalogue package: its mapped variable is typed, its command approved, then connect lists its tools; a refused connect says why', async () => {
      const stdio = provider({
        providerId: 'pkg', displayName: 'Pkg', authType: 'none', hasCredentials: false,
        install_command: 'npx -y @acme/pkg@1.2.3',
        install_origin: 'Downloaded from the npm registry: @acme/pkg, version 1.2.3',
        env_vars: [{ key: 'PKG_TOKEN', label: 'PKG_TOKEN', required: true, type: 'password' }],
      });
      let refuse = true;
      const shell = catalogueShell([stdio])
        .answer('mcp_add_local', { needs_approval: true })
        .answer('mcp_approve_command', null)
        .answer('mcp_connect_and_register', () => {
          if (refuse) throw 'MCP server exited before answering';
          return { success: true, tools: 1 };
        })
        .answer('mcp_get_tools_detailed', { tools: [{ name: 'pkg.search', description: 'Searches', is_destructive: false }] });
      const { click, render, el, comp } = await mount(shell);
      await click('[data-id="pkg"] .connect');
      const doc = el().ownerDocument;
      const inputs = doc.querySelectorAll('.env-input');
      expect(inputs.length).toBe(1);
      expect(doc.querySelector('label[for="env-PKG_TOKEN"]')!.textContent).toContain('PKG_TOKEN');
      expect(doc.body.textContent).not.toContain('API Token');
      for (const attempt of [1, 2]) {
        refuse = attempt === 1;
        comp().setInput('PKG_TOKEN', 'typed');
        await render();
        (doc.querySelector('.confirm-connect') as HTMLButtonElement).click();
        await render();
        // Nothing runs before the shown command line is approved; the key is no connection key.
        expect(doc.querySelector('.command-line')!.textContent).toBe('npx -y @acme/pkg@1.2.3');
        expect(doc.querySelector('.command-origin')!.textContent).toBe('Downloaded from the npm registry: @acme/pkg, version 1.2.3');
        expect(shell.callsOf('mcp_approve_command').length).toBe(attempt - 1);
        expect(shell.callsOf('mcp_connect_and_register').length).toBe(attempt - 1);
        (doc.querySelector('.approve') as HTMLButtonElement).click();
        await render();
        if (attempt === 1) {
          expect(doc.querySelector('.dialog-error')!.textContent).toContain('MCP server exited before answering');
          expect(comp().officialMcps().find((e) => e.id === 'pkg')!.connected).toBe(false);
        }
      }
      expect(shell.callsOf('mcp_save_api_key')).toEqual([]);
      expect(shell.callsOf('mcp_add_local')).toEqual([1, 2].map(() => ({ name: 'pkg', command: 'npx', args: ['-y', '@acme/pkg@1.2.3'], env: { PKG_TOKEN: 'typed' } })));
      expect(shell.callsOf('mcp_approve_command')).toEqual([{ name: 'pkg' }, { name: 'pkg' }]);
      expect(comp().officialMcps().find((e) => e.id === 'pkg')!.connected).toBe(true);
      await render();
      expect(shell.callsOf('mcp_get_tools_detailed')).toEqual([{ name: 'pkg' }]);
      expect([...doc.querySelectorAll('.tool-row')].map((r) => r.textContent)).toEqual([expect.stringContaining('pkg.search')]);
    });

    it('a community server the catalogue also lists opens with its command line, not the catalogue card', async () => {
      const shell = catalogueShell([provider({ providerId: 'loc', displayName: 'Local', authType: 'none', hasCredentials: false })])
        .answer('mcp_list_registry', { entries: [{ id: 'loc', name: 'Local', install_command: 'npx -y @acme/srv' }], total: 1 })
        .answer('mcp_add_local', null);
      const { comp, render, el } = await mount(shell);
      await comp().onTabChange('community');
      await render();
      await comp().onConnectClick(comp().communityMcps()[0]);
      await render();
      const doc = el().ownerDocument;
      expect(doc.querySelector('.env-input')).toBeNull();
      expect(shell.callsOf('mcp_add_local')).toEqual([{ name: 'loc', command: 'npx', args: ['-y', '@acme/srv'], env: {} }]);
      expect(doc.querySelector('.command-line')!.textContent).toBe('npx -y @acme/srv');
    });
  });
});
