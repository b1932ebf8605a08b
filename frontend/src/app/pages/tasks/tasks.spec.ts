import { TestBed } from '@angular/core/testing';
import { FakeShell, flush } from '../../../testing/fake-shell';
import { BridgeService } from '../../core/bridge.service';
import { openPage } from '../testing/page-harness';
import { tasksRoutes } from '../../app.routes';
import { runsFromAnswer } from '../../services/tasks.service';
import { SAMPLE_JOBS } from './tasks.data';
import { jobCreateArgs } from './tasks-jobs';
import { TasksLayout } from './tasks-layout';
import { cronToEnglish } from './tasks-logic';

describe('cron in English', () => {
  it.each([
    ['* * * * *', 'Every minute'],
    ['*/15 * * * *', 'Every 15 minutes'],
    ['0 */2 * * *', 'Every 2 hours'],
    ['0 * * * *', 'Every hour'],
    ['30 * * * *', 'Every hour at :30'],
    ['0 9 * * *', 'Daily at 9 AM'],
    ['30 17 * * *', 'Daily at 5:30 PM'],
    ['0 9,17 * * *', 'Daily at 9 AM'],
    ['5 12 * * 1-5', 'Weekdays at 12:05 PM'],
    ['0 17 * * 5', 'Fridays at 5 PM'],
    ['0 0 * * 7', 'Sundays at 12 AM'],
    ['0 9 1 * *', '0 9 1 * *'],
    ['0 9 * * 1,3', '0 9 * * 1,3'],
    ['* 9 * * *', '* 9 * * *'],
    ['0 0 9 * * *', '0 0 9 * * *'],
    ['garbage', 'garbage'],
  ])('%s reads %j', (cron, text) => expect(cronToEnglish(cron)).toBe(text));
});

describe('job creation arguments', () => {
  it('reads the schedule and names the job; "every minute" queues a one-time task', () => {
    expect(jobCreateArgs(SAMPLE_JOBS[1].instruction)).toEqual({
      instruction: SAMPLE_JOBS[1].instruction,
      cron: '0 9 * * *',
      name: 'My email + summarize urgent items',
    });
    expect(jobCreateArgs(SAMPLE_JOBS[3].instruction).cron).toBe('0 9 * * *');
    expect(jobCreateArgs('Ping the server every minute')).toEqual({ instruction: 'Ping the server every minute' });
  });
});

describe('history adapter', () => {
  it('maps the bare list: active is RUNNING, others upper case, seconds to dates', () => {
    const rows = runsFromAnswer([null, { id: 'a', instruction: 'x', status: 'active', created_at: 1_700_000_000 }, { id: 'b', status: 'failed' }]);
    expect(rows.map((r) => [r.id, r.state, r.type])).toEqual([
      ['a', 'RUNNING', 'GENERAL'],
      ['b', 'FAILED', 'GENERAL'],
    ]);
    expect(rows[0].createdAt).toBe(new Date(1_700_000_000_000).toISOString());
    expect(rows[0].auditTrail).toEqual([]);
    expect(rows[0].usage).toBeUndefined();
  });

  it("reads a run's name and usage; an entry without them has neither", () => {
    const rows = runsFromAnswer([
      { id: 'j', name: 'Weather', instruction: 'Check the weather at 8am', status: 'completed', usage: { total_tokens: 1234, cost_usd: 0.02 } },
      { id: 'c', name: null, instruction: 'Chat task', status: 'completed', usage: null },
      { id: 'b', name: '  ', instruction: 'x', status: 'failed', usage: { total_tokens: 'many' } },
    ]);
    expect(rows.map((r) => [r.id, r.name, r.usage])).toEqual([
      ['j', 'Weather', { total_tokens: 1234, cost_usd: 0.02 }],
      ['c', undefined, undefined],
      ['b', undefined, undefined],
    ]);
  });

  it('keeps the steps a task did not run in its audit trail', () => {
    const [row] = runsFromAnswer([
      {
        id: 'a',
        status: 'completed',
        audit_trail: [{ action: 'Step not run: consent refused', details: 'mail.send_email — denied by the user', timestamp: 1_700_000_000 }],
      },
    ]);
    expect(row.auditTrail).toEqual([
      { action: 'Step not run: consent refused', details: 'mail.send_email — denied by the user', timestamp: new Date(1_700_000_000_000).toISOString() },
    ]);
  });
});

async function mount(url: string, shell: FakeShell) {
  const page = await openPage(url, [{ path: 'kelo-tasks', component: TasksLayout, children: tasksRoutes }, { path: 'kelo-chat', children: [] }], shell);
  await TestBed.inject(BridgeService).connect();
  await page.render();
  return page;
}

describe('task pages', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('Runs: lists, takes finished states, filters, and Clear All counts every row', async () => {
    const shell = new FakeShell()
      .answer('get_task_history', [
        { id: 't1', instruction: 'Check mail', status: 'active', created_at: 1_700_000_000 },
        { id: 't2', name: 'Digest', instruction: 'Sum up', status: 'completed', created_at: 1_700_000_000, usage: { total_tokens: 1500, cost_usd: 0.004 } },
      ])
      .answer('clear_task_history', { status: 'cleared' });
    const { el, render, click } = await mount('/kelo-tasks/history', shell);
    expect(el().querySelectorAll('.run-row').length).toBe(2);
    expect(el().querySelector('.stop-all')!.textContent).toContain('Stop All (1)');
    const digest = el().querySelectorAll('.run-row')[1];
    expect(digest.querySelector('.run-name')!.textContent).toBe('Digest');
    expect(digest.querySelector('.run-tokens')!.textContent!.trim()).toBe(`${(1500).toLocaleString()} · <$0.01`);
    // The disclosure button opens the audit trail, and says so.
    const toggle = digest.querySelector('.run-toggle') as HTMLButtonElement;
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    toggle.click();
    await render();
    expect((el().querySelectorAll('.run-row')[1].querySelector('.run-toggle') as HTMLElement).getAttribute('aria-expanded')).toBe('true');
    expect(el().querySelector('.audit-row')!.textContent).toContain('No audit trail available for this task.');

    shell.emit('task_finished', { task_id: 't1', state: 'FAILED' });
    shell.emit('task_finished', { task_id: 'zz', state: 'COMPLETED' });
    await render();
    const rows = [...el().querySelectorAll('.run-row')].map((r) => r.textContent!.replace(/\s+/g, ' '));
    expect(rows[0]).toContain('Task completed');
    expect(rows[0]).toContain('GENERAL');
    expect(rows[1]).toContain('FAILED');

    await click('.filter', 3); // Failed
    expect(el().querySelector('.run-count')!.textContent).toBe('1 run · failed');
    await click('.clear-all');
    expect(document.querySelector('[role="dialog"]')!.textContent).toContain('delete all 3 tasks from history');
    (document.querySelector('.btn-danger') as HTMLButtonElement).click();
    await render();
    expect(shell.callsOf('clear_task_history')).toEqual([{}]);
    expect(el().querySelector('.runs-empty')!.textContent).toContain('No failed runs');
  });

  it('Runs: with no answer in 5 s the page shows the empty view and ignores a late answer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    let late: (v: unknown) => void = () => undefined;
    const shell = new FakeShell().answer('get_task_history', () => new Promise((r) => (late = r)));
    const { el, render } = await mount('/kelo-tasks/history', shell);
    vi.advanceTimersByTime(5_000);
    await render();
    expect(el().querySelector('.runs-empty')!.textContent).toContain('No runs yet');
    late([{ id: 't1', instruction: 'x', status: 'completed', created_at: 1 }]);
    await render();
    expect(el().querySelectorAll('.run-row').length).toBe(0);
  });

  it('Scheduled: retries while the back end starts, lists, creates and toggles; a paused job has no next run', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let starting = true;
    const shell = new FakeShell()
      .answer('job_list', () =>
        starting
          ? Promise.reject('state not managed for field `state`')
          : { scheduled: [{ id: 'j1', name: '', instruction: 'Check my inbox and sort it out', cron: '0 17 * * 5', enabled: true, next_run: '2026-12-18T17:00:00Z' }] },
      )
      .answer('job_create', { id: 'j2', type: 'scheduled' })
      .answer('job_toggle', { status: 'ok' });
    const { el, render, click } = await mount('/kelo-tasks/jobs', shell);
    expect(el().querySelector('[role="alert"]')).toBeNull();
    starting = false;
    vi.advanceTimersByTime(1_000);
    await render();
    expect(el().querySelector('.job-schedule')!.textContent).toBe('Fridays at 5 PM');
    expect(el().querySelector('.job-row a')!.textContent!.trim()).toBe('Check my inbox and sort it out');
    expect(el().querySelector('.job-row .next-run')!.textContent).toContain('Dec 18');

    await click('.sample', 1);
    await click('.create-job');
    expect(shell.callsOf('job_create')[0]).toMatchObject({ cron: '0 9 * * *' });
    await click('.toggle-job');
    expect(shell.callsOf('job_toggle')).toEqual([{ id: 'j1', enabled: false }]);
    expect(el().querySelector('.job-row')!.textContent).toContain('Paused');
    expect(el().querySelector('.job-row .next-run')!.textContent).toBe('—');
  });

  it('Job detail: an unknown job shows the back end text; a blank rename sends nothing', async () => {
    const shell = new FakeShell().answer('job_get', (a: Record<string, unknown>) =>
      a['id'] === 'nope'
        ? Promise.reject('Job nope not found')
        : { job: { id: 'j1', name: 'Mail', instruction: 'Check mail', cron: '0 9 * * *', enabled: false, next_run: '2026-12-18T09:00:00Z' }, runs: [] },
    );
    const first = await mount('/kelo-tasks/jobs/nope', shell);
    expect(first.el().querySelector('.job-error')!.textContent).toBe('Job nope not found');
    expect(first.el().querySelector('.job-header')).toBeNull();

    await first.harness.navigateByUrl('/kelo-tasks/jobs/j1');
    await first.render();
    expect(first.el().querySelector('.job-title')!.textContent).toBe('Mail');
    expect(first.el().querySelector('.job-header')!.textContent).not.toContain('Next run');
    await first.click('.rename');
    const input = first.el().querySelector('.rename-input') as HTMLInputElement;
    input.value = '   ';
    input.dispatchEvent(new Event('input'));
    await first.click('.save-rename');
    expect(shell.callsOf('job_rename')).toEqual([]);
  });
});
