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
  it('reads the schedule and names the job; "every minute" is a job too; a text without a schedule runs once', () => {
    expect(jobCreateArgs(SAMPLE_JOBS[1].instruction)).toEqual({
      instruction: SAMPLE_JOBS[1].instruction,
      cron: '0 9 * * *',
      name: 'Check my email and summarize urgent items',
    });
    expect(jobCreateArgs(SAMPLE_JOBS[2].instruction).cron).toBe('0 8 * * *');
    expect(jobCreateArgs(SAMPLE_JOBS[3].instruction)).toEqual({ instruction: SAMPLE_JOBS[3].instruction });
    expect(jobCreateArgs(SAMPLE_JOBS[4].instruction).cron).toBe('0 17 * * 5');
    expect(jobCreateArgs('Ping the server every minute')).toEqual({ instruction: 'Ping the server every minute', cron: '* * * * *', name: 'Ping the server' });
    expect(jobCreateArgs('Tidy up my downloads')).toEqual({ instruction: 'Tidy up my downloads' });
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

  it('Runs: a run waiting for another task reads WAITING and can be stopped; a wait or an end reads the rows again', async () => {
    const row = (status: string) => ({ id: 'q1', instruction: 'Scheduled mail', status, created_at: 1_700_000_000 });
    let history = [row('active')];
    const shell = new FakeShell().answer('get_task_history', () => history).answer('stop_task', { status: 'stopped' });
    const { el, render, click } = await mount('/kelo-tasks/history', shell);
    expect(el().querySelector('.run-waiting')).toBeNull();

    // The event names the runner's task, not the queue row: the rows are read again.
    history = [row('waiting')];
    shell.emit('task_waiting', { task_id: 'runner-task', message: 'Waiting for another task to finish' });
    await render();
    expect(el().querySelector('.run-row')!.textContent).toContain('WAITING');
    expect(el().querySelector('.run-waiting')!.textContent).toBe('Waiting');
    expect(el().querySelector('.stop-all')!.textContent).toContain('Stop All (1)');

    // Another run's end lets it onto the gateway.
    history = [row('active')];
    shell.emit('task_finished', { task_id: 'other', state: 'COMPLETED' });
    await render();
    expect(el().querySelector('.run-waiting')).toBeNull();
    expect(el().querySelector('.run-row')!.textContent).toContain('RUNNING');

    history = [row('waiting')];
    shell.emit('task_waiting', { task_id: 'runner-task' });
    await render();
    await click('.stop-run');
    expect(shell.callsOf('stop_task')).toEqual([{ task_id: 'q1' }]);
  });

  it("Runs: a row's controls name its task; after Stop, Stop All and Delete the focus stays on the list and the change is said", async () => {
    const shell = new FakeShell()
      .answer('get_task_history', [
        { id: 't1', instruction: 'Check mail', status: 'active', created_at: 1_700_000_000 },
        { id: 't2', name: 'Digest', instruction: 'Sum up', status: 'active', created_at: 1_700_000_000 },
        { id: 't3', instruction: 'Water the plants', status: 'completed', created_at: 1_700_000_000 },
      ])
      .answer('stop_task', { status: 'stopped' })
      .answer('delete_task', { status: 'deleted' });
    const { el, render } = await mount('/kelo-tasks/history', shell);
    const row = (id: string) => el().querySelector(`tr[data-run="${id}"]`) as HTMLElement;
    const names = (id: string) => [...row(id).querySelectorAll('.run-actions button')].map((b) => b.getAttribute('aria-label'));
    expect(names('t1')).toEqual(['Stop Check mail', 'Delete Check mail']);
    expect(names('t2')).toEqual(['Stop Digest', 'Delete Digest']);
    expect(names('t3')).toEqual(['Re-run Water the plants', 'Delete Water the plants']);
    const said = () => el().querySelector('[role="status"].runs-said')!.textContent!.trim();

    // Stop: its button goes; the row's own next control takes the focus.
    const stop = row('t1').querySelector('.stop-run') as HTMLButtonElement;
    stop.focus();
    stop.click();
    await render();
    expect(document.activeElement).toBe(row('t1').querySelector('.run-action'));
    expect(said()).toBe('Stopped Check mail.');

    // Stop All goes with the last running row: the list's heading takes the focus.
    (el().querySelector('.stop-all') as HTMLButtonElement).focus();
    (el().querySelector('.stop-all') as HTMLButtonElement).click();
    await render();
    expect(el().querySelector('.stop-all')).toBeNull();
    expect(document.activeElement).toBe(el().querySelector('.run-count'));
    expect(said()).toBe('Stopped Digest.');

    // Delete: the row that takes its place has the focus; the last row's goes to the one before.
    for (const [id, next] of [['t2', 't3'], ['t3', 't1']]) {
      (row(id).querySelector('.delete-run') as HTMLButtonElement).click();
      await render();
      (document.querySelector('.btn-danger') as HTMLButtonElement).click();
      await render();
      expect(row(id)).toBeNull();
      expect(document.activeElement).toBe(row(next).querySelector('.run-toggle'));
      expect(said()).toBe(`Deleted ${id === 't2' ? 'Digest' : 'Water the plants'}.`);
    }
    (row('t1').querySelector('.delete-run') as HTMLButtonElement).click();
    await render();
    (document.querySelector('.btn-danger') as HTMLButtonElement).click();
    await render();
    expect(document.activeElement).toBe(el().querySelector('.run-count'));
  });

  it('Job detail: a run waiting for another task says so, and a wait reads the runs again', async () => {
    let status = 'active';
    const shell = new FakeShell().answer('job_get', () => ({
      job: { id: 'j1', name: 'Mail', instruction: 'Check mail', cron: '0 9 * * *', enabled: true, next_run: '2026-12-18T09:00:00Z' },
      runs: [{ id: 'r1', status, created_at: 1_700_000_000, attempt: 0 }],
    }));
    const { el, render } = await mount('/kelo-tasks/jobs/j1', shell);
    expect(el().querySelector('.job-run')!.textContent).toContain('Task is running...');
    status = 'waiting';
    shell.emit('task_waiting', { task_id: 'runner-task' });
    await render();
    const run = el().querySelector('.job-run')!.textContent!;
    expect(run).toContain('Waiting...');
    expect(run).toContain('Waiting for another task to finish...');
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

  it("Scheduled: the delete question takes the focus on No; No and Escape keep the job with the focus back on Delete, Yes deletes", async () => {
    const shell = new FakeShell()
      .answer('job_list', { scheduled: [{ id: 'j1', name: 'Inbox', instruction: 'Check my inbox', cron: '0 17 * * 5', enabled: true }] })
      .answer('job_delete', { status: 'deleted' });
    const { el, render } = await mount('/kelo-tasks/jobs', shell);
    const focused = () => [...((document.activeElement as HTMLElement | null)?.classList ?? [])][0] ?? 'nothing';
    const ask = async () => {
      const del = el().querySelector('.delete-job') as HTMLButtonElement;
      del.focus();
      del.click();
      await render();
      expect(el().querySelector('.delete-question')!.textContent).toContain('Delete?');
      expect(focused()).toBe('keep-job');
    };
    await ask();
    (el().querySelector('.keep-job') as HTMLElement).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await render();
    expect(el().querySelector('.delete-question')).toBeNull();
    expect(focused()).toBe('delete-job');
    await ask();
    (el().querySelector('.keep-job') as HTMLButtonElement).click();
    await render();
    expect(el().querySelector('.delete-question')).toBeNull();
    expect(focused()).toBe('delete-job');
    expect(shell.callsOf('job_delete')).toEqual([]);
    await ask();
    (el().querySelector('.confirm-delete') as HTMLButtonElement).click();
    await render();
    expect(shell.callsOf('job_delete')).toEqual([{ id: 'j1', job_type: 'scheduled' }]);
  });

  it('Runs: shows the first page at once and asks each next page by its cursor until none is left', async () => {
    const entry = (id: string) => ({ id, instruction: `do ${id}`, status: 'completed', created_at: 1_700_000_000 });
    const pages: Record<string, unknown> = {
      '': { tasks: [entry('t3'), entry('t2')], next_cursor: 'c1' },
      c1: { tasks: [entry('t2'), entry('t1')], next_cursor: 'c2' },
      c2: { tasks: [entry('t0')], next_cursor: null },
    };
    const shell = new FakeShell().answer('get_task_history', (a: Record<string, unknown>) => pages[String(a['cursor'])]);
    const { el, click } = await mount('/kelo-tasks/history', shell);
    const ids = () => [...el().querySelectorAll('.run-row td:first-child')].map((td) => td.textContent!.trim());
    expect(ids()).toEqual(['t3', 't2']);
    await click('.load-more');
    // A row already shown (one that came in at the top meanwhile moves the pages) is not shown twice.
    expect(ids()).toEqual(['t3', 't2', 't1']);
    await click('.load-more');
    expect(ids()).toEqual(['t3', 't2', 't1', 't0']);
    expect(el().querySelector('.load-more')).toBeNull();
    expect(shell.callsOf('get_task_history')).toEqual([
      { limit: 50, cursor: '' },
      { limit: 50, cursor: 'c1' },
      { limit: 50, cursor: 'c2' },
    ]);
  });

  it('Job detail: more runs come by the cursor of the page before', async () => {
    const run = (id: string) => ({ id, status: 'failed', error: `error ${id}` });
    const job = { id: 'j1', name: 'Mail', instruction: 'Check mail', cron: '0 9 * * *', enabled: true };
    const shell = new FakeShell().answer('job_get', (a: Record<string, unknown>) =>
      a['cursor'] === 'r2' ? { job, runs: [run('r1')] } : { job, runs: [run('r3'), run('r2')], next_cursor: 'r2' },
    );
    const { el, click } = await mount('/kelo-tasks/jobs/j1', shell);
    expect(el().querySelectorAll('.job-run').length).toBe(2);
    await click('.load-more');
    expect([...el().querySelectorAll('.job-run')].map((r) => r.textContent!.trim())).toEqual(['error r3', 'error r2', 'error r1'].map((t) => expect.stringContaining(t)));
    expect(el().querySelector('.load-more')).toBeNull();
    expect(shell.callsOf('job_get')).toEqual([{ id: 'j1' }, { id: 'j1', cursor: 'r2' }]);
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
