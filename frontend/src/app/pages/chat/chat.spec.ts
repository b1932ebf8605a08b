import { TestBed } from '@angular/core/testing';
import { Router } from '@angular/router';
import { FakeShell, flush } from '../../../testing/fake-shell';
import { BridgeService } from '../../core/bridge.service';
import { ChatStateService } from '../../core/chat-state.service';
import { cleanInstruction } from '../../phrasing/instruction-phrasing';
import { tabStops } from '../../shared/dialog';
import { openPage } from '../testing/page-harness';
import { OpenPrompts } from '../../core/open-prompts.service';
import { ChatPage, JOKE_START_MS, NO_RESPONSE_MS, NO_RESPONSE_TEXT } from './chat';

async function open(url = '/', shell = new FakeShell(), ready = true) {
  const routes = [
    { path: '', component: ChatPage },
    { path: 'kelo-chat', component: ChatPage },
  ];
  const page = await openPage(url, routes, shell, () => ready);
  const chat = TestBed.inject(ChatStateService);
  const type = async (text: string) => {
    await page.type('textarea', text);
    page.el().querySelector('textarea')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await page.render();
  };
  return { ...page, shell, chat, type };
}

const userBubbles = (el: HTMLElement) => [...el.querySelectorAll('.msg-user')].map((e) => e.textContent!.trim());

describe('chat page', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('Enter sends the instruction with the recent conversation as history, system notes as the assistant', async () => {
    const { shell, chat, el, type } = await open();
    shell.answer('start_task', { task_id: 't1' });
    for (let i = 0; i < 5; i++) {
      chat.pushUser(`u${i}`);
      chat.pushSystem(`s${i}`);
    }
    await type('What is new?');
    const [args] = shell.callsOf('start_task');
    expect(args['instruction']).toBe('What is new?');
    const history = args['chat_history'] as { role: string; content: string }[];
    expect(history.length).toBe(8);
    expect(history.at(-1)).toEqual({ role: 'user', content: 'What is new?' });
    expect(history[0]).toEqual({ role: 'assistant', content: 's1' });
    expect(history.filter((h) => h.content.startsWith('s')).every((h) => h.role === 'assistant')).toBe(true);
    expect(userBubbles(el()).at(-1)).toBe('What is new?');
    expect(chat.activeTask()).toMatchObject({ task_id: 't1', state: 'RUNNING' });
    expect(el().querySelector('.stop-button')).not.toBeNull();
  });

  it('a recurring sentence waits on the proposal card; "Just run once" sends it cleaned, the words shown once', async () => {
    const text = 'Check my email every morning at 9am';
    const { shell, el, type, click } = await open();
    await type(text);
    await new Promise((r) => setTimeout(r));
    expect(shell.callsOf('start_task')).toEqual([]);
    expect(el().querySelector('.proposal-card')!.textContent).toContain('This looks like a recurring task');
    // The card is said as it comes, and the next Tab from the input (which keeps the focus) reaches it.
    expect(el().querySelector('[role="status"].proposal-said')!.textContent).toContain('This looks like a recurring task: Daily at 9 AM.');
    const input = el().querySelector('textarea')!;
    expect(document.activeElement).toBe(input);
    const stops = tabStops(document.body);
    expect(stops[stops.indexOf(input) + 1]).toBe(el().querySelector('.schedule-it'));
    await click('.run-once');
    const cleaned = cleanInstruction(text);
    const [args] = shell.callsOf('start_task');
    expect(args['instruction']).toBe(cleaned);
    expect(userBubbles(el())).toEqual([text]);
    // The planner reads the words once in the history, beside the instruction.
    expect((args['chat_history'] as { role: string; content: string }[]).filter((h) => h.role === 'user')).toEqual([{ role: 'user', content: text }]);
    expect(el().querySelector('.proposal-card')).toBeNull();
  });

  it('"Schedule it" creates one schedule, or a group for a gather-then-synthesise text', async () => {
    const { shell, chat, type, click } = await open();
    shell.answer('schedule_create', { id: 's1' }).answer('schedule_create_group', { task_count: 3 });
    await type('Check my email every morning at 9am');
    await click('.schedule-it');
    expect(shell.callsOf('schedule_create')).toEqual([{ skill_id: '', cron: '0 9 * * *', instruction: cleanInstruction('Check my email every morning at 9am'), name: expect.any(String) }]);
    expect(chat.messages().at(-1)).toMatchObject({ role: 'system', link: '/kelo-tasks/jobs', linkLabel: 'View' });
    expect(chat.messages().at(-1)!.content).toMatch(/^Scheduled: ".+" — .+\.$/);

    await type('Every day at 8am check CNBC headlines, check ES futures price, then give me a signal');
    await click('.schedule-it');
    await flush();
    const [group] = shell.callsOf('schedule_create_group');
    expect((group['tasks'] as unknown[]).length).toBe(3);
    expect(chat.messages().at(-1)!.content).toMatch(/ 3 tasks per cycle \(parallel gather → synthesis\)\.$/);
    expect(shell.callsOf('start_task')).toEqual([]);
  });

  it('a files-only send summarises with doc_summarizer; with a task active the schedule check is skipped', async () => {
    const { shell, chat, el, type, click } = await open();
    shell.answer('start_task', () => new Promise(() => undefined)).answer('continue_task', () => new Promise(() => undefined));
    shell.answer('plugin:dialog|open', ['/home/u/a.pdf', 'C:\\docs\\b.docx', '/home/u/a.pdf']);
    await click('.attach-button');
    expect([...el().querySelectorAll('.file-chip')].map((c) => c.textContent!.trim())).toEqual(['a.pdf', 'b.docx']);
    await click('.send-button');
    const [args] = shell.callsOf('start_task');
    expect(args).toMatchObject({ instruction: 'Please summarize these documents:\n/home/u/a.pdf\nC:\\docs\\b.docx', skill_id: 'doc_summarizer' });
    expect(userBubbles(el())).toEqual(['\u{1F4CE} a.pdf, b.docx']);

    chat.setActiveTask({ task_id: 't7', state: 'WAITING_FOR_INPUT' });
    await type('every day at 9am please');
    expect(shell.callsOf('continue_task')).toEqual([{ task_id: 't7', message: 'every day at 9am please' }]);
    expect(chat.activeTask()?.state).toBe('RUNNING');
  });

  it('Stop before the start is confirmed stops that task once its answer names it, and nothing else', async () => {
    const { shell, chat, type, click } = await open();
    let answer: (v: unknown) => void = () => undefined;
    shell.answer('start_task', () => new Promise((resolve) => (answer = resolve)));
    await type('Hello there');
    expect(chat.activeTask()).toMatchObject({ task_id: '' });
    await click('.stop-button');
    expect(shell.callsOf('stop_task')).toEqual([]);
    expect(chat.messages().at(-1)!.content).toBe('Stopped.');
    expect(chat.activeTask()).toBeNull();
    answer({ task_id: 't9', status: 'started' });
    await flush();
    expect(shell.callsOf('stop_task')).toEqual([{ task_id: 't9' }]);
    expect(shell.callsOf('kill_switch')).toEqual([]);
    expect(chat.activeTask()).toBeNull();
  });

  it('Stop of a running task stops it alone, says "Stopped." once, and its late reply stays out', async () => {
    const { shell, chat, el, type, click, render } = await open();
    shell.answer('start_task', { task_id: 't1', status: 'started' }).answer('stop_task', { status: 'stopped' });
    await type('Look at my screen');
    await flush();
    await render();
    shell.emit('agent_message', { task_id: 'phone-1', content: 'Phone task reply.' });
    shell.emit('task_finished', { task_id: 'phone-1', state: 'COMPLETED' });
    await render();
    expect(el().querySelector('.stop-button')).not.toBeNull();
    await click('.stop-button');
    shell.emit('agent_message', { task_id: 't1', content: 'LATE ANSWER.' });
    await render();
    expect(shell.callsOf('stop_task')).toEqual([{ task_id: 't1' }]);
    expect(shell.callsOf('kill_switch')).toEqual([]);
    expect(chat.messages().map((m) => `${m.role}:${m.content}`)).toEqual(['user:Look at my screen', 'system:Stopped.']);
    expect(el().querySelector('.stop-button')).toBeNull();
    expect(el().querySelector('.send-button')).not.toBeNull();
  });

  it('after Stop and after a reply the keyboard goes on from the input; a focus moved elsewhere stays', async () => {
    const { shell, el, type, click, render } = await open();
    shell.answer('start_task', { task_id: 't1', status: 'started' }).answer('stop_task', { status: 'stopped' });
    const settle = async () => {
      await new Promise((r) => setTimeout(r));
      await render();
    };
    const input = () => el().querySelector('textarea') as HTMLTextAreaElement;
    const stopButton = () => el().querySelector('.stop-button') as HTMLButtonElement;

    // Stop: the button goes, the focus lands in the input.
    await type('Look at my screen');
    await flush();
    await render();
    stopButton().focus();
    await click('.stop-button');
    await settle();
    expect(document.activeElement).toBe(input());

    // A reply ends the task while Stop has the focus.
    shell.answer('start_task', { task_id: 't2', status: 'started' });
    await type('Sum up my day');
    await flush();
    await render();
    stopButton().focus();
    expect(document.activeElement).toBe(stopButton());
    shell.emit('agent_message', { task_id: 't2', content: 'Your day: two meetings.' });
    shell.emit('task_finished', { task_id: 't2', state: 'COMPLETED' });
    await render();
    await settle();
    expect(stopButton()).toBeNull();
    expect(document.activeElement).toBe(input());

    // A reply while the user works elsewhere on the page leaves the focus there.
    shell.answer('start_task', { task_id: 't3', status: 'started' });
    await type('Check the news');
    await flush();
    await settle();
    const attach = el().querySelector('.attach-button') as HTMLButtonElement;
    attach.focus();
    shell.emit('task_finished', { task_id: 't3', state: 'COMPLETED' });
    await render();
    await settle();
    expect(document.activeElement).toBe(attach);
  });

  it('a rerun asked for while connecting runs at "connected"', async () => {
    const shell = new FakeShell().answer('start_task', () => new Promise(() => undefined));
    const { chat } = await open('/?rerun=Check%20my%20inbox', shell, false);
    expect(shell.callsOf('start_task')).toEqual([]);
    shell.emit('backend_ready');
    await flush();
    expect(TestBed.inject(BridgeService).connectionStatus).toBe('connected');
    expect(shell.callsOf('start_task')).toEqual([{ instruction: 'Check my inbox' }]);
    expect(chat.messages().map((m) => m.content)).toEqual(['Re-running previous task: "Check my inbox"', 'Check my inbox']);
  });

  it('says so when nothing answers the start within 45 s', async () => {
    vi.useFakeTimers();
    const { shell, chat, type, render } = await open();
    shell.answer('start_task', () => new Promise(() => undefined));
    await type('Hello');
    vi.advanceTimersByTime(NO_RESPONSE_MS - 1);
    expect(chat.hasThinking()).toBe(true);
    vi.advanceTimersByTime(1);
    await render();
    expect(chat.hasThinking()).toBe(false);
    expect(chat.messages().at(-1)!.content).toBe(NO_RESPONSE_TEXT);
    expect(chat.activeTask()).toBeNull();
  });

  it('tells no joke while a prompt waits for the user', async () => {
    vi.useFakeTimers();
    const { shell, el, type, render } = await open();
    shell.answer('start_task', { task_id: 't1' });
    await type('Hello');
    vi.advanceTimersByTime(JOKE_START_MS);
    await render();
    expect(el().querySelector('.joke')).not.toBeNull();
    const prompts = TestBed.inject(OpenPrompts);
    prompts.set('consent', true);
    await render();
    expect(el().querySelector('.joke')).toBeNull();
    prompts.set('consent', false);
    await render();
    expect(el().querySelector('.joke')).not.toBeNull();
  });

  it('shows agent text as Markdown and user text as text', async () => {
    const { shell, chat, el, render } = await open();
    chat.pushUser('<b>bold?</b>');
    chat.setActiveTask({ task_id: 't1', state: 'RUNNING' });
    shell.emit('agent_message', { task_id: 't1', content: '**done** <img src=x onerror="alert(1)">' });
    await render();
    expect(el().querySelector('.msg-user b')).toBeNull();
    expect(el().querySelector('.msg-agent strong')!.textContent).toBe('done');
    expect(el().querySelector('.msg-agent img')?.getAttribute('onerror') ?? null).toBeNull();
  });

  it('New Session clears the conversation and the prompt parameter fills the input', async () => {
    const { shell, chat, el, click, harness } = await open();
    chat.pushUser('old');
    chat.setActiveTask({ task_id: 't1', state: 'RUNNING' });
    await flush();
    harness.detectChanges();
    await click('.new-session');
    expect(shell.callsOf('stop_task')).toEqual([{ task_id: 't1' }]);
    expect(shell.callsOf('kill_switch')).toEqual([]);
    expect(shell.callsOf('clear_conversation').length).toBe(1);
    expect(chat.messages()).toEqual([]);
    await TestBed.inject(Router).navigateByUrl('/kelo-chat?prompt=Plan%20%5Bday%5D&skill=calendar_manager&skillName=Calendar');
    await flush();
    harness.detectChanges();
    await harness.fixture.whenStable();
    expect((el().querySelector('textarea') as HTMLTextAreaElement).value).toBe('Plan [day]');
    expect(chat.currentSkillId).toBe('calendar_manager');
    expect(shell.callsOf('start_task')).toEqual([]);
  });
});
