import { TestBed } from '@angular/core/testing';
import { FakeShell } from '../../../testing/fake-shell';
import { BridgeService } from '../../core/bridge.service';
import { openPage } from '../testing/page-harness';
import { AnalyticsPage } from './analytics';
import { costText, dayRowsFrom, dayText, durationText, tokensText } from './analytics-logic';

describe('analytics formats', () => {
  it.each([
    [costText, 0, '$0.00'],
    [costText, 0.004, '<$0.01'],
    [costText, 0.01, '$0.01'],
    [costText, 12.345, '$12.35'],
    [durationText, 0, '--'],
    [durationText, 59.6, '60s'],
    [durationText, 59.4, '59s'],
    [durationText, 90, '1.5 min'],
    [tokensText, 0, '0'],
    [tokensText, 999, '999'],
    [tokensText, 1500, '1.5K'],
    [tokensText, 2_000_000, '2.0M'],
  ])('%o of %d reads %j', (format, value, text) => expect(format(value)).toBe(text));

  it('reads a day as its local date and leaves an unreadable one as it is', () => {
    expect(dayText('2026-01-05')).toBe('Mon, Jan 5');
    expect(dayText('soon')).toBe('soon');
  });

  it('orders days newest first and keeps equal dates in their order', () => {
    const rows = dayRowsFrom({ days: [{ date: '2026-01-02', task_count: 1 }, { date: '2026-01-09' }, { date: '2026-01-02', task_count: 2 }, {}] });
    expect(rows.map((r) => [r.date, r.task_count])).toEqual([
      ['2026-01-09', 0],
      ['2026-01-02', 1],
      ['2026-01-02', 2],
      ['', 0],
    ]);
  });
});

const summary = { total_tasks: 3, completed_tasks: 2, failed_tasks: 1, total_cost_usd: 0.004, total_tokens: 1500, avg_duration_seconds: 90 };

async function mount(shell: FakeShell) {
  const page = await openPage('/analytics', [{ path: 'analytics', component: AnalyticsPage }], shell);
  await TestBed.inject(BridgeService).connect();
  await page.render();
  return page;
}

describe('Analytics page', () => {
  beforeEach(() => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });
  afterEach(() => vi.restoreAllMocks());

  it('shows the cards, the skills and one day whose bar fills the width', async () => {
    const shell = new FakeShell()
      .answer('analytics_summary', summary)
      .answer('analytics_by_skill', { skills: [{ skill_name: 'gmail', task_count: 3, avg_duration_seconds: 30, total_cost_usd: 0 }] })
      .answer('analytics_by_date', { days: [{ date: '2026-01-05', task_count: 3, cost_usd: 0.02 }] });
    const { el } = await mount(shell);
    expect(shell.callsOf('analytics_summary')).toEqual([{ period: 'all' }]);
    const card = (c: string) => el().querySelector(`.${c} .value`)!.textContent!.trim();
    expect([card('card-tasks'), card('card-cost'), card('card-duration'), card('card-tokens')]).toEqual(['2', '<$0.01', '1.5 min', '1.5K']);
    expect(el().querySelector('.card-cost .note')!.textContent!.trim()).toBe('across 3 tasks');
    expect(el().querySelector('.skill-breakdown p')!.textContent!.trim()).toBe('1 skill used');
    expect(el().querySelector('.daily-activity p')!.textContent!.trim()).toBe('Task execution over the last 1 day');
    expect((el().querySelector('.day-bar') as HTMLElement).style.width).toBe('100%');
  });

  it('a failed summary shows "No data yet" although the other reports answered', async () => {
    const shell = new FakeShell()
      .answer('analytics_summary', () => Promise.reject('database is locked'))
      .answer('analytics_by_skill', { skills: [{ skill_name: 'gmail', task_count: 3 }] })
      .answer('analytics_by_date', { days: [{ date: '2026-01-05', task_count: 3 }] });
    const { el } = await mount(shell);
    expect(el().querySelector('.analytics-empty')!.textContent).toContain('No data yet');
    expect(el().querySelector('.skill-breakdown')).toBeNull();
  });

  it('the selected period pressed again fetches again; another period fetches for it', async () => {
    const shell = new FakeShell().answer('analytics_summary', summary).answer('analytics_by_skill', {}).answer('analytics_by_date', { days: 'none' });
    const { el, click } = await mount(shell);
    await click('.period', 2); // All Time, already selected
    await click('.period', 0);
    expect(shell.callsOf('analytics_by_date').map((a) => a['period'])).toEqual(['all', 'all', '7d']);
    expect(el().querySelector('.daily-activity')).toBeNull();
    await click('.refresh');
    expect(shell.callsOf('analytics_by_skill').length).toBe(4);
  });
});
