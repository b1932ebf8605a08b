import { TestBed } from '@angular/core/testing';
import { FakeShell } from '../../../testing/fake-shell';
import { CloudAccountService, CloudAccount } from '../../core/cloud-account.service';
import { openPage } from '../testing/page-harness';
import { AccountPage } from './account';

const developer: CloudAccount = { email: 'dev@example.com', user_id: 'u1', display_name: 'Dee', is_developer: true };
const balance = (available: number, status = 'active') => ({ held_cents: 100, available_cents: available, paid_out_cents: 0, stripe_connect_status: status });

const PAYOUT_COMMANDS = ['connect_balance', 'payout_history', 'connect_status', 'connect_onboard', 'connect_dashboard', 'connect_withdraw'];

async function mount(shell: FakeShell, account: CloudAccount) {
  const page = await openPage('/blank', [{ path: 'blank', children: [] }, { path: 'account', component: AccountPage }, { path: 'login', children: [] }], shell);
  const cloud = TestBed.inject(CloudAccountService);
  cloud.authenticated.set(true);
  cloud.account.set(account);
  await page.harness.navigateByUrl('/account');
  await page.render();
  return { ...page, cloud };
}

const developerShell = (available = 4999) =>
  new FakeShell()
    .answer('connect_balance', balance(available))
    .answer('connect_status', balance(available))
    .answer('payout_history', {
      payouts: [
        { payout_id: 'p1', amount_cents: 1250, created_at: '2026-03-05T10:00:00Z', status: 'completed' },
        { payout_id: 'p2', amount_cents: 300, requested_at: '2026-03-06T10:00:00Z', status: 'processing' },
      ],
    })
    .answer('dev_profile_get', { user_id: 'u1', bio: 'Builds bots', skills: ['python', 'ocr'] });

describe('Account page', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    localStorage.clear();
  });

  it.each([
    [4999, true],
    [5000, false],
  ])('an available balance of %i cents leaves Withdraw disabled: %s', async (cents, disabled) => {
    const { el } = await mount(developerShell(cents), developer);
    const button = el().querySelector('.withdraw') as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
    expect(button.textContent!.trim()).toBe(`Withdraw $${(cents / 100).toFixed(2)}`);
    expect(el().querySelector('.connect-text')!.textContent).toBe('Connected — payouts enabled');
    const rows = [...el().querySelectorAll('.payout-row')].map((r) => [...r.children].map((c) => c.textContent!.trim()));
    expect(rows).toEqual([
      ['$12.50', new Date('2026-03-05T10:00:00Z').toLocaleDateString(undefined, { dateStyle: 'medium' }), 'completed'],
      ['$3.00', '', 'processing'],
    ]);
    expect((el().querySelector('.dev-skills') as HTMLInputElement).value).toBe('python, ocr');
  });

  it('a withdrawal asks for the whole balance, shows its amount and reloads balance and payouts', async () => {
    const shell = developerShell(5000).answer('connect_withdraw', { payout_id: 'p2', amount_cents: 5000 });
    const { el, click } = await mount(shell, developer);
    await click('.withdraw');
    expect(shell.callsOf('connect_withdraw')).toEqual([{ amount_cents: 5000 }]);
    expect(el().querySelector('.banner-success')!.textContent).toContain('Withdrawal of $50.00 initiated.');
    expect(shell.callsOf('connect_balance').length).toBe(2);
    expect(shell.callsOf('payout_history').length).toBe(2);
  });

  it('an account that is not a developer makes no payout call and still edits its profile', async () => {
    const shell = new FakeShell().answer('dev_profile_get', () => Promise.reject('Not Found'));
    const { el } = await mount(shell, { email: 'a@example.com', user_id: 'u2', is_developer: false });
    expect(shell.calls.filter((c) => PAYOUT_COMMANDS.includes(c.cmd))).toEqual([]);
    expect(el().querySelector('.payout-card')).toBeNull();
    expect(shell.callsOf('dev_profile_get')).toEqual([{ user_id: 'u2' }]);
    expect(el().querySelector('.profile-loading')).toBeNull();
    expect((el().querySelector('.dev-bio') as HTMLTextAreaElement).value).toBe('');
  });

  it('sends the skills as trimmed non-empty tags and the texts trimmed', async () => {
    const shell = developerShell().answer('dev_profile_update', { user_id: 'u1' });
    const { el, type, click } = await mount(shell, developer);
    await type('.dev-skills', ' python ,, web scraping , ,ocr ');
    await type('.dev-bio', '  I build bots  ');
    await click('.save-dev-profile');
    expect(shell.callsOf('dev_profile_update')).toEqual([{ bio: 'I build bots', skills: ['python', 'web scraping', 'ocr'], experience: '', portfolio_url: '', github_url: '' }]);
    expect(el().querySelector('.profile-card .banner-success')!.textContent).toContain('Profile saved!');
  });

  it.each([
    ['succeeds', { status: 'ok' }],
    ['fails', () => Promise.reject('Failed to refresh Connect status')],
  ])('returning from onboarding asks the status once after the refresh %s', async (_name, refresh) => {
    const shell = developerShell().answer('connect_refresh', refresh);
    const { render, el } = await mount(shell, developer);
    shell.answer('connect_status', balance(4999, 'pending'));
    shell.emit('kelo_protocol', { action: 'checkout/success', params: {} });
    shell.emit('kelo_protocol', { action: 'connect/return', params: {} });
    await render();
    expect(shell.callsOf('connect_refresh').length).toBe(1);
    expect(shell.callsOf('connect_status').length).toBe(2);
    expect(el().querySelector('.connect-badge')!.textContent!.trim()).toBe('Pending');
    expect((el().querySelector('.set-up-payouts') as HTMLButtonElement).disabled).toBe(false);
  });

  it('a payout failure during a wait is shown; outside a wait it is not', async () => {
    const shell = developerShell()
      .answer('connect_balance', balance(0, 'none'))
      .answer('connect_status', balance(0, 'none'))
      .answer('payout_history', () => Promise.reject('Failed to fetch payout history'))
      .answer('connect_onboard', () => Promise.reject('You must be logged in to connect a bank account.'));
    const { el, click } = await mount(shell, developer);
    expect(el().querySelector('.payout-card .banner-error')).toBeNull();
    await click('.set-up-payouts');
    expect(el().querySelector('.payout-card .banner-error')!.textContent).toContain('You must be logged in to connect a bank account.');
    expect((el().querySelector('.set-up-payouts') as HTMLButtonElement).textContent!.trim()).toBe('Set Up Payouts');
  });

  it('onboarding opens the answer link in the system browser; Logout signs out', async () => {
    const shell = developerShell()
      .answer('connect_balance', balance(0, 'restricted'))
      .answer('connect_status', balance(0, 'restricted'))
      .answer('connect_onboard', { url: 'https://connect.example/onboard' })
      .answer('open_external', { status: 'ok' });
    const { click, cloud } = await mount(shell, developer);
    await click('.set-up-payouts');
    expect(shell.callsOf('open_external')).toEqual([{ url: 'https://connect.example/onboard' }]);
    await click('.logout');
    expect(cloud.authenticated()).toBe(false);
    expect(shell.callsOf('cloud_logout')).toEqual([{}]);
  });
});
