import { TestBed } from '@angular/core/testing';
import { FakeShell, deferred, flush } from '../../testing/fake-shell';
import { BridgeService } from './bridge.service';
import { ENGINE_BACK_BUSY_TEXT, ENGINE_BACK_TEXT, ENGINE_LOST_ERROR, KILLED_TEXT, NO_LLM_TEXT, STOPPED_TEXT, expiredPromptText, friendlyError } from './chat-logic';
import { ChatStateService } from './chat-state.service';
import { KELO_SHELL } from './shell';
import { STARTUP_GATE, StartupGate } from './startup-gate';

async function start(shell = new FakeShell()) {
  shell.answer('is_backend_ready', true);
  TestBed.configureTestingModule({
    providers: [
      { provide: KELO_SHELL, useValue: () => shell },
      { provide: STARTUP_GATE, useValue: new StartupGate(() => shell) },
    ],
  });
  const chat = TestBed.inject(ChatStateService);
  chat.init();
  await TestBed.inject(BridgeService).connect();
  await flush();
  const view = () => chat.messages().map((m) => `${m.role}:${m.content}`);
  // One of the chat's starts answered at once with `task_id` (and `status`).
  const startAs = async (task_id: string, status = 'started') => {
    shell.answer('start_task', { task_id, status });
    chat.startTask(`start ${task_id}`);
    await flush();
  };
  return { shell, chat, view, startAs };
}

describe('ChatStateService', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    sessionStorage.clear();
  });

  it('a planned task shows its text as one agent message when it finishes, the plan meanwhile', async () => {
    const { shell, chat, view } = await start();
    chat.pushUser('do it');
    chat.addThinking();
    chat.setActiveTask({ task_id: 't1', state: 'RUNNING' });
    shell.emit('plan_created', { task_id: 't1', plan: { steps: [{ tool: 'gmail.search', description: 'Search mail' }] } });
    expect(chat.planSteps()).toEqual([{ tool: 'gmail.search', description: 'Search mail', status: 'pending' }]);
    shell.emit('agent_message', { task_id: 't1', content: 'Found ' });
    shell.emit('agent_message', { task_id: 't1', content: '3 mails ' });
    expect(view()).toEqual(['user:do it']);
    shell.emit('task_finished', { task_id: 't1', state: 'COMPLETED' });
    expect(view()).toEqual(['user:do it', 'agent:Found 3 mails']);
    expect(chat.planSteps()).toEqual([]);
  });

  it('joins unplanned agent text and drops tool noise', async () => {
    const { shell, chat, view } = await start();
    chat.addThinking();
    chat.setActiveTask({ task_id: 't1', state: 'RUNNING' });
    for (const content of ['**gmail.search** failed: quota', '  ', 'tool_result {}', 'API error 500 boom', 'Hello', ' world']) {
      shell.emit('agent_message', { task_id: 't1', content });
    }
    expect(view()).toEqual(['agent:Hello world']);
  });

  it('a failed planned task shows only the friendly error, held back by a fresh notice', async () => {
    vi.useFakeTimers();
    const { shell, chat, view } = await start();
    chat.pushUser('go');
    chat.setActiveTask({ task_id: 't1', state: 'RUNNING' });
    shell.emit('plan_created', { task_id: 't1', plan: { steps: [{ tool: 'x', description: 'y' }] } });
    shell.emit('agent_message', { task_id: 't1', content: 'partial' });
    shell.emit('task_finished', { task_id: 't1', state: 'FAILED', error: 'Error: request timed out' });
    expect(view()).toEqual(['user:go', 'system:The task timed out. Please try again.']);

    shell.emit('task_finished', { task_id: 't1', state: 'FAILED', error: '529 overloaded' }); // the notice above is fresh
    expect(view().length).toBe(2);
    vi.advanceTimersByTime(5_001);
    shell.emit('task_finished', { task_id: 't1', state: 'FAILED', error: '529' });
    expect(view()[2]).toBe('system:The AI service is temporarily overloaded. Please try again in a moment.');
  });

  it('a start answer follows the task unless it waits for a dependency; an error ends the wait', async () => {
    const { shell, chat, view } = await start();
    const bridge = TestBed.inject(BridgeService);
    chat.currentSkillId = 'mail';
    chat.currentSkillName = 'Mail';
    shell.answer('start_task', (a: Record<string, unknown>) => (a['instruction'] === 'wait' ? { task_id: 't9', status: 'waiting_for_dependency' } : { task_id: 't1' }));
    chat.startTask('wait');
    await flush();
    expect(chat.activeTask()).toBeNull();
    expect(chat.hasThinking()).toBe(false);

    chat.startTask('go');
    await flush();
    expect(chat.activeTask()).toEqual({ task_id: 't1', state: 'RUNNING', skill_id: 'mail', skill_name: 'Mail' });
    expect(chat.hasThinking()).toBe(true);

    shell.answer('continue_task', () => Promise.reject('no such task'));
    bridge.sendContinue('t1', 'more');
    await flush();
    expect(view()).toEqual(["system:Hmm, that didn't work — no such task"]);
    expect(chat.activeTask()).toBeNull();

    bridge.sendContinue('t1', 'again'); // no longer waiting: nothing added
    await flush();
    expect(view().length).toBe(1);
  });

  it('names the first missing dependency only and resumes afterwards', async () => {
    const { shell, chat, view, startAs } = await start();
    await startAs('t2', 'waiting_for_dependency');
    shell.emit('task_dependency_required', { task_id: 't2', missing: [{ dependency_type: 'browser' }, { display_name: 'Gmail' }] });
    expect(chat.messages()[0].externalLink).toBe('chrome://extensions');
    expect(chat.messages().length).toBe(1);
    shell.emit('task_resumed', { task_id: 't2' });
    expect(view()).toEqual(['agent:Thinking...']);
    expect(chat.activeTask()?.task_id).toBe('t2');
    shell.emit('task_dependency_required', { task_id: 't2', missing: [{ display_name: 'Gmail' }] });
    expect(chat.messages().at(-1)).toMatchObject({
      content: '**Gmail required.** Connect Gmail and try again.',
      link: '/kelo-connections',
      linkLabel: 'Connect Gmail',
    });
  });

  it('a need met while others remain: the notice names what is left; the resumption then replaces it', async () => {
    const { shell, chat, view, startAs } = await start();
    await startAs('t3', 'waiting_for_dependency');
    chat.pushUser('pay my bill');
    shell.emit('task_dependency_required', {
      task_id: 't3',
      missing: [
        { dependency_type: 'mcp', display_name: 'Gmail', resolution: 'Connect Gmail to use gmail.search' },
        { dependency_type: 'mcp', display_name: 'Plaid', resolution: 'Connect Plaid to use plaid.balance' },
      ],
    });
    chat.pushSystem('**No LLM configured.** unrelated');
    shell.emit('task_dependency_progress', {
      task_id: 't3',
      remaining: [{ dependency_type: 'mcp', display_name: 'Plaid', provider_id: 'plaid', resolution: 'Connect Plaid to use plaid.balance', tool: 'plaid.balance' }],
    });
    expect(view()).toEqual([
      'user:pay my bill',
      'system:**No LLM configured.** unrelated',
      'system:Connected. Your task still waits for 1 more thing before it continues.\n\n**Plaid required.** Connect Plaid to use plaid.balance',
    ]);
    expect(chat.messages().at(-1)).toMatchObject({ link: '/kelo-connections', linkLabel: 'Connect Plaid' });
    shell.emit('task_dependency_progress', { task_id: 't3', remaining: [{ dependency_type: 'browser' }, { display_name: 'Plaid' }] });
    expect(chat.messages().filter((m) => m.dependency).map((m) => m.externalLink)).toEqual(['chrome://extensions']);
    expect(chat.messages().at(-1)!.content).toMatch(/^Connected\. Your task still waits for 2 more things/);
    shell.emit('task_dependency_progress', { task_id: 't3', remaining: [] }); // nothing to name: nothing changes
    expect(view().length).toBe(3);

    // The resumption: notice gone, the task followed, and the back end's own line.
    shell.emit('task_resumed', { task_id: 't3' });
    shell.emit('agent_message', { task_id: 't3', content: 'Connection established — continuing your task...' });
    shell.emit('task_dependency_resolved', { resolved_by: 'plaid', task_id: 't3' });
    expect(view()).toEqual(['user:pay my bill', 'system:**No LLM configured.** unrelated', 'agent:Connection established — continuing your task...']);
    expect(chat.activeTask()?.task_id).toBe('t3');
  });

  it('a resolved task the chat did not see resume shows that it runs again, once', async () => {
    const { shell, chat, view, startAs } = await start();
    await startAs('t4', 'waiting_for_dependency');
    shell.emit('task_dependency_required', { task_id: 't4', missing: [{ display_name: 'Gmail' }] });
    shell.emit('task_dependency_resolved', { resolved_by: 'gmail', task_id: 't4' });
    shell.emit('task_dependency_resolved', { resolved_by: 'gmail', task_id: 't4' });
    shell.emit('task_dependency_resolved', { resolved_by: 'gmail' });
    expect(view()).toEqual(['system:Everything your task needed is connected — it is running again.', 'agent:Thinking...']);
    expect(chat.activeTask()).toMatchObject({ task_id: 't4', state: 'RUNNING' });
  });

  it("a scheduled run's briefing joins the conversation when the queue changes, each briefing once", async () => {
    vi.useFakeTimers();
    const b = (id: string, summary: string, created_at: number) => ({ id, summary, created_at, schedule_name: 'Morning' });
    let pending: unknown[] = [b('b1', 'Inbox is clear', 100)];
    const shell = new FakeShell().answer('get_pending_briefings', () => ({ briefings: pending }));
    const { chat, view } = await start(shell);
    chat.pushUser('hello');
    expect(view()).toEqual(['briefing:Inbox is clear', 'user:hello']);

    // Newest first, as the back end lists them; the first is not yet marked read.
    pending = [b('b3', 'Two invoices due', 300), null, b('b2', 'Calendar is free', 200), b('b1', 'Inbox is clear', 100)];
    shell.emit('task_queue_updated', {});
    await flush();
    shell.emit('task_queue_updated', {});
    await flush();
    expect(view()).toEqual(['briefing:Inbox is clear', 'user:hello', 'briefing:Calendar is free', 'briefing:Two invoices due']);
    expect(chat.pendingBriefings().map((x) => x.id)).toEqual(['b1', 'b3', 'b2']);

    vi.advanceTimersByTime(5_001);
    await flush();
    expect(shell.callsOf('mark_briefings_read').map((a) => a['ids'])).toEqual([['b1'], ['b3', 'b2']]);
    expect(chat.pendingBriefings()).toEqual([]);
  });

  it('checks the model configuration on connection, and twice leaves one notice', async () => {
    let tiers: unknown = { power: { provider: 'anthropic', model: '' } };
    const shell = new FakeShell().answer('get_llm_config', () => ({ tiers }));
    const { chat } = await start(shell);
    await chat.checkLlmConfig();
    const notices = () => chat.messages().filter((m) => m.content === NO_LLM_TEXT);
    expect(notices().length).toBe(1);
    expect(notices()[0].link).toBe('/kelo-settings');
    tiers = { vision: { provider: 'ollama', model: 'llava:7b' } };
    await chat.checkLlmConfig();
    expect(notices().length).toBe(0);
  });

  it("restores the chat's own running task from a bare list with nulls, never a background one", async () => {
    sessionStorage.setItem('kelo_chat_tasks', JSON.stringify(['t5']));
    const shell = new FakeShell().answer('active_tasks', [
      null,
      { id: 'phone-1', state: 'RUNNING', skill_name: 'general' },
      { id: 't5', state: 'RUNNING', skill_name: 'email_triage' },
    ]);
    const { chat, view } = await start(shell);
    expect(chat.activeTask()).toEqual({ task_id: 't5', state: 'RUNNING', skill_id: 'email_triage', skill_name: 'email_triage' });
    expect(view()).toEqual(['system:Skill "email_triage" is still running. Waiting for results...', 'agent:Thinking...']);
  });

  it('a restored page follows no task when none of the running ones is its own', async () => {
    const shell = new FakeShell().answer('active_tasks', [{ id: 'scheduled-1', state: 'RUNNING', skill_name: 'briefing' }]);
    const { chat, view } = await start(shell);
    expect(chat.activeTask()).toBeNull();
    expect(view()).toEqual([]);
  });
});

// A table of event sequences against the conversation service: which task's events act on
// the chat, which wait for a start's answer and which go.
type Step =
  | ['send', string] // the chat page sends an instruction: user bubble, thinking line, placeholder task, start_task
  | ['answer', string, Record<string, unknown>] // the start of that instruction is answered
  | ['refuse', string, string] // the start of that instruction fails with this text
  | ['event', string, Record<string, unknown>]
  | ['kill'] // the kill switch, sent from anywhere in the window
  | ['stop']; // the chat lets its tasks go (the page's Stop does this before its kill switch)

interface Case {
  name: string;
  steps: Step[];
  view: string[];
  active: string | null;
  steps_shown?: number;
}

const msg = (task_id: string, content: string) => ['event', 'agent_message', { task_id, content }] as Step;
const finished = (task_id: string, state = 'COMPLETED') => ['event', 'task_finished', { task_id, state }] as Step;
const plan = (task_id: string) =>
  ['event', 'plan_created', { task_id, plan: { steps: [{ tool: 'desktop.screenshot', description: 'Look' }] } }] as Step;

const CASES: Case[] = [
  {
    name: "a background task finishing while the chat's task runs leaves its Stop button and bubble alone",
    steps: [['send', 'mine'], ['answer', 'mine', { task_id: 't1', status: 'started' }], msg('phone', 'Phone reply.'), finished('phone'), plan('phone')],
    view: ['user:mine', 'agent:Thinking...'],
    active: 't1',
    steps_shown: 0,
  },
  {
    name: 'events before the answer: those of the task it names act after it, a background task\'s go',
    steps: [['send', 'mine'], msg('phone', 'LATE ANSWER.'), plan('t1'), msg('t1', 'Mine.'), finished('phone'), ['answer', 'mine', { task_id: 't1', status: 'started' }]],
    view: ['user:mine'],
    active: 't1',
    steps_shown: 1,
  },
  {
    name: 'a task that ended before its start was answered ends the wait with its reply',
    steps: [['send', 'quick'], msg('t1', 'Done quickly.'), finished('t1'), ['answer', 'quick', { task_id: 't1', status: 'started' }]],
    view: ['user:quick', 'agent:Done quickly.'],
    active: null,
  },
  {
    name: "a reply never joins the previous task's bubble",
    steps: [
      ['send', 'one'], ['answer', 'one', { task_id: 't1' }], msg('t1', 'First.'), finished('t1'),
      ['send', 'two'], ['answer', 'two', { task_id: 't2' }], msg('t2', 'Second.'),
    ],
    view: ['user:one', 'agent:First.', 'user:two', 'agent:Second.'],
    active: 't2',
  },
  {
    name: 'a background task finishing while the start is unanswered changes nothing',
    steps: [['send', 'mine'], finished('phone'), msg('phone', 'x'), ['answer', 'mine', { task_id: 't1' }]],
    view: ['user:mine', 'agent:Thinking...'],
    active: 't1',
  },
  {
    name: 'events with no start awaited are never kept for a later one',
    steps: [msg('queued', 'Queue text.'), ['send', 'mine'], ['answer', 'mine', { task_id: 't1' }], msg('queued', 'More.')],
    view: ['user:mine', 'agent:Thinking...'],
    active: 't1',
  },
  {
    name: "two tasks of the chat speaking in turn each keep a bubble of their own",
    steps: [
      ['send', 'one'], ['answer', 'one', { task_id: 't1' }], ['send', 'two'], ['answer', 'two', { task_id: 't2' }],
      msg('t2', 'Slow task reply: LATE ANSWER.'), msg('t1', 'Quick task reply.'), msg('t2', ' More.'),
    ],
    view: ['user:one', 'user:two', 'agent:Slow task reply: LATE ANSWER.', 'agent:Quick task reply.', 'agent: More.'],
    active: 't2',
  },
  {
    name: 'an older task of the chat finishing leaves the Stop button with the newer one',
    steps: [
      ['send', 'one'], ['answer', 'one', { task_id: 't1' }], ['send', 'two'], ['answer', 'two', { task_id: 't2' }],
      msg('t1', 'One done.'), finished('t1'),
    ],
    // The thinking line of the first start stays where it was; the older task's text goes above it.
    view: ['user:one', 'agent:One done.', 'agent:Thinking...', 'user:two'],
    active: 't2',
  },
  {
    name: 'a start refused for the reason its task was blocked with shows the guidance, not the error',
    steps: [
      ['send', 'risky'],
      ['event', 'task_blocked', { task_id: 'bg', explanation: 'other', user_guidance: 'Not yours.' }],
      ['event', 'task_blocked', { task_id: 't9', explanation: 'too risky', user_guidance: 'Ask for something safer.' }],
      ['refuse', 'risky', 'Guardian blocked: too risky'],
    ],
    view: ['user:risky', 'system:Ask for something safer.'],
    active: null,
  },
  {
    name: 'a start refused for the reason its task failed with shows that failure once',
    steps: [
      ['send', 'read'],
      ['event', 'task_finished', { task_id: 't8', state: 'FAILED', error: "Unknown tool 'filesystem.read': no registered tool or connectable provider offers it" }],
      ['refuse', 'read', "Unknown tool 'filesystem.read': no registered tool or connectable provider offers it"],
    ],
    view: ['user:read', "system:Something went wrong: Unknown tool 'filesystem.read': no registered tool or connectable provider offers it"],
    active: null,
  },
  {
    name: 'a start refused for another reason ends the wait with that reason',
    steps: [['send', 'fifth'], finished('phone', 'FAILED'), ['refuse', 'fifth', 'Too many concurrent tasks (max 3). Wait for an active task to finish.']],
    view: ['user:fifth', "system:Hmm, that didn't work — Too many concurrent tasks (max 3). Wait for an active task to finish."],
    active: null,
  },
  {
    name: 'a start that waits for a dependency shows the notice and runs nothing; only its own resumption follows',
    steps: [
      ['send', 'mail'], ['event', 'task_dependency_required', { task_id: 't3', missing: [{ display_name: 'Gmail' }] }],
      ['answer', 'mail', { task_id: 't3', status: 'waiting_for_dependency' }], ['event', 'task_resumed', { task_id: 'bg' }],
    ],
    view: ['user:mail', 'system:**Gmail required.** Connect Gmail and try again.'],
    active: null,
  },
  {
    name: "the chat says its own task waits its turn on the agent; another task's wait says nothing",
    steps: [
      ['send', 'mine'], ['event', 'task_waiting', { task_id: 'phone', message: 'Waiting for another task to finish' }],
      ['event', 'task_waiting', { task_id: 't1', message: 'Waiting for another task to finish' }],
      ['answer', 'mine', { task_id: 't1', status: 'started' }], msg('t1', 'Mine.'), finished('t1'),
    ],
    view: ['user:mine', 'system:Waiting for another task to finish', 'agent:Mine.'],
    active: null,
  },
  {
    name: 'after the kill switch the task and its late reply are gone, and the chat says so',
    steps: [['send', 'mine'], ['answer', 'mine', { task_id: 't1' }], plan('t1'), msg('t1', 'Half'), ['kill'], msg('t1', 'LATE'), finished('t1')],
    view: ['user:mine', `system:${KILLED_TEXT}`],
    active: null,
    steps_shown: 0,
  },
  {
    name: 'the kill switch before the answer: the task it names is not followed',
    steps: [['send', 'mine'], ['kill'], msg('t1', 'LATE'), ['answer', 'mine', { task_id: 't1' }], msg('t1', 'LATER')],
    view: ['user:mine', `system:${KILLED_TEXT}`],
    active: null,
  },
  {
    name: 'Stop lets the tasks go without the kill switch notice; a reply of the old task never comes back',
    steps: [['send', 'mine'], ['answer', 'mine', { task_id: 't1' }], ['stop'], ['kill'], msg('t1', 'LATE')],
    view: ['user:mine'],
    active: null,
  },
  {
    name: 'a task stopped elsewhere (the Runs page, a prompt) ends the thinking and says Stopped., once',
    steps: [['send', 'mine'], ['answer', 'mine', { task_id: 't1' }], plan('t1'), finished('t1', 'CANCELLED'), finished('t1', 'CANCELLED')],
    view: ['user:mine', `system:${STOPPED_TEXT}`],
    active: null,
    steps_shown: 0,
  },
  {
    name: "the chat's own Stop is not said twice when the task's end follows",
    steps: [['send', 'mine'], ['answer', 'mine', { task_id: 't1' }], ['stop'], finished('t1', 'CANCELLED')],
    view: ['user:mine'],
    active: null,
  },
  {
    name: "a prompt of the chat's task that ran out says which step did not run; another task's says nothing",
    steps: [
      ['send', 'mine'], ['answer', 'mine', { task_id: 't1' }],
      ['event', 'consent_closed', { task_id: 'bg', draft_id: 'd0', timed_out: true, timeout_secs: 120 }],
      ['event', 'consent_closed', { task_id: 't1', draft_id: 'd1' }],
      ['event', 'consent_closed', { task_id: 't1', draft_id: 'd2', timed_out: true, timeout_secs: 5, step_description: 'Press OK' }],
    ],
    view: ['user:mine', 'agent:Thinking...', 'system:The step "Press OK" did not run: its approval got no answer within 5 s.'],
    active: 't1',
  },
  {
    name: "a prompt of the chat's task the user denied says which step did not run",
    steps: [
      ['send', 'mine'], ['answer', 'mine', { task_id: 't1' }],
      ['event', 'consent_closed', { task_id: 't1', draft_id: 'd1', denied: true, step_description: 'Press OK' }],
      ['event', 'consent_closed', { task_id: 't1', draft_id: 'd2', denied: true, action_type: 'snaptrade.execute_pending_order' }],
    ],
    view: ['user:mine', 'agent:Thinking...', 'system:The step "Press OK" did not run: you denied it.',
      'system:The order was not placed: you denied it.'],
    active: 't1',
  },
  {
    name: 'a task typed while the engine was away goes on: the chat does not ask to try again',
    steps: [
      ['send', 'mine'], ['answer', 'mine', { task_id: 't1' }],
      ['event', 'task_finished', { task_id: 't1', state: 'FAILED', error: ENGINE_LOST_ERROR }],
      ['send', 'again'], ['answer', 'again', { task_id: 't2' }],
      ['event', 'openclaw_restart', { ok: true }],
    ],
    view: ['user:mine', `system:Something went wrong: ${ENGINE_LOST_ERROR}`, 'user:again', 'agent:Thinking...',
      `system:${ENGINE_BACK_BUSY_TEXT}`],
    active: 't2',
  },
  {
    name: 'a run failed by the dead engine says so, and the chat says when the engine is back, once',
    steps: [
      ['send', 'mine'], ['answer', 'mine', { task_id: 't1' }],
      ['event', 'openclaw_restart', { ok: true }],
      ['event', 'task_finished', { task_id: 't1', state: 'FAILED', error: ENGINE_LOST_ERROR }],
      ['event', 'openclaw_restart', { ok: false }],
      ['event', 'openclaw_restart', { ok: true }],
      ['event', 'openclaw_restart', { ok: true }],
    ],
    view: ['user:mine', `system:Something went wrong: ${ENGINE_LOST_ERROR}`, `system:${ENGINE_BACK_TEXT}`],
    active: null,
  },
  {
    name: 'with nothing running the kill switch says nothing',
    steps: [['send', 'one'], ['answer', 'one', { task_id: 't1' }], finished('t1'), ['kill']],
    view: ['user:one'],
    active: null,
  },
];

describe('ChatStateService follows its own tasks', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => {
    vi.restoreAllMocks();
    sessionStorage.clear();
  });

  it.each(CASES)('$name', async (c) => {
    const { shell, chat, view } = await start();
    const bridge = TestBed.inject(BridgeService);
    const answers = new Map<string, ReturnType<typeof deferred>>();
    shell.answer('start_task', (a: Record<string, unknown>) => {
      const d = deferred();
      answers.set(String(a['instruction']), d);
      return d.promise;
    });
    shell.answer('kill_switch', { status: 'killed' });
    for (const step of c.steps) {
      switch (step[0]) {
        case 'send':
          chat.pushUser(step[1]);
          chat.addThinking();
          chat.setActiveTask({ task_id: '', state: 'RUNNING' });
          chat.startTask(step[1]);
          break;
        case 'answer':
          answers.get(step[1])!.resolve(step[2]);
          break;
        case 'refuse':
          answers.get(step[1])!.reject(step[2]);
          break;
        case 'event':
          shell.emit(step[1], step[2]);
          break;
        case 'kill':
          bridge.sendKillSwitch();
          break;
        case 'stop':
          chat.stopAndClear();
          break;
      }
      await flush();
    }
    expect(view()).toEqual(c.view);
    expect(chat.activeTask()?.task_id ?? null).toBe(c.active);
    if (c.steps_shown !== undefined) expect(chat.planSteps().length).toBe(c.steps_shown);
  });
});

describe('expiredPromptText', () => {
  it('names the step, the order or neither, with the wait the prompt had', () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ step_description: ' Press OK ', timeout_secs: 120 }, 'The step "Press OK" did not run: its approval got no answer within 120 s.'],
      [{ action_type: 'desktop.click' }, 'The step did not run: its approval got no answer in time.'],
      [{ action_type: 'snaptrade.execute_pending_order', timeout_secs: 30 }, 'The order was not placed: its approval got no answer within 30 s.'],
    ];
    for (const [payload, words] of cases) expect(expiredPromptText(payload)).toBe(words);
  });
});

describe('friendlyError', () => {
  it.each([
    ['HTTP 429 from provider', 'Rate limit reached. Please wait a moment and try again.'],
    ['Invalid x-api-key', 'API key is invalid or expired. Check your LLM settings.'],
    ['Insufficient CREDIT balance', 'Your AI provider account has insufficient credit. Check your billing settings.'],
    ['Tool gmail.search not found', 'A required connection is not set up. Check your Connections page and try again.'],
    ['Error:   disk full', 'Something went wrong: disk full'],
    ['kelo::agent::Error: disk full', 'Something went wrong: disk full'],
    ['ERROR: x', 'Something went wrong: x'],
  ])('%j reads %j', (input, out) => expect(friendlyError(input)).toBe(out));

  it('cuts long text at 200 characters without splitting a character', () => {
    const text = friendlyError('€'.repeat(150) + '😀'.repeat(100));
    const rest = text.slice('Something went wrong: '.length);
    expect(Array.from(rest).length).toBe(200);
    expect(rest.endsWith('😀')).toBe(true);
  });
});
