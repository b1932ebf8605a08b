import { TestBed } from '@angular/core/testing';
import { Router } from '@angular/router';
import { FakeShell } from '../../../testing/fake-shell';
import { CloudAccountService } from '../../core/cloud-account.service';
import { openPage } from '../testing/page-harness';
import { layoutRoutes } from '../../app.routes';
import { DEFAULT_CONFIG, FirewallSettings, OFF_MARKER_DOMAIN, configFromSettings, settingsFromConfig } from '../../services/firewall.service';
import { NAV_GROUPS } from './settings.data';
import { isNavActive } from './settings-nav';
import { TierKeys, Tiers, collectKeys, configureArgs, emptyKey, missingKeyProvider, testModel } from './settings-logic';

const tiers = (p: string, b: string, v: string): Tiers => ({
  power: { provider: p, model: 'm' },
  balanced: { provider: b, model: 'm' },
  vision: { provider: v, model: 'm' },
});
const keys = (typed: [string, string, string], stored: [boolean, boolean, boolean] = [false, false, false]): TierKeys => ({
  power: { ...emptyKey(), key: typed[0], hasKey: stored[0] },
  balanced: { ...emptyKey(), key: typed[1], hasKey: stored[1] },
  vision: { ...emptyKey(), key: typed[2], hasKey: stored[2] },
});

describe('model settings rules', () => {
  it.each([
    ['stored anthropic key, no openai key', tiers('anthropic', 'anthropic', 'openai'), keys(['', '', ''], [true, false, false]), 'openai'],
    ['one typed key covers the provider on every tier', tiers('openai', 'openai', 'openai'), keys(['', '', 'sk-1']), null],
    ['all ollama needs nothing', tiers('ollama', 'ollama', 'ollama'), keys(['', '', '']), null],
    ['blank typed key does not count', tiers('openai', 'ollama', 'ollama'), keys(['  ', '', '']), 'openai'],
    ['first failing provider in tier order', tiers('openrouter', 'openai', 'openai'), keys(['', 'k', '']), 'openrouter'],
  ])('%s', (_name, t, k, missing) => expect(missingKeyProvider(t, k)).toBe(missing));

  it('sends the later tier key for a shared provider and empty keys for ollama', () => {
    expect(collectKeys(tiers('openai', 'anthropic', 'openai'), keys(['k1', 'a', 'k3']))).toEqual({ openai: 'k3', anthropic: 'a' });
    const args = configureArgs(tiers('ollama', 'ollama', 'ollama'), keys(['', '', '']), '');
    expect(args).toMatchObject({ provider: 'ollama', api_key: '', provider_keys: {}, base_url: '' });
  });

  it('tests with the tier list first model when none is chosen', () => {
    expect(testModel('vision', { provider: 'anthropic', model: '' })).toBe('claude-haiku-4-5-20251001');
    expect(testModel('power', { provider: 'anthropic', model: '' })).toBe('claude-sonnet-4-20250514');
    expect(testModel('power', { provider: 'custom', model: '' })).toBe('');
  });

  it('marks the AI Models item only on its own path, the others by prefix', () => {
    const items = NAV_GROUPS.flatMap((g) => g.items);
    const active = (url: string) => items.filter((i) => isNavActive(i, url)).map((i) => i.id);
    expect(active('/kelo-settings')).toEqual(['llm']);
    expect(active('/kelo-settings/firewall')).toEqual(['firewall']);
    expect(active('/kelo-settings/my-info?x=1')).toEqual(['my-info']);
  });
});

describe('firewall adapter', () => {
  const settings = (s: Partial<FirewallSettings>): FirewallSettings => ({
    enabled: true,
    mode: 'allowlist',
    allowlist: [],
    blocklist: [],
    always_allow: [],
    ...s,
  });

  it.each([
    ['allow-list', settings({ allowlist: ['a.com', '*.b.com'], blocklist: ['x.com'] }), 'block'],
    ['block-list', settings({ mode: 'blocklist', allowlist: ['a.com'], blocklist: ['x.com'] }), 'allow'],
    ['off, allow-list kept', settings({ enabled: false, allowlist: ['a.com'], blocklist: ['x.com'] }), 'allow'],
    ['off, block-list kept', settings({ enabled: false, mode: 'blocklist', blocklist: ['x.com'] }), 'allow'],
  ])('%s survives a round trip', (_name, s, defaultAction) => {
    const config = configFromSettings(s, 'now');
    expect(config.default_action).toBe(defaultAction);
    expect(config.rules.every((r) => r.action === 'allow' || r.action === 'block')).toBe(true);
    expect(settingsFromConfig(JSON.parse(JSON.stringify(config)))).toEqual(s);
  });

  it('puts the active list first, an off marker before all, and drops duplicates', () => {
    const on = configFromSettings(settings({ mode: 'blocklist', allowlist: ['a.com'], blocklist: ['X.com ', 'x.com'] }), 'now');
    expect(on.rules.map((r) => [r.id, r.action])).toEqual([
      ['blocklist:x.com', 'block'],
      ['allowlist:a.com', 'allow'],
    ]);
    const off = configFromSettings(settings({ enabled: false, blocklist: ['x.com'] }), 'now');
    expect(off.rules[0].domain_pattern).toBe(OFF_MARKER_DOMAIN);
    expect(off.rules.map((r) => r.action)).toEqual(['allow', 'allow']);
  });

  it('reads rules it did not write by their action, and the default configuration as an open block-list', () => {
    const foreign = settingsFromConfig({
      default_action: 'block',
      rules: [
        { id: 'r1', domain_pattern: 'ok.com', action: 'allow', created_at: '' },
        { id: 'r2', domain_pattern: 'bad.com', action: 'block', created_at: '' },
      ],
    });
    expect(foreign).toEqual(settings({ allowlist: ['ok.com'], blocklist: ['bad.com'] }));
    expect(settingsFromConfig(DEFAULT_CONFIG)).toEqual(settings({ mode: 'blocklist' }));
  });
});

const openSettings = (url: string, shell: FakeShell) => openPage(url, layoutRoutes, shell);

describe('settings page', () => {
  beforeEach(() => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    localStorage.clear();
  });

  it('AI Models: a missing key stops the save; a stored key is shown masked and tested with the list first model', async () => {
    const shell = new FakeShell()
      .answer('get_llm_config', {
        tiers: { power: { provider: 'anthropic', model: '' }, balanced: { provider: 'anthropic', model: 'claude-haiku-4-5-20251001' }, vision: { provider: 'openai', model: '' } },
        provider_keys_status: { anthropic: { has_key: true, masked: 'sk-…abcd' } },
      })
      .answer('test_llm_connection', { success: true, model: 'claude-sonnet-4-20250514' });
    const { el, click, render } = await openSettings('/kelo-settings', shell);
    expect(el().querySelector('.section-title')!.textContent).toBe('AI Models');
    expect(el().querySelector('[data-tier="power"] .stored-key')!.textContent).toContain('sk-…abcd');
    expect(el().querySelector('[data-tier="power"] .remove-tier')).toBeNull();
    expect(el().querySelector('[data-tier="balanced"] .remove-tier')).not.toBeNull();

    await click('.save-models');
    expect(el().querySelector('[role="alert"]')!.textContent).toContain('API key required for openai. Enter it in any openai tier.');
    expect(shell.callsOf('configure_llm')).toEqual([]);

    await click('[data-tier="power"] .test-connection');
    expect(shell.callsOf('test_llm_connection')).toEqual([{ provider: 'anthropic', model: 'claude-sonnet-4-20250514', api_key: '', base_url: null }]);
    expect(el().querySelector('[data-tier="power"] .test-result')!.textContent).toContain('claude-sonnet-4-20250514');

    const vision = el().querySelector('[data-tier="vision"] .provider') as HTMLSelectElement;
    vision.value = 'anthropic';
    vision.dispatchEvent(new Event('change'));
    await render();
    expect(el().querySelector('[data-tier="vision"] .stored-key')!.textContent).toContain('sk-…abcd');

    await click('[data-tier="power"] .change-key');
    expect(el().querySelector('[data-tier="power"] .key-input')).not.toBeNull();
    expect(el().querySelector('[data-tier="power"] .test-connection')).toBeNull();
  });

  it('AI Models: the Model Tier card shows what the hardware query answered, whichever provider Power uses', async () => {
    const hardware = { ram_gb: 31.2, cpu_cores: 12, recommended_tier: 'performance', models: { agent_model: 'llama3.2-vision:11b', advisor_model: 'llava:7b' } };
    const shell = new FakeShell()
      .answer('get_hardware_info', hardware)
      .answer('get_llm_config', { tiers: { power: { provider: 'anthropic', model: '' } } })
      .answer('apply_setup_config', { status: 'ok' });
    const { el, click, render } = await openSettings('/kelo-settings', shell);
    const card = () => [...el().querySelectorAll('.panel')].find((p) => p.querySelector('h2')?.textContent === 'Model Tier');
    expect(card()!.querySelector('.hw-detected')!.textContent).toBe('Detected 31.2 GB RAM, 12 CPU cores — recommended: Performance (32 GB+ RAM).');
    expect(card()!.querySelector('.hw-models')!.textContent).toBe('Agent: llama3.2-vision:11b · Advisor: llava:7b');
    expect(card()!.querySelector('.apply-tier')).toBeNull();

    const provider = el().querySelector('[data-tier="power"] .provider') as HTMLSelectElement;
    provider.value = 'ollama';
    provider.dispatchEvent(new Event('change'));
    await render();
    expect(card()!.textContent).toContain('Detected 31.2 GB RAM — recommended: Performance.');
    expect(card()!.querySelector('[aria-checked="true"]')!.textContent).toContain('Performance (32 GB+ RAM)');
    await click('.apply-tier');
    expect(shell.callsOf('apply_setup_config')).toEqual([{ config: { tier: 'performance', agent_model: 'llama3.2-vision:11b', advisor_model: 'llava:7b' } }]);
  });

  it('AI Models: without an answer from the hardware query no Model Tier card claims a detected machine', async () => {
    const shell = new FakeShell().answer('get_llm_config', { tiers: { power: { provider: 'anthropic', model: '' } } });
    const { el } = await openSettings('/kelo-settings', shell);
    expect([...el().querySelectorAll('.panel h2')].map((h) => h.textContent)).not.toContain('Model Tier');
    expect(el().textContent).not.toContain('Detected');
  });

  it('Passphrase: four spaces are refused without a call; a padded one is stored trimmed', async () => {
    const shell = new FakeShell()
      .answer('vault_status', { initialized: true, unlocked: true })
      .answer('vault_get', { value: null })
      .answer('vault_set', null)
      .answer('cloud_relay_set_passphrase', { status: 'ok' });
    const { el, click, type } = await openSettings('/kelo-settings/security', shell);
    expect(el().querySelector('.save-passphrase')!.textContent!.trim()).toBe('Set Passphrase');
    await type('.passphrase-input', 'abc ');
    await click('.save-passphrase');
    expect(el().querySelector('[role="alert"]')!.textContent).toContain('Passphrase must be at least 4 characters.');
    await type('.passphrase-input', '    ');
    expect((el().querySelector('.save-passphrase') as HTMLButtonElement).disabled).toBe(true);
    expect(shell.callsOf('vault_set')).toEqual([]);

    await type('.passphrase-input', '  open sesame ');
    await click('.save-passphrase');
    expect(shell.callsOf('vault_set')).toEqual([{ field_path: 'security.passphrase', value: 'open sesame' }]);
    expect(shell.callsOf('cloud_relay_set_passphrase')).toEqual([{ passphrase: 'open sesame' }]);
    expect(el().querySelector('[role="status"]')!.textContent).toContain('Passphrase saved.');
  });

  it('Vault: a locked vault never reads as no security passphrase; it unlocks here and takes a new passphrase', async () => {
    let unlocked = false;
    const shell = new FakeShell()
      .answer('vault_status', () => ({ initialized: true, unlocked }))
      .answer('vault_get', () => (unlocked ? { value: 'stored one' } : Promise.reject('Vault is locked')))
      .answer('vault_unlock', (a: Record<string, unknown>) => {
        if (a['passphrase'] !== 'right words') return Promise.reject('Wrong passphrase');
        unlocked = true;
        return { unlocked: true };
      })
      .answer('passphrase_set', { status: 'ok' });
    const { el, click, type } = await openSettings('/kelo-settings/security', shell);
    expect(el().querySelector('.vault-state')!.textContent).toContain('The vault is locked');
    expect(el().querySelector('.security-locked')!.textContent).toContain('Kelo cannot tell whether a security passphrase is set');
    expect(el().querySelector('.save-passphrase')).toBeNull();
    expect(el().querySelector('.security-which')!.textContent).toContain("This is not the vault's passphrase");

    await type('.vault-unlock-input', 'wrong');
    await click('.vault-unlock-button');
    expect(el().querySelector('[role="alert"]')!.textContent).toContain('Wrong passphrase');
    await type('.vault-unlock-input', 'right words');
    await click('.vault-unlock-button');
    expect(shell.callsOf('vault_unlock')).toEqual([{ passphrase: 'wrong' }, { passphrase: 'right words' }]);
    expect(el().querySelector('.vault-state')!.textContent).toContain('The vault is unlocked.');
    expect(el().querySelector('.security-locked')).toBeNull();
    expect(el().querySelector('.change-passphrase')).not.toBeNull(); // the stored one is shown as set

    await type('.vault-new-input', 'abc');
    await click('.vault-set-button');
    expect(el().querySelector('[role="alert"]')!.textContent).toContain('Passphrase must be at least 4 characters.');
    await type('.vault-new-input', 'my own vault words');
    await click('.vault-set-button');
    expect(shell.callsOf('passphrase_set')).toEqual([{ new_passphrase: 'my own vault words' }]);
    expect(el().querySelector('[role="status"]')!.textContent).toContain('Vault passphrase changed.');
    expect((el().querySelector('.vault-new-input') as HTMLInputElement).value).toBe('');
  });

  it.each([
    ['locked, its saved passphrase failed', false, { vault_unlock_failed: true, vault_unlock_failure: { file: '/k/vault.passphrase', reason: 'Wrong passphrase', damaged: false } }, true],
    ['locked by hand', false, { vault_unlock_failed: false, vault_unlock_failure: null }, true],
    ['locked, its file damaged', false, { vault_unlock_failed: true, vault_unlock_failure: { file: '/k/vault.json', reason: 'The vault file /k/vault.json is damaged (x)', damaged: true } }, false],
    ['locked, start-up cannot say', false, () => Promise.reject('no status'), false],
    ['unlocked', true, { vault_unlock_failed: false, vault_unlock_failure: null }, false],
  ])('Vault: a reset is offered only for a locked vault whose file is not damaged (%s)', async (_name, unlocked, status, offered) => {
    const shell = new FakeShell()
      .answer('vault_status', { initialized: true, unlocked })
      .answer('vault_get', () => (unlocked ? { value: null } : Promise.reject('Vault is locked')))
      .answer('startup_status', status);
    const { el } = await openSettings('/kelo-settings/security', shell);
    expect(el().querySelector('.vault-reset-button') !== null).toBe(offered);
    expect(el().querySelector('.vault-reset-note') !== null).toBe(offered);
    if (offered) expect(el().querySelector('.vault-reset-note')!.textContent).toContain('Never set a vault passphrase yourself?');
    expect(shell.callsOf('vault_reset')).toEqual([]);
  });

  it('Vault: a reset happens only once its confirmation, which names what is lost, is accepted', async () => {
    let unlocked = false;
    let fails = true;
    const shell = new FakeShell()
      .answer('vault_status', () => ({ initialized: true, unlocked }))
      .answer('vault_get', () => (unlocked ? { value: null } : Promise.reject('Vault is locked')))
      .answer('startup_status', { vault_unlock_failed: true, vault_unlock_failure: { file: '/k/vault.passphrase', reason: 'Wrong passphrase', damaged: false } })
      .answer('vault_reset', () => {
        if (fails) return Promise.reject('Permission denied');
        unlocked = true;
        return { status: 'reset' };
      });
    const { el, click } = await openSettings('/kelo-settings/security', shell);
    await click('.vault-reset-button');
    const dialog = () => el().querySelector('app-confirm-dialog');
    expect(dialog()!.textContent).toContain('saved API keys, connections, your profile and the security passphrase');
    expect(dialog()!.textContent).toContain('It cannot be undone.');
    await click('app-confirm-dialog .btn-secondary');
    expect(dialog()).toBeNull();
    expect(shell.callsOf('vault_reset')).toEqual([]);

    await click('.vault-reset-button');
    await click('app-confirm-dialog .btn-danger');
    expect(el().querySelector('[role="alert"]')!.textContent).toContain('Permission denied');
    expect(el().querySelector('.vault-state')!.textContent).toContain('The vault is locked');
    expect(dialog()).toBeNull();

    fails = false;
    await click('.vault-reset-button');
    await click('app-confirm-dialog .btn-danger');
    expect(shell.callsOf('vault_reset')).toEqual([{}, {}]);
    expect(el().querySelector('.vault-state')!.textContent).toContain('The vault is unlocked.');
    expect(el().querySelector('[role="status"]')!.textContent).toContain('The vault was reset: it is empty and unlocked.');
    expect(el().querySelector('.vault-reset-button')).toBeNull();
    expect(el().querySelector('.save-passphrase')).not.toBeNull(); // the empty vault holds no security passphrase
  });

  it('Firewall: edits reach the back end only on Save, in the stored shape', async () => {
    const shell = new FakeShell()
      .answer('firewall_get_config', { default_action: 'block', rules: [{ id: 'allowlist:a.com', domain_pattern: 'a.com', action: 'allow', created_at: 'x' }] })
      .answer('firewall_save_config', { status: 'ok' })
      .answer('firewall_check_domain', { allowed: true, matched_rule: 'allowlist:a.com', reason: 'matches a.com' });
    const { el, click, type } = await openSettings('/kelo-settings/firewall', shell);
    await type('.fw-add', '  B.com ');
    await click('.fw-add-button');
    await type('.fw-add', 'b.com');
    await click('.fw-add-button');
    expect([...el().querySelectorAll('.fw-list li')].map((l) => l.textContent!.trim())).toEqual(['a.com', 'b.com']);
    expect(shell.callsOf('firewall_save_config')).toEqual([]);

    await type('.fw-test', 'A.com');
    await click('.fw-test-button');
    expect(el().querySelector('.fw-result')!.textContent).toContain('Allowed — matches a.com');

    await click('.kelo-switch');
    expect(el().querySelector('.fw-add')).toBeNull();
    await click('.save-firewall');
    const [{ config }] = shell.callsOf('firewall_save_config') as { config: { default_action: string; rules: { id: string }[] } }[];
    expect(config.default_action).toBe('allow');
    expect(config.rules.map((r) => r.id)).toEqual(['off:allowlist', 'allowlist:a.com', 'allowlist:b.com']);
  });

  it('Firewall: leaving with unsaved rules asks first; Cancel keeps them, Discard leaves, saved rules leave at once', async () => {
    const shell = new FakeShell()
      .answer('firewall_get_config', { default_action: 'block', rules: [{ id: 'allowlist:a.com', domain_pattern: 'a.com', action: 'allow', created_at: 'x' }] })
      .answer('firewall_save_config', { status: 'ok' });
    const { harness, el, click, type, render } = await openSettings('/kelo-settings/firewall', shell);
    const router = TestBed.inject(Router);
    const leave = (url: string) => router.navigateByUrl(url);
    const question = () => el().querySelector('[role="dialog"]')?.textContent ?? null;
    // The router reaches the question after loading the next page's code.
    const asked = () =>
      vi.waitFor(() => {
        harness.detectChanges();
        expect(question()).toContain('Your firewall rules have changes that are not saved.');
      }, { timeout: 20_000, interval: 10 });
    const domains = () => [...el().querySelectorAll('.fw-list li')].map((l) => l.textContent!.trim());

    await type('.fw-add', 'b.com');
    await click('.fw-add-button');
    let left = leave('/kelo-settings/security');
    await asked();
    await click('.btn-secondary');
    expect(await left).toBe(false);
    expect(router.url).toBe('/kelo-settings/firewall');
    expect(question()).toBeNull();
    expect(domains()).toEqual(['a.com', 'b.com']);

    left = leave('/kelo-settings/security');
    await asked();
    await click('.btn-danger');
    expect(await left).toBe(true);
    expect(router.url).toBe('/kelo-settings/security');
    expect(shell.callsOf('firewall_save_config')).toEqual([]);

    await leave('/kelo-settings/firewall');
    await render();
    await type('.fw-add', 'c.com');
    await click('.fw-add-button');
    await click('.save-firewall');
    expect(await leave('/kelo-settings/security')).toBe(true);
    expect(question()).toBeNull();
  });

  it('Firewall: the always-allowed domains, Reset to Defaults and the activity log come from the back end', async () => {
    const entries = [
      { time: 1_700_000_000, domain: 'api.example.com', allowed: false, reason: 'no rule matches; default is block', source: 'tool' },
      { time: 1_699_999_990, domain: 'a.com', allowed: true, reason: 'matches a.com', source: 'browser', task_id: 'task-7' },
    ];
    const shell = new FakeShell()
      .answer('firewall_get_config', {
        default_action: 'block',
        rules: [{ id: 'allowlist:a.com', domain_pattern: 'a.com', action: 'allow', created_at: 'x' }],
        always_allow: ['api.anthropic.com', 'api.kelo.ai'],
      })
      .answer('firewall_reset_defaults', { default_action: 'allow', rules: [], always_allow: ['api.anthropic.com'] })
      .answer('firewall_get_log', { entries })
      .answer('firewall_clear_log', { status: 'ok' });
    const { el, click } = await openSettings('/kelo-settings/firewall', shell);
    const chips = () => [...el().querySelectorAll('.fw-always li')].map((l) => l.textContent!.trim());
    const rows = () => [...el().querySelectorAll('.fw-log tbody tr')].map((r) => [...r.querySelectorAll('td')].slice(1).map((c) => c.textContent!.trim()));
    expect(chips()).toEqual(['api.anthropic.com', 'api.kelo.ai']);
    expect(shell.callsOf('firewall_get_log')).toEqual([]);

    await click('.fw-refresh-log');
    expect(shell.callsOf('firewall_get_log')).toEqual([{ limit: 50 }]);
    expect(rows()).toEqual([
      ['api.example.com', 'Blocked', 'no rule matches; default is block', ''],
      ['a.com', 'Allowed', 'matches a.com', 'task-7'],
    ]);
    await click('.fw-clear-log');
    expect(shell.callsOf('firewall_clear_log')).toEqual([{}]);
    expect(el().querySelector('.fw-log')).toBeNull();

    await click('.reset-firewall');
    expect(shell.callsOf('firewall_reset_defaults')).toEqual([{}]);
    expect(shell.callsOf('firewall_save_config')).toEqual([]);
    expect(el().querySelector('[role="status"]')!.textContent).toContain('Firewall reset to defaults.');
    expect(el().querySelector('.mode-block')!.getAttribute('aria-checked')).toBe('true');
    expect(el().querySelector('.fw-list')).toBeNull();
    expect(chips()).toEqual(['api.anthropic.com']);
  });

  it('Firewall: a test while edits are unsaved says it checked the saved rules; after Save it does not', async () => {
    const shell = new FakeShell()
      .answer('firewall_get_config', { default_action: 'block', rules: [{ id: 'allowlist:a.com', domain_pattern: 'a.com', action: 'allow', created_at: 'x' }] })
      .answer('firewall_save_config', { status: 'ok' })
      .answer('firewall_check_domain', { allowed: false, matched_rule: null, reason: 'no rule matches; default is block' });
    const { el, click, type } = await openSettings('/kelo-settings/firewall', shell);
    const test = async () => {
      await type('.fw-test', 'b.com');
      await click('.fw-test-button');
      return { result: el().querySelector('.fw-result')!.textContent!, unsaved: el().querySelector('.fw-unsaved')?.textContent ?? null };
    };
    // The rules as loaded: a plain verdict.
    expect((await test()).unsaved).toBeNull();
    // A domain added on the page only: the verdict is the saved rules', and the page says so.
    await type('.fw-add', 'b.com');
    await click('.fw-add-button');
    const edited = await test();
    expect(edited.result).toContain('Blocked');
    expect(edited.unsaved).toContain('not saved yet');
    // Removing it again is no change; saving one is the saved state.
    await click('.fw-list li button', 1);
    expect((await test()).unsaved).toBeNull();
    await type('.fw-add', 'c.com');
    await click('.fw-add-button');
    await click('.save-firewall');
    expect((await test()).unsaved).toBeNull();
  });

  it('Firewall: the blocklist mode has no caveat for the agent\'s browser, which keeps to it', async () => {
    const shell = new FakeShell().answer('firewall_get_config', {
      default_action: 'allow',
      rules: [{ id: 'blocklist:a.com', domain_pattern: 'a.com', action: 'block', created_at: 'x' }],
    });
    const { el, click } = await openSettings('/kelo-settings/firewall', shell);
    expect(el().querySelector('.mode-block')!.getAttribute('aria-checked')).toBe('true');
    expect(el().textContent).not.toContain('cannot enforce a blocklist');
    await click('.mode-allow');
    expect(el().textContent).not.toContain('cannot enforce a blocklist');
  });

  it.each([
    { dir: '/home/u/.kelo/logs', url: 'file:///home/u/.kelo/logs' },
    // Characters that would end the path or read as an escape stay in the folder name.
    { dir: '/home/Ana María/Kelo logs#1?/100%', url: 'file:///home/Ana%20Mar%C3%ADa/Kelo%20logs%231%3F/100%25' },
  ])('Help: the log folder $dir opens as a file address of exactly that folder', async ({ dir, url }) => {
    const shell = new FakeShell().answer('get_log_dir', dir).answer('open_external', null);
    const { el, click } = await openSettings('/kelo-settings/help', shell);
    expect(el().querySelector('.log-dir')!.textContent).toBe(dir);
    await click('.open-logs');
    expect(shell.callsOf('open_external')).toEqual([{ url }]);
  });

  it('Remote access: a refusal shows the back end text and the switch stays off', async () => {
    const shell = new FakeShell()
      .answer('mobile_access_get_status', { enabled: false })
      .answer('mobile_access_set_enabled', () => Promise.reject('Must be logged in to enable mobile access'));
    const { el, click } = await openSettings('/kelo-settings/relay', shell);
    await click('.kelo-switch');
    expect(shell.callsOf('mobile_access_set_enabled')).toEqual([{ enabled: true }]);
    expect(el().querySelector('[role="alert"]')!.textContent).toContain('Must be logged in to enable mobile access');
    expect(el().querySelector('.kelo-switch')!.getAttribute('aria-checked')).toBe('false');
  });

  it.each([
    ['nothing stored: both come from the account', {}, ['Ana Ruiz', 'ana@example.com']],
    ['a stored name stays; the email comes from the account', { kelo_user_name: 'Annie' }, ['Annie', 'ana@example.com']],
    ['both stored: the account changes nothing', { kelo_user_name: 'Annie', kelo_user_email: 'annie@home.net' }, ['Annie', 'annie@home.net']],
  ])('Profile: %s', async (_name, stored: Record<string, string>, shown) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const { el, render } = await openSettings('/kelo-settings/profile', new FakeShell());
    const fields = () => ['.user-name', '.user-email'].map((c) => (el().querySelector(c) as HTMLInputElement).value);
    expect(fields()).toEqual([stored['kelo_user_name'] ?? '', stored['kelo_user_email'] ?? '']);
    TestBed.inject(CloudAccountService).account.set({ email: 'ana@example.com', display_name: ' Ana Ruiz ', user_id: 'u1' });
    await render();
    expect(fields()).toEqual(shown);
  });

  it('Appearance: System follows the dark preference and is remembered as system', async () => {
    vi.stubGlobal('matchMedia', () => ({ matches: true }));
    const { el, click } = await openSettings('/kelo-settings/appearance', new FakeShell());
    await click('.theme-button', 2);
    expect(localStorage.getItem('kelo_theme_mode')).toBe('system');
    expect(localStorage.getItem('theme')).toBe('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(el().querySelectorAll('.theme-button')[2].getAttribute('aria-checked')).toBe('true');
  });
});
