import { FakeShell, deferred, flush, track } from '../../testing/fake-shell';
import { QUEUE_FULL_TEXT, STARTUP_EXPIRED_TEXT, StartupGate } from './startup-gate';

describe('StartupGate', () => {
  let shell: FakeShell;
  let gate: StartupGate;

  beforeEach(() => {
    vi.useFakeTimers();
    shell = new FakeShell().answer('is_backend_ready', false).answer('ping', 'pong');
    gate = new StartupGate(() => shell);
    gate.arm();
  });

  afterEach(() => vi.useRealTimers());

  it('holds calls until backend_ready, then releases them in order', async () => {
    const order: string[] = [];
    const a = gate.wait().then(() => order.push('a'));
    const b = gate.wait().then(() => order.push('b'));
    await flush();
    expect(order).toEqual([]);
    expect(shell.callsOf('is_backend_ready').length).toBe(2); // one probe per queued call

    shell.emit('backend_ready', {});
    await Promise.all([a, b]);
    expect(order).toEqual(['a', 'b']);
    expect(gate.waitingCount).toBe(0);
  });

  it('releases the queue when a probe finds the back end already ready', async () => {
    shell.answer('is_backend_ready', true);
    const call = track(gate.invokeWithTimeout('ping'));
    await flush();
    expect(call).toMatchObject({ state: 'fulfilled', value: 'pong' });
  });

  it('rejects the 51st waiting call at once and keeps the 50', async () => {
    const waiting = Array.from({ length: 50 }, () => track(gate.wait()));
    const extra = track(gate.wait());
    await flush();
    expect(extra.state).toBe('rejected');
    expect((extra.error as Error).message).toBe(QUEUE_FULL_TEXT);
    expect(waiting.every((w) => w.state === 'pending')).toBe(true);
    expect(gate.waitingCount).toBe(50);

    shell.emit('backend_ready');
    await flush();
    expect(waiting.every((w) => w.state === 'fulfilled')).toBe(true);
  });

  it('fails the waiting calls 30 s after arming, and not before', async () => {
    const early = track(gate.wait());
    await vi.advanceTimersByTimeAsync(29_999);
    expect(early.state).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    expect(early.state).toBe('rejected');
    expect((early.error as Error).message).toBe(STARTUP_EXPIRED_TEXT);
    expect(gate.isReady).toBe(false);
  });

  it('lets a call made after the expiry wait without limit until readiness', async () => {
    await vi.advanceTimersByTimeAsync(30_000);
    const late = track(gate.invokeWithTimeout('ping'));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(late.state).toBe('pending');

    shell.emit('backend_ready');
    await flush();
    expect(late).toMatchObject({ state: 'fulfilled', value: 'pong' });
  });

  it('starts a call’s own limit only when it leaves the gate', async () => {
    const slow = deferred();
    shell.answer('slow', () => slow.promise);
    const call = track(gate.invokeWithTimeout('slow', {}, 1_000));
    await vi.advanceTimersByTimeAsync(5_000); // waiting in the gate: no limit yet
    shell.emit('backend_ready');
    await vi.advanceTimersByTimeAsync(999);
    expect(call.state).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    expect(call.state).toBe('rejected');
    expect((call.error as Error).message).toBe('slow timed out after 1000ms');

    slow.resolve('late'); // a late answer is dropped
    await flush();
    expect(call.state).toBe('rejected');
  });

  it('passes the back end’s own error text through unchanged', async () => {
    shell.emit('backend_ready');
    shell.answer('broken', () => {
      throw 'Vault is locked';
    });
    const call = track(gate.invokeWithTimeout('broken'));
    await flush();
    expect(call).toMatchObject({ state: 'rejected', error: 'Vault is locked' });
  });
});
