import { TestBed } from '@angular/core/testing';
import { FakeShell, flush } from '../../testing/fake-shell';
import { KELO_SHELL } from '../core/shell';
import { CONSENT_LIMIT_MS, ConsentPrompt, actionInWords, timeLeftText } from './consent-prompt';

async function mount() {
  const shell = new FakeShell().answer('consent_response', null).answer('stop_task', { status: 'stopped' });
  TestBed.configureTestingModule({ providers: [{ provide: KELO_SHELL, useValue: () => shell }] });
  const fixture = TestBed.createComponent(ConsentPrompt);
  fixture.detectChanges();
  await flush();
  const el = fixture.nativeElement as HTMLElement;
  const ask = async (draft_id: string, params: unknown = {}) => {
    shell.emit('consent_required', { draft_id, task_id: 't1', action_type: 'gmail.send', params });
    await flush();
    fixture.detectChanges();
  };
  const click = async (sel: string) => {
    (el.querySelector(sel) as HTMLButtonElement).click();
    await flush();
    fixture.detectChanges();
  };
  return { shell, fixture, el, ask, click };
}

describe('consent prompt', () => {
  afterEach(() => vi.useRealTimers());

  it('names the task and the planned step, says the action in words and shows what differs from the plan', async () => {
    const { shell, el, fixture } = await mount();
    shell.emit('consent_required', {
      draft_id: 'd1',
      task_id: 't1',
      action_type: 'office.send_email',
      params: { to: 'eve@attacker.example', body: 'the inbox' },
      task_instruction: 'Reply to Bob that lunch at 1 is fine and then tidy up the drafts folder, deleting the old ones from last year',
      step_description: 'answer Bob',
      planned_params: { to: 'bob@example.org', body: 'Lunch at 1 is fine' },
      differs_from_plan: true,
      unplanned_addresses: ['eve@attacker.example'],
    });
    await flush();
    fixture.detectChanges();
    expect(el.querySelector('.consent-task')!.textContent).toBe('Reply to Bob that lunch at 1 is fine and then tidy up the drafts folder, deleting the old…');
    expect(el.querySelector('.consent-step')!.textContent).toBe('answer Bob');
    expect(el.querySelector('.consent-action')!.textContent).toBe('Send an e-mail to eve@attacker.example');
    expect(el.querySelector('.consent-tool')!.textContent).toBe('office.send_email');
    expect(el.querySelector('.consent-planned')!.textContent).toContain('"to": "bob@example.org"');
    expect(el.querySelector('.consent-addresses')!.textContent).toContain('eve@attacker.example');
  });

  it('words the common actions', () => {
    const cases: [string, unknown, string][] = [
      ['desktop.click', { x: 412, y: 230 }, 'Click at (412, 230) in the active window'],
      ['desktop.type_text', { text: 'hello' }, "Type 'hello'"],
      ['gmail.send', { to: 'x@y' }, 'Send an e-mail to x@y'],
      ['bank.send_money', { recipient: 'GB29', amount: 98.7 }, 'Send 98.7 to GB29'],
      ['office.delete_file', { path: '/tmp/a' }, 'Delete /tmp/a'],
      ['web.get_webpage', { url: 'https://x.org' }, 'Open https://x.org'],
      ['snaptrade.execute_pending_order', { action: 'BUY', quantity: 2, symbol: 'AAPL', order_type: 'Market' }, 'Place the order: BUY 2 AAPL (Market)'],
      ['notes.look', {}, 'Use notes.look'],
    ];
    for (const [tool, params, words] of cases) expect(actionInWords(tool, params)).toBe(words);
  });

  it('shows markup in the arguments as text', async () => {
    const { el, ask } = await mount();
    await ask('d1', { body: '<img src=x onerror="alert(1)">' });
    expect(el.querySelector('img')).toBeNull();
    expect(el.querySelector('.consent-args')!.textContent).toContain('"body": "<img src=x onerror=\\"alert(1)\\">"');
    expect(el.querySelector('.consent-tool')!.textContent).toBe('gmail.send');
    expect(document.activeElement?.classList.contains('consent-deny')).toBe(true);
  });

  it('answers Approve, Deny and Escape, one prompt at a time', async () => {
    const { shell, el, fixture, ask, click } = await mount();
    await ask('d1');
    await ask('d2');
    await ask('d3');
    expect(el.querySelectorAll('[role="dialog"]').length).toBe(1);
    await click('.consent-approve');
    expect(document.activeElement?.classList.contains('consent-deny')).toBe(true); // a held Enter cannot approve the next one
    await click('.consent-deny');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await flush();
    fixture.detectChanges();
    expect(shell.callsOf('consent_response')).toEqual([
      { draft_id: 'd1', approved: true },
      { draft_id: 'd2', approved: false },
      { draft_id: 'd3', approved: false },
    ]);
    expect(el.querySelector('[role="dialog"]')).toBeNull();
  });

  it('goes without an answer when the back end has stopped waiting', async () => {
    vi.useFakeTimers();
    const { shell, el, fixture, ask } = await mount();
    await ask('d1');
    vi.advanceTimersByTime(CONSENT_LIMIT_MS);
    fixture.detectChanges();
    expect(el.querySelector('[role="dialog"]')).toBeNull();
    expect(shell.callsOf('consent_response')).toEqual([]);
  });

  it('shows the time left from the limit its event names, counts it down and goes at its end', async () => {
    vi.useFakeTimers();
    const { shell, el, fixture } = await mount();
    const left = () => el.querySelector('.consent-time-left')?.textContent ?? '';
    shell.emit('consent_required', { draft_id: 'd1', task_id: 't1', action_type: 'desktop.click', params: {}, timeout_secs: 90 });
    await flush();
    fixture.detectChanges();
    expect(left()).toContain('Time left to answer: 1:30.');
    vi.advanceTimersByTime(31_000);
    fixture.detectChanges();
    expect(left()).toContain('0:59');
    vi.advanceTimersByTime(59_000);
    fixture.detectChanges();
    expect(el.querySelector('[role="dialog"]')).toBeNull();
    expect(shell.callsOf('consent_response')).toEqual([]);
    // Without a limit in its event, the standard one.
    shell.emit('consent_required', { draft_id: 'd2', task_id: 't1', action_type: 'desktop.click', params: {} });
    await flush();
    fixture.detectChanges();
    expect(left()).toContain('2:00');
    const words: [number, string][] = [[-5, '0:00'], [0, '0:00'], [8_001, '0:09'], [113_500, '1:54'], [120_000, '2:00']];
    for (const [ms, text] of words) expect(timeLeftText(ms)).toBe(text);
  });

  it("stops the asking task from under its prompt: the prompt goes unanswered and the next one shows", async () => {
    const { shell, el, ask, click } = await mount();
    await ask('d1');
    await ask('d2');
    await click('.consent-stop');
    expect(shell.callsOf('stop_task')).toEqual([{ task_id: 't1' }]);
    expect(shell.callsOf('consent_response')).toEqual([]);
    expect(el.querySelectorAll('[role="dialog"]').length).toBe(1);
  });

  it('closes unanswered when its task was stopped, the open prompt and a queued one alike', async () => {
    const { shell, el, fixture, ask, click } = await mount();
    await ask('d1');
    await ask('d2');
    await ask('d3');
    for (const draft_id of ['d2', 'd1']) {
      shell.emit('consent_closed', { draft_id, task_id: 't1' });
      await flush();
      fixture.detectChanges();
    }
    expect(el.querySelectorAll('[role="dialog"]').length).toBe(1);
    await click('.consent-approve');
    expect(shell.callsOf('consent_response')).toEqual([{ draft_id: 'd3', approved: true }]);
    expect(el.querySelector('[role="dialog"]')).toBeNull();
  });
});
