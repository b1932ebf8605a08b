import { Type } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { FakeShell, flush } from '../../../testing/fake-shell';
import { KELO_SHELL } from '../../core/shell';
import { SnapTradeSetup } from './snaptrade-setup';
import { TellerSetup } from './teller-setup';

async function mount<T>(type: Type<T>, shell: FakeShell, inputs: Record<string, string>) {
  TestBed.configureTestingModule({ providers: [{ provide: KELO_SHELL, useValue: () => shell }] });
  const fixture = TestBed.createComponent(type);
  for (const [k, v] of Object.entries(inputs)) fixture.componentRef.setInput(k, v);
  const render = async () => {
    for (let i = 0; i < 3; i++) await flush();
    fixture.detectChanges();
    await flush();
    fixture.detectChanges();
  };
  fixture.detectChanges();
  await render();
  const doc = () => document.body;
  const q = (sel: string) => doc().querySelector(sel) as HTMLElement | null;
  const click = async (sel: string) => {
    q(sel)!.click();
    await render();
  };
  return { fixture, comp: fixture.componentInstance, render, q, click };
}

describe('bank set-up dialog', () => {
  const linked = { enrollments: [{ enrollment_id: 'e1', institution_name: 'Chase', account_count: 1, accounts: [{ name: 'Checking', subtype: 'checking', last_four: '1234' }] }] };

  it.each([
    ['not configured', { configured: false }, 'Chase', 1, false],
    ['the status call refused', null, 'Chase', 1, false],
    ['configured, from a bank card', { configured: true, app_id_preview: 'app_1…' }, 'Chase', 2, false],
    ['configured, no bank, enrollments exist', { configured: true }, '', 3, true],
    ['configured, no bank, none linked', { configured: true }, '', 2, true],
  ])('%s: step %#', async (name, status, bankName, step, lists) => {
    const shell = new FakeShell().answer('teller_list_enrollments', name.includes('none linked') ? { enrollments: [] } : linked);
    if (status) shell.answer('teller_has_credentials', status);
    const { comp } = await mount(TellerSetup, shell, { bankName });
    expect(comp.step()).toBe(step);
    expect(shell.callsOf('teller_list_enrollments').length > 0).toBe(lists);
    TestBed.resetTestingModule();
  });

  it('imports a zip by a backslash path, sends the trimmed id, and follows the enrollment to step 3', async () => {
    const shell = new FakeShell()
      .answer('teller_has_credentials', { configured: false })
      .answer('plugin:dialog|open', 'C:\\Users\\me\\teller.zip')
      .answer('teller_save_credentials', null)
      .answer('teller_start_connect', null)
      .answer('teller_list_enrollments', linked);
    const { comp, q, click, render } = await mount(TellerSetup, shell, { bankName: 'Chase' });
    await click('.zip-drop');
    expect(q('.zip-drop')!.textContent).toContain('teller.zip');
    comp.appId.set('   ');
    await render();
    expect((q('.next') as HTMLButtonElement).disabled).toBe(true);
    comp.appId.set(' app_123 ');
    await render();
    await click('.next');
    expect(shell.callsOf('teller_save_credentials')).toEqual([{ zip_path: 'C:\\Users\\me\\teller.zip', app_id: 'app_123' }]);
    expect(shell.callsOf('plugin:dialog|open')[0]).toMatchObject({ options: { multiple: false, filters: [{ name: 'Teller Certificate', extensions: ['zip'] }] } });
    await click('.step-2 .connect');
    expect(q('.waiting')!.textContent).toContain('Waiting for bank connection…');
    shell.emit('teller_enrollment_complete', { success: false });
    await render();
    expect(q('.connect-error')!.textContent).toContain('Bank connection failed. Please try again.');
    shell.emit('teller_enrollment_complete', { success: true, enrollment_id: 'e1' });
    await render();
    expect(comp.step()).toBe(3);
    expect(q('.account')!.textContent).toBe('Checking (checking) ····1234');
  });

  it('removing the last enrollment returns to step 2; a refused removal keeps it', async () => {
    let refuse = true;
    const shell = new FakeShell()
      .answer('teller_has_credentials', { configured: true })
      .answer('teller_list_enrollments', linked)
      .answer('teller_remove_enrollment', () => {
        if (refuse) throw 'nope';
        return null;
      });
    const { comp } = await mount(TellerSetup, shell, { bankName: '' });
    await comp.removeEnrollment('e1');
    expect(comp.enrollments().length).toBe(1);
    refuse = false;
    await comp.removeEnrollment('e1');
    expect(comp.step()).toBe(2);
  });
});

describe('brokerage set-up dialog', () => {
  const auths = { authorizations: [{ id: 'a1', brokerage_name: 'Robinhood', brokerage_slug: 'ROBINHOOD', account_count: 1, accounts: [] }, { id: 'a2', brokerage_name: 'Kraken', brokerage_slug: 'KRAKEN', account_count: 2 }] };

  it.each([
    ['not configured', { configured: false }, 'ROBINHOOD', 1],
    ['configured, from a broker card', { configured: true }, 'ROBINHOOD', 2],
    ['configured, from the SnapTrade card', { configured: true }, '', 3],
  ])('%s', async (_n, status, slug, step) => {
    const shell = new FakeShell().answer('snaptrade_has_credentials', status).answer('snaptrade_list_authorizations', auths).answer('snaptrade_get_auto_trade', { enabled: true });
    const { comp } = await mount(SnapTradeSetup, shell, { brokerSlug: slug, brokerName: slug ? 'Robinhood' : '' });
    expect(comp.step()).toBe(step);
    TestBed.resetTestingModule();
  });

  it('saves keys with a 6-character preview, and "Connect Another" forgets the broker', async () => {
    const shell = new FakeShell()
      .answer('snaptrade_has_credentials', { configured: false })
      .answer('snaptrade_save_credentials', null)
      .answer('snaptrade_start_connect', null)
      .answer('snaptrade_list_authorizations', auths)
      .answer('snaptrade_get_auto_trade', (a: Record<string, unknown>) => {
        if (a['broker_slug'] === 'KRAKEN') throw 'read failed';
        return { enabled: true };
      });
    const { comp, q, click, render } = await mount(SnapTradeSetup, shell, { brokerSlug: 'ROBINHOOD', brokerName: 'Robinhood' });
    comp.clientId.set(' abcdefghij ');
    comp.consumerKey.set(' key ');
    await render();
    await click('.next');
    expect(shell.callsOf('snaptrade_save_credentials')).toEqual([{ client_id: 'abcdefghij', consumer_key: 'key' }]);
    expect(q('.preview')!.textContent).toContain('API keys: abcdef…');
    await click('.step-2 .connect');
    shell.emit('snaptrade_broker_connected', { success: true, authorization_id: 'a1' });
    await render();
    expect(comp.step()).toBe(3);
    expect(comp.autoTradeMap()).toEqual({ ROBINHOOD: true, KRAKEN: false });
    await click('.connect-another');
    await click('.step-2 .connect');
    expect(shell.callsOf('snaptrade_start_connect')).toEqual([{ broker_slug: 'ROBINHOOD' }, { broker_slug: '' }]);
  });

  it('a refused removal keeps the row with its text; removing the last returns to step 2', async () => {
    let refuse = true;
    const shell = new FakeShell()
      .answer('snaptrade_has_credentials', { configured: true })
      .answer('snaptrade_list_authorizations', { authorizations: [auths.authorizations[0]] })
      .answer('snaptrade_get_auto_trade', { enabled: false })
      .answer('snaptrade_remove_authorization', () => {
        if (refuse) throw '';
        return null;
      });
    const { comp, q, render } = await mount(SnapTradeSetup, shell, { brokerSlug: '', brokerName: '' });
    await comp.removeAuthorization('a1');
    await render();
    expect(q('.remove-error')!.textContent).toContain('Failed to remove broker. Try again.');
    refuse = false;
    await comp.removeAuthorization('a1');
    expect(comp.step()).toBe(2);
  });
});
