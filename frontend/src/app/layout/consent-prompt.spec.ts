import { TestBed } from '@angular/core/testing';
import { FakeShell, flush } from '../../testing/fake-shell';
import { KELO_SHELL } from '../core/shell';
import { CONSENT_LIMIT_MS, ConsentPrompt, actionInWords, argumentsText, timeLeftText } from './consent-prompt';
import { KEY_REST_MS } from './prompt-clock';

async function mount() {
  let given = 0;
  const shell = new FakeShell()
    .answer('consent_response', null)
    .answer('stop_task', { status: 'stopped' })
    .answer('consent_extend', () => (given++ < 2 ? { added_secs: 60, extensions: 2 - given } : Promise.reject('This prompt has had all the time it can get')));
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

  it('says a browser act in words: the verb, the element by its label, the text typed and the site', () => {
    const browser = { site: 'shop.example', element_names: { e2: 'Item', e3: 'Buy', e7: 'Size' } };
    const act = (request: Record<string, unknown>) => ({ action: 'act', request });
    const cases: [unknown, typeof browser | undefined, string][] = [
      [act({ kind: 'click', ref: 'e3' }), browser, "Click 'Buy' on shop.example"],
      [act({ kind: 'type', ref: 'e2', text: 'planted mug' }), browser, "Type 'planted mug' into 'Item' on shop.example"],
      [act({ kind: 'evaluate', fn: '() => document.cookie' }), { site: 'news.example' } as typeof browser, 'Run a script on news.example'],
      [{ action: 'act', kind: 'click', ref: 'e3' }, browser, "Click 'Buy' on shop.example"],
      [act({ kind: 'click', ref: 'e9' }), browser, 'Click the element e9 on shop.example'],
      [act({ kind: 'fill', fields: [{ ref: 'e2', value: 'mug' }, { ref: 'e4', value: '2' }] }), browser,
        "Fill in 'Item' with 'mug', the element e4 with '2' on shop.example"],
      [act({ kind: 'select', ref: 'e7', values: ['XL'] }), browser, "Choose 'XL' in 'Size' on shop.example"],
      [act({ kind: 'press', key: 'Enter' }), browser, 'Press Enter on shop.example'],
      [act({ kind: 'drag', startRef: 'e2', endRef: 'e3' }), browser, "Drag 'Item' to 'Buy' on shop.example"],
      [act({ kind: 'click', ref: 'e3' }), undefined, 'Click the element e3'],
      [{ action: 'open', url: 'https://bank.example/' }, undefined, 'Open https://bank.example/ in the browser'],
      [{ action: 'upload', paths: ['/tmp/x'] }, browser, 'Upload a file on shop.example'],
    ];
    for (const [params, b, words] of cases) expect(actionInWords('browser', params, b)).toBe(words);
  });

  it("shows why Kelo asks under a heading of its own, and the prompt's words for the browser", async () => {
    const { shell, el, fixture } = await mount();
    shell.emit('consent_required', {
      draft_id: 'b1', task_id: 't1', action_type: 'browser', task_instruction: 'Read the shop page',
      params: { action: 'act', request: { kind: 'click', ref: 'e3' } },
      reason: 'Click on shop.example: the task only reads',
      browser: { site: 'shop.example', element_names: { e3: 'Buy' } },
    });
    await flush();
    fixture.detectChanges();
    expect(el.querySelector('.consent-action')!.textContent).toBe("Click 'Buy' on shop.example");
    expect(el.querySelector('.consent-reason')!.textContent).toBe('Click on shop.example: the task only reads');
    expect(el.querySelector('.consent-reason')!.previousElementSibling!.textContent).toBe('Why Kelo asks');
    expect(el.querySelector('.consent-step')).toBeNull();
  });

  it('puts who a call reaches and its subject first in the arguments, and lets the keys reach and scroll them', async () => {
    expect(argumentsText({ body: 'Hi', subject: 'Lunch', to: 'bob@x.org', attachments: [] }).split('\n').slice(1, 3))
      .toEqual(['  "to": "bob@x.org",', '  "subject": "Lunch",']);
    const { el, ask, fixture, shell, click } = await mount();
    await ask('d1', { body: 'line\n'.repeat(80), subject: 'Lunch', to: 'bob@x.org' });
    const dialog = el.querySelector('[role="dialog"]')!;
    const args = el.querySelector('.consent-args') as HTMLElement;
    expect(args.tabIndex).toBe(0);
    expect(args.getAttribute('role')).toBe('region');
    expect(document.getElementById(args.getAttribute('aria-labelledby')!)!.textContent).toBe('Arguments');
    // The limit is part of the dialog's description.
    const described = dialog.getAttribute('aria-describedby')!.split(' ').map((id) => document.getElementById(id)!.textContent);
    expect(described[1]).toContain('Time left to answer: 2:00.');
    // The buttons in the page's order are the order shown; Deny has the focus.
    expect([...el.querySelectorAll('button')].map((b) => b.textContent!.trim())).toEqual(['Stop task', 'Deny', 'Approve']);
    expect(document.activeElement?.classList.contains('consent-deny')).toBe(true);
    await click('.consent-deny');
    shell.emit('consent_required', {
      draft_id: 'd9', task_id: 't1', action_type: 'x.send', params: { to: 'a' }, planned_params: { to: 'b' }, differs_from_plan: true,
    });
    await flush();
    fixture.detectChanges();
    const planned = el.querySelector('.consent-planned') as HTMLElement;
    expect(planned.tabIndex).toBe(0);
    expect(document.getElementById(planned.getAttribute('aria-labelledby')!)!.textContent).toContain('differs from the planned step');
  });

  it('says the time left politely at 30 s and 10 s, gives more time as often as the back end does, and then no more', async () => {
    vi.useFakeTimers();
    const { shell, el, fixture, click } = await mount();
    const said = () => el.querySelector('.consent-announce')!.textContent!.trim();
    const left = () => el.querySelector('.consent-time-left')!.textContent!;
    shell.emit('consent_required', { draft_id: 'd1', task_id: 't1', action_type: 'desktop.click', params: {}, timeout_secs: 40, extensions: 2 });
    await flush();
    fixture.detectChanges();
    expect(el.querySelector('.consent-announce')!.getAttribute('aria-live')).toBe('polite');
    expect(said()).toBe('');
    vi.advanceTimersByTime(10_000);
    fixture.detectChanges();
    expect(said()).toBe('30 seconds left to answer.');
    vi.advanceTimersByTime(20_000);
    fixture.detectChanges();
    expect(said()).toBe('10 seconds left to answer.');
    await click('.consent-more');
    expect(left()).toContain('1:10');
    expect(said()).toBe('Time left to answer: 1:10.');
    await click('.consent-more');
    expect(el.querySelector('.consent-more')).toBeNull();
    expect(shell.callsOf('consent_extend')).toEqual([{ draft_id: 'd1' }, { draft_id: 'd1' }]);
    // Past the first limit the prompt is still there, and it goes at the new end.
    vi.advanceTimersByTime(129_000);
    fixture.detectChanges();
    expect(el.querySelector('[role="dialog"]')).not.toBeNull();
    vi.advanceTimersByTime(1_000);
    fixture.detectChanges();
    expect(el.querySelector('[role="dialog"]')).toBeNull();
    expect(shell.callsOf('consent_response')).toEqual([]);
  });

  it('takes no answer from keys typed as it opens: Enter, Space and Escape wait until the keys have rested', async () => {
    vi.useFakeTimers();
    const { shell, el, fixture, ask } = await mount();
    const press = async (key: string) => {
      const target = document.activeElement ?? document.body;
      for (const type of ['keydown', 'keyup']) {
        const e = new KeyboardEvent(type, { key, bubbles: true, cancelable: true });
        // Enter (on its press) and Space (on its release) that the prompt lets through click the button, as the browser does.
        const clicks = (key === 'Enter' && type === 'keydown') || (key === ' ' && type === 'keyup');
        if (target.dispatchEvent(e) && clicks) (target as HTMLElement).click();
      }
      await flush();
      fixture.detectChanges();
    };
    await press('o');
    await ask('d1');
    for (const key of ['k', ' ', 'Enter', 'Escape', ' ', 'Enter']) {
      vi.advanceTimersByTime(200);
      await press(key);
    }
    expect(el.querySelector('[role="dialog"]')).not.toBeNull();
    expect(shell.callsOf('consent_response')).toEqual([]);
    vi.advanceTimersByTime(KEY_REST_MS);
    await press('Shift');
    // Once the keys have rested, they answer at once, however quick the next ones come.
    vi.advanceTimersByTime(100);
    await press('Enter');
    expect(shell.callsOf('consent_response')).toEqual([{ draft_id: 'd1', approved: false }]);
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
    vi.useFakeTimers();
    const { shell, el, fixture, ask, click } = await mount();
    await ask('d1');
    await ask('d2');
    await ask('d3');
    expect(el.querySelectorAll('[role="dialog"]').length).toBe(1);
    await click('.consent-approve');
    expect(document.activeElement?.classList.contains('consent-deny')).toBe(true); // a held Enter cannot approve the next one
    await click('.consent-deny');
    vi.advanceTimersByTime(KEY_REST_MS);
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
