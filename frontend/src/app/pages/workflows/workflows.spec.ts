import { TestBed } from '@angular/core/testing';
import { FakeShell } from '../../../testing/fake-shell';
import { CloudAccountService } from '../../core/cloud-account.service';
import { openPage } from '../testing/page-harness';
import { WebhooksPage, accountId, webhookAddress } from '../webhooks/webhooks';
import { WorkflowsPage } from './workflows';
import { WEBHOOK_PARSE_ERROR, WORKFLOW_PARSE_ERROR, proposeWebhook, proposeWorkflow, stepRecords, triggerLabel } from './workflows-logic';

describe('automation phrasing', () => {
  it('proposes a webhook from plain words', () => {
    expect(proposeWebhook('Triage email when triggered')).toEqual({ name: 'Email Triage Webhook', skill: 'email_triage', instruction_template: 'Triage email when triggered' });
    expect(proposeWebhook('open a dashboard')).toBeNull();
  });

  it('splits a workflow into recognised steps with its schedule', () => {
    const p = proposeWorkflow('Every morning, check email then summarize docs then send a digest')!;
    expect(p.trigger).toMatchObject({ type: 'cron', cron: '0 9 * * *', label: 'Daily at 9 AM' });
    expect(p.steps.map((s) => s.skill)).toEqual(['email_triage', 'doc_summarizer', 'email_composer']);
    expect(p.name).toBe('Email Triage → Doc Summarizer → Email Composer');
    expect(proposeWorkflow('open a dashboard, then write a poem')).toBeNull();
  });

  it.each([
    [null, 'Manual'],
    [{ type: 'webhook' }, 'Webhook'],
    [{ type: 'cron', cron: '' }, 'Scheduled'],
    [{ type: 'cron', cron: '0 */6 * * *' }, 'Every 6h'],
    [{ type: 'cron', cron: '15 * * * *' }, 'Hourly at :15'],
    [{ type: 'cron', cron: '0 * * * *' }, 'Every hour'],
    [{ type: 'cron', cron: '0 9 * * 1' }, '0 9 * * 1'],
    [{ type: 'cron', cron: '30 17 * * 1-5' }, 'Weekdays 5:30 PM'],
    [{ type: 'cron', cron: '0 9 * * *' }, 'Daily 9 AM'],
    [{ type: 'cron', cron: '0 9 * *' }, '0 9 * *'],
    [{ type: 'other' }, 'Manual'],
  ])('trigger %j reads %j', (trigger, label) => expect(triggerLabel(trigger)).toBe(label));

  it('merges a JSON override into the input and drops one that does not parse', () => {
    expect(
      stepRecords([
        { skill: 'email_triage', instruction: 'Go', override: '{"max": 5}' },
        { skill: 'doc_summarizer', instruction: '', override: '{max', outputKey: ' out ', approval: true },
      ]),
    ).toEqual([
      { id: 'step_1', skill: 'email_triage', input: { instruction: 'Go', max: 5 }, output_key: 'step_1', approval_gate: false },
      { id: 'step_2', skill: 'doc_summarizer', input: {}, output_key: 'out', approval_gate: true },
    ]);
  });
});

describe('webhook address', () => {
  it.each([
    [{ user_id: 'u-1', id: 'other' }, 'u-1'],
    [{ id: 'acct-9' }, 'acct-9'],
    [{ id: 42 }, '42'],
    [{ id: '  ' }, ''],
    [{ email: 'a@b.co' }, ''],
    [null, ''],
  ])('the account %j is addressed as %j', (account, id) => expect(accountId(account)).toBe(id));

  it.each([
    ['https://api.kelo.ai/webhooks', 'u-1', 'h1', 'https://api.kelo.ai/webhooks/u-1/h1'],
    ['http://127.0.0.1:9/webhooks/', 'u-1', 'h1', 'http://127.0.0.1:9/webhooks/u-1/h1'],
    ['https://api.kelo.ai/webhooks', 'a/b?c', 'h#1', 'https://api.kelo.ai/webhooks/a%2Fb%3Fc/h%231'],
    ['https://api.kelo.ai/webhooks', '', 'h1', ''],
  ])('root %s, account %j, hook %j: %j', (root, user, hook, url) => expect(webhookAddress(root, user, hook)).toBe(url));
});

async function mount(component: typeof WebhooksPage | typeof WorkflowsPage, path: string, shell: FakeShell) {
  const page = await openPage(`/${path}`, [{ path, component }], shell);
  shell.emit('backend_ready');
  await page.render();
  return page;
}

describe('automation pages without their back end', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => vi.restoreAllMocks());

  it('webhooks: the refusal shows and the list stays empty; an unknown skill is not sent', async () => {
    const shell = new FakeShell();
    const { el, click, type } = await mount(WebhooksPage, 'kelo-webhooks', shell);
    expect(el().querySelector('.banner')!.textContent).toContain('Command webhook_list not found');
    expect(el().querySelector('.empty')).not.toBeNull();
    await type('.describe', 'open a dashboard');
    await click('.parse');
    expect(el().querySelector('.parse-error')!.textContent).toBe(WEBHOOK_PARSE_ERROR);
    await click('.example', 1);
    expect(el().querySelector('.proposal-name')!.textContent).toBe('Email Triage Webhook');
    await click('.create-proposal');
    expect(shell.callsOf('webhook_create')).toEqual([{ name: 'Email Triage Webhook', skill_id: 'email_triage', instruction_template: 'Triage email when triggered' }]);
    expect(el().querySelector('.proposal')).not.toBeNull();
  });

  it('webhooks: signed out there is no address to copy, and with Remote Access off the page says deliveries cannot arrive', async () => {
    const shell = new FakeShell()
      .answer('cloud_account_status', { authenticated: false })
      .answer('mobile_access_get_status', { enabled: false })
      .answer('webhook_list', { webhooks: [{ hook_id: 'h1', name: 'Push', skill_id: 'email_triage' }] });
    const { el } = await mount(WebhooksPage, 'kelo-webhooks', shell);
    expect(el().querySelector('.address')).toBeNull();
    expect(el().querySelector('.copy')).toBeNull();
    expect(el().querySelector('.no-address')!.textContent).toContain('Sign in');
    expect(el().querySelector('.remote-access-needed')!.textContent).toContain('only while Remote Access is on');
    expect(el().querySelector('.remote-access-needed a')!.getAttribute('href')).toBe('/kelo-settings/relay');
  });

  it('webhooks: signed in to an account whose id is not known, the card says the address is missing', async () => {
    const shell = new FakeShell()
      .answer('cloud_account_status', { authenticated: true, account: { email: 'a@b.co' } })
      .answer('mobile_access_get_status', { enabled: true })
      .answer('webhook_list', { webhooks: [{ hook_id: 'h1', name: 'Push', skill_id: 'email_triage' }] });
    const page = await openPage('/kelo-webhooks', [{ path: 'kelo-webhooks', component: WebhooksPage }], shell);
    TestBed.inject(CloudAccountService).authenticated.set(true);
    shell.emit('backend_ready');
    await page.render();
    expect(page.el().querySelector('.address')).toBeNull();
    expect(page.el().querySelector('.no-address')!.textContent).toContain("does not know this account's id");
  });

  it('webhooks: only a hook with a signing secret shows as verified', async () => {
    const shell = new FakeShell().answer('webhook_list', {
      webhooks: [
        { hook_id: 'h1', name: 'Open', skill_id: 'email_triage', signed: false },
        { hook_id: 'h2', name: 'Signed', skill_id: 'email_triage', signed: true },
      ],
    });
    const { el } = await mount(WebhooksPage, 'kelo-webhooks', shell);
    const cards = el().querySelectorAll('.webhook-card');
    expect(cards.length).toBe(2);
    expect(cards[0].querySelector('.signed')).toBeNull();
    expect(cards[0].querySelector('.unsigned')!.textContent).toBe('Unsigned');
    expect(cards[0].textContent).not.toContain('Verified');
    expect(cards[1].querySelector('.signed')!.textContent).toContain('Verified');
  });

  it('webhooks: lists cards with their address, pauses on any answer and deletes on "deleted"', async () => {
    const shell = new FakeShell()
      .answer('cloud_account_status', { authenticated: true, account: { id: 'acct 7', email: 'a@b.co' } })
      .answer('mobile_access_get_status', { enabled: true })
      .answer('webhook_list', { webhooks: [{ hook_id: 'h1', name: 'Push', skill_id: 'email_triage', total_received: 3 }] })
      .answer('webhook_update', {})
      .answer('webhook_delete', { status: 'deleted' });
    const { el, click } = await mount(WebhooksPage, 'kelo-webhooks', shell);
    expect(el().querySelector('.address')!.textContent).toMatch(/\/webhooks\/acct%207\/h1$/);
    expect(el().querySelector('.remote-access-needed')).toBeNull();
    expect(el().querySelector('.webhook-card')!.textContent).toContain('Never triggered');
    await click('.toggle');
    expect(shell.callsOf('webhook_update')).toEqual([{ hook_id: 'h1', enabled: false }]);
    expect(el().querySelector('.webhook-card')!.textContent).toContain('Paused');
    await click('.delete');
    await click('.yes');
    expect(el().querySelectorAll('.webhook-card').length).toBe(0);
  });

  it('workflows: a webhook trigger takes a signing secret, trimmed, and sends none when it is blank', async () => {
    const shell = new FakeShell().answer('workflow_list', { workflows: [] }).answer('workflow_create', { id: 'w1' });
    const { el, render, harness } = await mount(WorkflowsPage, 'kelo-workflows', shell);
    const comp = harness.routeDebugElement!.componentInstance as WorkflowsPage;
    for (const typed of ['  s3cret ', '   ']) {
      comp.openBuilder();
      comp.name.set('Hooked');
      comp.addStep(0, 'doc_summarizer');
      comp.triggerType.set('webhook');
      await render();
      const field = el().querySelector<HTMLInputElement>('.wf-secret')!;
      expect(field.type).toBe('password');
      field.value = typed;
      field.dispatchEvent(new Event('input'));
      await render();
      await comp.createManual();
    }
    const sent = shell.callsOf('workflow_create').map((c) => c['trigger']);
    expect(sent).toEqual([{ type: 'webhook', secret: 's3cret' }, { type: 'webhook' }]);
    expect(comp.secret()).toBe('');
  });

  it('workflows: a proposal without a schedule reads "Manual" once', async () => {
    const shell = new FakeShell().answer('workflow_list', { workflows: [] });
    const { el, click, type } = await mount(WorkflowsPage, 'kelo-workflows', shell);
    await type('.describe', 'Triage email then summarize docs');
    await click('.parse');
    expect(el().querySelector('.proposal')!.textContent).toContain('Manual');
    expect(el().querySelector('.proposal')!.textContent).not.toContain('Manual · Manual');
  });

  it('workflows: the rejection shows on create and run; parse refusal sends nothing', async () => {
    const shell = new FakeShell().answer('workflow_list', { workflows: [{ id: 'w1', name: 'Daily', trigger: { type: 'cron', cron: '0 */6 * * *' }, steps: [{ skill: 'email_triage' }] }] });
    const { el, click, type, render, harness } = await mount(WorkflowsPage, 'kelo-workflows', shell);
    expect(el().querySelector('.trigger')!.textContent).toContain('Every 6h');
    await type('.describe', 'open a dashboard, then write a poem');
    await click('.parse');
    expect(el().querySelector('.parse-error')!.textContent).toBe(WORKFLOW_PARSE_ERROR);
    await click('.run');
    expect(el().querySelector('.wf-error')!.textContent).toContain('Command workflow_run not found');
    expect(el().querySelector('.running')).toBeNull();

    const comp = harness.routeDebugElement!.componentInstance as WorkflowsPage;
    comp.openBuilder();
    comp.name.set('Mine');
    comp.addStep(0, 'doc_summarizer');
    comp.addStep(0, 'email_triage');
    comp.triggerType.set('cron');
    comp.preset.set('');
    comp.customCron.set('5 4 * * *');
    await render();
    await click('.create-workflow');
    expect(shell.callsOf('workflow_create')[0]).toMatchObject({ name: 'Mine', trigger: { type: 'cron', cron: '5 4 * * *' }, on_error: 'stop' });
    expect((shell.callsOf('workflow_create')[0]['steps'] as { skill: string }[]).map((s) => s.skill)).toEqual(['email_triage', 'doc_summarizer']);
    expect(el().querySelector('.wf-error')!.textContent).toContain('Command workflow_create not found');
    expect(el().querySelector('.builder')).not.toBeNull();
    TestBed.resetTestingModule();
  });
});
