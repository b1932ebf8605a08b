import { TestBed } from '@angular/core/testing';
import { FakeShell, flush } from '../../testing/fake-shell';
import { BridgeService } from './bridge.service';
import { NO_LLM_TEXT, friendlyError } from './chat-logic';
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
  return { shell, chat, view };
}

describe('ChatStateService', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('a planned task shows its text as one agent message when it finishes, the plan meanwhile', async () => {
    const { shell, chat, view } = await start();
    chat.pushUser('do it');
    chat.addThinking();
    shell.emit('plan_created', { plan: { steps: [{ tool: 'gmail.search', description: 'Search mail' }] } });
    expect(chat.planSteps()).toEqual([{ tool: 'gmail.search', description: 'Search mail', status: 'pending' }]);
    shell.emit('agent_message', { content: 'Found ' });
    shell.emit('agent_message', { content: '3 mails ' });
    expect(view()).toEqual(['user:do it']);
    shell.emit('task_finished', { task_id: 't1', state: 'COMPLETED' });
    expect(view()).toEqual(['user:do it', 'agent:Found 3 mails']);
    expect(chat.planSteps()).toEqual([]);
  });

  it('joins unplanned agent text and drops tool noise', async () => {
    const { shell, chat, view } = await start();
    chat.addThinking();
    for (const content of ['**gmail.search** failed: quota', '  ', 'tool_result {}', 'API error 500 boom', 'Hello', ' world']) {
      shell.emit('agent_message', { content });
    }
    expect(view()).toEqual(['agent:Hello world']);
  });

  it('a failed planned task shows only the friendly error, held back by a fresh notice', async () => {
    vi.useFakeTimers();
    const { shell, chat, view } = await start();
    chat.pushUser('go');
    shell.emit('plan_created', { plan: { steps: [{ tool: 'x', description: 'y' }] } });
    shell.emit('agent_message', { content: 'partial' });
    shell.emit('task_finished', { state: 'FAILED', error: 'Error: request timed out' });
    expect(view()).toEqual(['user:go', 'system:The task timed out. Please try again.']);

    shell.emit('task_finished', { state: 'FAILED', error: '529 overloaded' }); // the notice above is fresh
    expect(view().length).toBe(2);
    vi.advanceTimersByTime(5_001);
    shell.emit('task_finished', { state: 'FAILED', error: '529' });
    expect(view()[2]).toBe('system:The AI service is temporarily overloaded. Please try again in a moment.');
  });

  it('a start answer follows the task unless it waits for a dependency; an error ends the wait', async () => {
    const { shell, chat, view } = await start();
    const bridge = TestBed.inject(BridgeService);
    chat.currentSkillId = 'mail';
    chat.currentSkillName = 'Mail';
    shell.answer('start_task', (a: Record<string, unknown>) => (a['instruction'] === 'wait' ? { task_id: 't9', status: 'waiting_for_dependency' } : { task_id: 't1' }));
    bridge.sendInstruction('wait');
    await flush();
    expect(chat.activeTask()).toBeNull();
    expect(chat.hasThinking()).toBe(false);

    bridge.sendInstruction('go');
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
    const { shell, chat, view } = await start();
    shell.emit('task_dependency_required', { missing: [{ dependency_type: 'browser' }, { display_name: 'Gmail' }] });
    expect(chat.messages()[0].externalLink).toBe('chrome://extensions');
    expect(chat.messages().length).toBe(1);
    shell.emit('task_resumed', { task_id: 't2' });
    expect(view()).toEqual(['agent:Thinking...']);
    expect(chat.activeTask()?.task_id).toBe('t2');
    shell.emit('task_dependency_required', { missing: [{ display_name: 'Gmail' }] });
    expect(chat.messages().at(-1)).toMatchObject({
      content: '**Gmail required.** Connect Gmail and try again.',
      link: '/kelo-connections',
      linkLabel: 'Connect Gmail',
    });
  });

  it('a need met while others remain: the notice names what is left; the resumption then replaces it', async () => {
    const { shell, chat, view } = await start();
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
    const { shell, chat, view } = await start();
    shell.emit('task_dependency_required', { task_id: 't4', missing: [{ display_name: 'Gmail' }] });
    shell.emit('task_dependency_resolved', { resolved_by: 'gmail', task_id: 't4' });
    shell.emit('task_dependency_resolved', { resolved_by: 'gmail', task_id: 't4' });
    shell.emit('task_dependency_resolved', { resolved_by: 'gmail' });
    expect(view()).toEqual(['system:Everything your task needed is connected — it is running again.', 'agent:Thinking...']);
    expect(chat.activeTask()).toMatchObject({ task_id: 't4', state: 'RUNNING' });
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

  it('restores the running task from a bare list with nulls', async () => {
    const shell = new FakeShell().answer('active_tasks', [null, { id: 't5', state: 'RUNNING', skill_name: 'email_triage' }]);
    const { chat, view } = await start(shell);
    expect(chat.activeTask()).toEqual({ task_id: 't5', state: 'RUNNING', skill_id: 'email_triage', skill_name: 'email_triage' });
    expect(view()).toEqual(['system:Skill "email_triage" is still running. Waiting for results...', 'agent:Thinking...']);
  });

  it('a scheduled run finishing clears the chat task as well', async () => {
    const { shell, chat } = await start();
    chat.setActiveTask({ task_id: 'mine', state: 'RUNNING' });
    shell.emit('task_finished', { task_id: 'scheduled-1', state: 'COMPLETED' });
    expect(chat.activeTask()).toBeNull();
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
