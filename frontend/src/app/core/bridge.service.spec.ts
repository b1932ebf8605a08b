import { TestBed } from '@angular/core/testing';
import { FakeShell, deferred, flush, track } from '../../testing/fake-shell';
import { BridgeMessage, BridgeService, FORWARDED_EVENTS, RpcResponse } from './bridge.service';
import { KELO_SHELL } from './shell';
import { STARTUP_GATE, StartupGate } from './startup-gate';
import { TokenUsageService, formatCost, formatTokens } from './token-usage.service';

function setup(ready = true) {
  const shell = new FakeShell().answer('is_backend_ready', ready);
  const gate = new StartupGate(() => shell);
  gate.arm();
  TestBed.configureTestingModule({
    providers: [
      { provide: KELO_SHELL, useValue: () => shell },
      { provide: STARTUP_GATE, useValue: gate },
    ],
  });
  const bridge = TestBed.inject(BridgeService);
  const messages: BridgeMessage[] = [];
  bridge.messages$.subscribe((m) => messages.push(m));
  const responses = () => messages.filter((m) => m.type === 'rpc_response').map((m) => m.payload as RpcResponse);
  return { shell, gate, bridge, messages, responses };
}

describe('BridgeService', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_000);
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('numbers sendRpc calls from 1 with the time, and answers after returning the id', async () => {
    const { shell, bridge, responses } = setup();
    shell.answer('get_log_dir', '/logs');
    const first = bridge.sendRpc('get_log_dir');
    vi.setSystemTime(1_700_000_000_005);
    const second = bridge.sendRpc('get_log_dir');
    expect([first, second]).toEqual(['rpc_1_1700000000000', 'rpc_2_1700000000005']);
    expect(responses()).toEqual([]); // nothing is published in the same turn
    await flush();
    expect(responses()).toEqual([
      { id: first, result: '/logs' },
      { id: second, result: '/logs' },
    ]);
  });

  it.each([
    ['a back-end error text, unchanged', () => Promise.reject('Vault is locked'), 'Vault is locked'],
    ['an unknown command', undefined, 'Command nope not found'],
  ])('answers %s as the error', async (_name, fn, error) => {
    const { shell, bridge, responses } = setup();
    if (fn) shell.answer('nope', fn);
    const id = bridge.sendRpc('nope');
    await flush();
    expect(responses()).toEqual([{ id, error }]);
  });

  it('gives up on a sendRpc after 15 s with the time-limit text', async () => {
    const { shell, bridge, responses } = setup();
    const slow = deferred();
    shell.answer('start_task', () => slow.promise);
    const id = bridge.sendInstruction('do it');
    await vi.advanceTimersByTimeAsync(14_999);
    expect(responses()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(responses()).toEqual([{ id, error: 'Error: start_task timed out after 15000ms' }]);
    slow.resolve({ task_id: 't1' });
    await flush();
    expect(responses().length).toBe(1); // the late answer is dropped
  });

  it.each([
    [0, 30_000],
    [-5, 30_000],
    [2_000, 2_000],
  ])('sendRpcAsync with limit %i gives up after %i ms', async (limit, effective) => {
    const { shell, bridge } = setup();
    shell.answer('slow', () => new Promise(() => undefined));
    const failure = bridge.sendRpcAsync('slow', {}, limit).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(effective - 1);
    let settled = false;
    void failure.then(() => (settled = true));
    await flush();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await failure).toBe(`slow timed out after ${effective}ms`);
  });

  it('reports gate failures through sendRpc as "Error: " and the message', async () => {
    const { bridge, responses } = setup(false);
    const id = bridge.sendRpc('get_log_dir');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(responses()).toEqual([{ id, error: 'Error: backend_ready timed out after 30s' }]);
  });

  it.each([
    [
      'only the instruction',
      ['hi', undefined, undefined],
      { instruction: 'hi' },
    ],
    [
      'an empty skill and empty history are left out',
      ['hi', '', []],
      { instruction: 'hi' },
    ],
    [
      'skill and history when given',
      ['hi', 'email_triage', [{ role: 'user', content: 'x' }]],
      { instruction: 'hi', skill_id: 'email_triage', chat_history: [{ role: 'user', content: 'x' }] },
    ],
  ] as const)('sendInstruction sends %s', async (_name, [text, skill, history], expected) => {
    const { shell, bridge } = setup();
    shell.answer('start_task', {});
    bridge.sendInstruction(text, skill, history as unknown[] | undefined);
    await flush();
    expect(shell.callsOf('start_task')).toEqual([expected]);
  });

  it('connects once: one set of subscriptions, connected at the first ready signal', async () => {
    const { shell, bridge, messages } = setup(false);
    const statuses: string[] = [];
    bridge.connectionStatus$.subscribe((s) => statuses.push(s));
    void bridge.connect();
    void bridge.connect();
    await flush();
    for (const name of FORWARDED_EVENTS) expect(shell.listenerCount(name)).toBe(1);
    expect(statuses).toEqual(['disconnected', 'connecting']);

    await vi.advanceTimersByTimeAsync(1_000); // polls keep failing to find it ready
    expect(statuses).toEqual(['disconnected', 'connecting']);
    shell.answer('is_backend_ready', true);
    await vi.advanceTimersByTimeAsync(500);
    expect(statuses).toEqual(['disconnected', 'connecting', 'connected']);
    const probes = shell.callsOf('is_backend_ready').length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(shell.callsOf('is_backend_ready').length).toBe(probes); // polling stopped

    shell.emit('task_finished', { task_id: 't1', state: 'COMPLETED' });
    expect(messages).toEqual([{ type: 'task_finished', payload: { task_id: 't1', state: 'COMPLETED' } }]);

    bridge.disconnect();
    expect(shell.listenerCount('task_finished')).toBe(0);
    expect(statuses.at(-1)).toBe('disconnected');
  });

  it('forwards the failure, health, dependency and connection events; a second connect waits for the subscriptions', async () => {
    const { shell, bridge, messages } = setup(false);
    const hold = deferred<void>();
    const listen = shell.listen.bind(shell);
    vi.spyOn(shell, 'listen').mockImplementation((event, handler) => hold.promise.then(() => listen(event, handler)));
    void bridge.connect();
    const second = track(bridge.connect());
    await flush();
    expect(second.state).toBe('pending');
    hold.resolve();
    await flush();
    expect(second.state).toBe('fulfilled');
    const events: [string, unknown][] = [
      ['startup_failed', { phase: 'process', reason: 'gone' }],
      ['vault_unlock_failed', null],
      ['openclaw_health', { restarting: true, status: 'dead' }],
      ['openclaw_restart', { ok: true }],
      ['task_dependency_progress', { remaining: [], task_id: 't1' }],
      ['task_dependency_resolved', { resolved_by: 'gmail', task_id: 't1' }],
      ['mcp_connection_revoked', { provider_id: 'gmail' }],
      ['mcp_test_progress', { current: 1, display_name: 'Gmail', provider_id: 'gmail', total: 3 }],
    ];
    for (const [name, payload] of events) shell.emit(name, payload);
    expect(messages).toEqual(events.map(([type, payload]) => ({ type, payload })));
  });

  it('onPayload turns a missing payload into an empty object', async () => {
    const { shell, bridge } = setup();
    void bridge.connect();
    await flush();
    const payloads: unknown[] = [];
    bridge.onPayload('vault_status').subscribe((p) => payloads.push(p));
    shell.emit('vault_status', undefined);
    shell.emit('vault_status', { unlocked: true });
    expect(payloads).toEqual([{}, { unlocked: true }]);
  });
});

describe('TokenUsageService', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [0, '0'],
    [999, '999'],
    [1_500, '1.5K'],
    [2_000, '2K'],
    [999_950, '1000K'],
    [1_000_000, '1M'],
    [2_500_000, '2.5M'],
  ])('formatTokens(%i) is %s', (count, text) => {
    expect(formatTokens(count)).toBe(text);
  });

  it.each([
    [0, 'Free'],
    [0.004, '<$0.01'],
    [0.01, '~$0.01'],
    [1.5, '~$1.50'],
  ])('formatCost(%d) is %s', (usd, text) => {
    expect(formatCost(usd)).toBe(text);
  });

  it('loads the session usage when connected and follows token_usage and task_finished', async () => {
    const { shell, bridge } = setup();
    const session = { total_tokens: 10, cost_usd: 0.5, total_calls: 2, task_count: 1 };
    shell.answer('token_usage', { session });
    const usage = TestBed.inject(TokenUsageService);
    usage.init();
    void bridge.connect();
    await flush();
    const seen: unknown[] = [];
    usage.sessionUsage$.subscribe((s) => seen.push(s));
    expect(seen.at(-1)).toEqual(session);

    const task = { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3, cost_usd: 0.1, model: 'm', provider: 'p' };
    const tasks: unknown[] = [];
    usage.taskUsage$.subscribe((t) => tasks.push(t));
    shell.emit('token_usage', { task_usage: task, session_usage: { ...session, total_tokens: 13 } });
    shell.emit('task_finished', { task_id: 't', state: 'COMPLETED' });
    expect(tasks).toEqual([null, task, null]);
    expect((seen.at(-1) as { total_tokens: number }).total_tokens).toBe(13);
  });
});
