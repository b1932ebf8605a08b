import { FakeShell } from '../../../testing/fake-shell';
import { openPage } from '../testing/page-harness';
import { MyInfoPage } from './my-info';
import { maskBirthDate, maskLicense, maskSsn, nameFromFile, phoneRule, titleCase, withEntry } from './my-info-logic';

describe('identity rules', () => {
  it.each([
    ['', ''],
    ['555.123.4567', '(555) 123-4567'],
    [' (555) 123 - 4567 ', '(555) 123-4567'],
    ['1-555-123-4567', '+1 (555) 123-4567'],
    ['25551234567', '25551234567'],
    ['  555-1234 ', '555-1234'],
  ])('phone %j gives %j', (typed, shown) => expect(phoneRule(typed)).toBe(shown));

  it.each([
    ['', ''],
    ['  new YORK  ', 'New York'],
    ['sAN fRANCISCO\tbay', 'San Francisco\tBay'],
    ['(upper) east-SIDE 5th', '(Upper) East-side 5th'],
  ])('title case of %j is %j', (typed, shown) => expect(titleCase(typed)).toBe(shown));

  it.each([
    [maskSsn, '123-45-6789', '***-**-6789'],
    [maskSsn, '12-34', '****'],
    [maskLicense, 'D123', '****'],
    [maskLicense, 'D1234567', '****4567'],
    [maskBirthDate, '1990-04-01', '**/**/1990'],
    [maskBirthDate, '04/01/1990', '**/**/****'],
    [maskBirthDate, '', ''],
  ])('%o masks %j as %j', (mask, value, shown) => expect(mask(value)).toBe(shown));

  it('names a file entry after the file without its last extension and replaces an entry of the same name in place', () => {
    expect(nameFromFile('a.b.pdf')).toBe('a.b');
    expect(nameFromFile('.env')).toBe('.env');
    const list = [{ key: 'Resume', value: '', is_file: true, file_name: 'r.pdf' }, { key: 'Other', value: 'x' }];
    expect(withEntry(list, { key: 'Resume', value: 'text now' })).toEqual([{ key: 'Resume', value: 'text now' }, { key: 'Other', value: 'x' }]);
  });
});

type Vault = Record<string, unknown>;

/** A vault behind `vault_get` and `vault_set`; a path mapped to a function answers with it. */
function vaultShell(vault: Vault, failing: Record<string, () => unknown> = {}) {
  return new FakeShell()
    .answer('vault_get', (a: Record<string, unknown>) => {
      const path = String(a['field_path']);
      if (failing[path]) return failing[path]();
      return { value: vault[path] ?? null };
    })
    .answer('vault_set', (a: Record<string, unknown>) => {
      vault[String(a['field_path'])] = a['value'];
      return { status: 'ok' };
    });
}

const mount = (shell: FakeShell) => openPage('/my-info', [{ path: 'my-info', component: MyInfoPage }], shell);

describe('Identity & Data page', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    sessionStorage.clear();
    localStorage.clear();
  });

  it('a stored record with only ssn opens in the edit mode', async () => {
    sessionStorage.setItem('myinfo_viewmode', 'true');
    const { el } = await mount(vaultShell({ user_profile: { ssn: '123456789' } }));
    expect(el().querySelector('.edit-card')).not.toBeNull();
    expect(sessionStorage.getItem('myinfo_viewmode')).toBe('false');
  });

  it('a stored record with a name opens masked in the view mode', async () => {
    const { el } = await mount(vaultShell({ user_profile: { first_name: 'Ann', ssn: '123456789', drivers_license: 'D1234567', date_of_birth: '1990-04-01' } }));
    const rows = Object.fromEntries([...el().querySelectorAll('.view-row')].map((r) => [r.getAttribute('data-field'), r.querySelector('dd')!.textContent!.trim()]));
    expect(rows).toEqual({ name: 'Ann', ssn: '***-**-6789', drivers_license: '****4567', date_of_birth: '**/**/1990' });
  });

  it('Save stores the normal forms, drops cleared fields and switches to the view mode', async () => {
    const vault: Vault = { user_profile: { first_name: 'ann', city: 'Boston', phone: '5551234567' } };
    const { el, click, type } = await mount(vaultShell(vault));
    await click('.edit-profile');
    expect(sessionStorage.getItem('myinfo_viewmode')).toBe('false');
    await type('.field-city', '');
    await type('.field-state', ' ny ');
    await type('.field-street_address', '  12 MAIN st ');
    await click('.save-profile');
    expect(vault['user_profile']).toEqual({ first_name: 'Ann', phone: '(555) 123-4567', state: 'NY', street_address: '12 Main St' });
    expect(el().querySelector('.banner-success')!.textContent).toContain('Profile saved and encrypted in vault.');
    expect(el().querySelector('.view-card')).not.toBeNull();
    expect(sessionStorage.getItem('myinfo_viewmode')).toBe('true');
  });

  it.each([
    ['a locked vault (a text without message)', () => Promise.reject('Vault is locked'), 'Failed to load profile'],
    ['a time-out (with its message)', () => Promise.reject(new Error('vault_get timed out after 8000ms')), 'vault_get timed out after 8000ms'],
    ['nothing stored', () => Promise.reject('No value at user_profile'), ''],
  ])('a failed profile load through %s', async (_name, fail, shown) => {
    const { el } = await mount(vaultShell({}, { user_profile: fail }));
    expect(el().querySelector('.banner-error')?.textContent?.trim() ?? '').toContain(shown);
    if (!shown) expect(el().querySelector('.banner-error')).toBeNull();
  });

  it('a failed passphrase read keeps the lock; Unlock reads again, then opens for the right passphrase only', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let readable = false;
    const shell = vaultShell({ 'security.passphrase': ' open sesame ' }, { 'security.passphrase': () => (readable ? { value: ' open sesame ' } : Promise.reject('Vault is locked')) });
    const { el, click, type, render } = await mount(shell);
    expect(el().querySelector('.lock-panel')).not.toBeNull();
    expect(el().querySelector('.field-ssn')).toBeNull();

    await type('.passphrase', 'open sesame');
    await click('.unlock');
    expect(el().querySelector('.passphrase-error')!.textContent).toBe('Could not verify passphrase.');
    vi.advanceTimersByTime(3_000);
    await render();
    expect(el().querySelector('.passphrase-error')!.textContent).toBe('');

    readable = true;
    await type('.passphrase', 'wrong');
    await click('.unlock');
    expect(el().querySelector('.passphrase-error')!.textContent).toBe('Incorrect passphrase.');
    await type('.passphrase', 'open sesame ');
    await click('.unlock');
    expect(el().querySelector('.lock-panel')).toBeNull();
    const ssn = el().querySelector('.field-ssn') as HTMLInputElement;
    expect([ssn.type, ssn.getAttribute('autocomplete')]).toEqual(['password', 'off']);
    expect(shell.callsOf('vault_get').filter((a) => a['field_path'] === 'security.passphrase').length).toBe(4);
  });

  it('with no passphrase stored the sensitive fields are editable at once', async () => {
    const { el } = await mount(vaultShell({}));
    expect(el().querySelector('.lock-panel')).toBeNull();
    expect(el().querySelector('.field-drivers_license')).not.toBeNull();
  });

  it('a chosen file names the entry, goes to local storage, and only its name goes to the vault; delete removes both', async () => {
    const vault: Vault = { user_profile: { first_name: 'Ann' }, user_info_extra: [{ key: 'Notes', value: 'x' }] };
    const { el, click, render } = await mount(vaultShell(vault));
    await click('.add-info');
    await click('.mode-file');
    const save = () => document.querySelector('.save-extra') as HTMLButtonElement;
    expect(save().disabled).toBe(true);
    const input = document.querySelector('.extra-file') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [new File(['hello'], 'a.b.pdf', { type: 'application/pdf' })] });
    input.dispatchEvent(new Event('change'));
    await vi.waitFor(async () => {
      await render();
      expect(save().disabled).toBe(false);
    });
    expect((document.querySelector('.extra-key') as HTMLInputElement).value).toBe('a.b');
    save().click();
    await render();
    expect(vault['user_info_extra']).toEqual([{ key: 'Notes', value: 'x' }, { key: 'a.b', value: '', is_file: true, file_name: 'a.b.pdf' }]);
    expect(localStorage.getItem('kelo_userfile_a.b')).toMatch(/^data:application\/pdf;base64,/);
    expect(document.querySelector('[role="dialog"]')).toBeNull();

    await click('.delete-extra', 1);
    expect(vault['user_info_extra']).toEqual([{ key: 'Notes', value: 'x' }]);
    expect(localStorage.getItem('kelo_userfile_a.b')).toBeNull();
    expect(el().querySelectorAll('.extra-row').length).toBe(1);
  });

  it('a failed store of an extra entry keeps the dialog open with the failure', async () => {
    const shell = vaultShell({ user_profile: { first_name: 'Ann' } }).answer('vault_set', () => Promise.reject(new Error('Vault is locked')));
    const { click, render } = await mount(shell);
    await click('.add-info');
    const key = document.querySelector('.extra-key') as HTMLInputElement;
    key.value = 'Card';
    key.dispatchEvent(new Event('input'));
    await render();
    (document.querySelector('.save-extra') as HTMLButtonElement).click();
    await render();
    expect(document.querySelector('[role="dialog"] .banner-error')!.textContent).toContain('Vault is locked');
  });
});
