import { Injectable, NgZone, OnDestroy, inject } from '@angular/core';
import { BehaviorSubject, Observable, Subject, filter, map } from 'rxjs';
import { KELO_SHELL, Unlisten, failureText } from './shell';
import { STARTUP_GATE } from './startup-gate';

export type ConnectionStatus = 'disconnected' | 'connecting' | 'connected';

export interface BridgeMessage {
  type: string;
  payload: unknown;
}

export interface RpcResponse {
  id: string;
  result?: unknown;
  error?: string;
}

/** The back-end events that reach pages through `messages$`, in subscription order. */
export const FORWARDED_EVENTS = [
  'plan_created',
  'agent_message',
  'task_finished',
  'token_usage',
  'vault_status',
  'task_blocked',
  'task_modified',
  'task_dependency_required',
  'task_resumed',
  'skill_suggestion',
  'startup_failed',
  'vault_unlock_failed',
  'startup_warnings',
  'openclaw_health',
  'openclaw_restart',
  'task_dependency_progress',
  'task_dependency_resolved',
  'mcp_connection_revoked',
  'mcp_test_progress',
  'task_waiting',
  'webhook_blocked',
  'webhook_executed',
  'workflow_started',
  'workflow_complete',
  'task_queue_updated',
  'consent_closed',
] as const;

export const RPC_LIMIT_MS = 15_000;
export const ASYNC_LIMIT_MS = 30_000;
export const READY_POLL_MS = 500;

export interface ScheduleRecord {
  skill_id: string;
  cron: string;
  instruction: string;
  name: string;
}

export interface ScheduleGroupRecord {
  name: string;
  cron: string;
  instruction: string;
  tasks: unknown[];
}

@Injectable({ providedIn: 'root' })
export class BridgeService implements OnDestroy {
  private readonly shell = inject(KELO_SHELL);
  private readonly gate = inject(STARTUP_GATE);
  private readonly zone = inject(NgZone);

  private readonly status = new BehaviorSubject<ConnectionStatus>('disconnected');
  private readonly bus = new Subject<BridgeMessage>();
  readonly connectionStatus$: Observable<ConnectionStatus> = this.status.asObservable();
  readonly messages$: Observable<BridgeMessage> = this.bus.asObservable();
  private readonly killed = new Subject<void>();
  /** Each kill switch the window sends, the moment it is sent: every page that follows a task lets it go. */
  readonly killSwitchSent$: Observable<void> = this.killed.asObservable();

  private counter = 0;
  private connecting = false;
  private subscribed: Promise<void> | undefined;
  // Bumped by disconnect so that a connect still under way stops touching state.
  private generation = 0;
  private unlisteners: Unlisten[] = [];
  private pollTimer: ReturnType<typeof setInterval> | undefined;

  get connectionStatus(): ConnectionStatus {
    return this.status.value;
  }

  /**
   * Resolves once every forwarded event is subscribed (for a second caller too), so that a caller can then ask
   * for a state whose announcement it may have missed.
   */
  connect(): Promise<void> {
    if (this.status.value === 'connected' || this.connecting) return this.subscribed ?? Promise.resolve();
    this.subscribed = this.subscribeAndWait();
    return this.subscribed;
  }

  private async subscribeAndWait(): Promise<void> {
    this.connecting = true;
    this.status.next('connecting');
    const generation = this.generation;
    const shell = this.shell();
    if (!shell) return; // outside the desktop shell nothing ever becomes ready

    const subscriptions = FORWARDED_EVENTS.map((name) =>
      shell
        .listen(name, (e) => {
          const text = JSON.stringify(e.payload ?? null) ?? '';
          console.log(`[Event] ${name}:`, text.slice(0, 300));
          this.publish({ type: name, payload: e.payload });
        })
        .catch(() => undefined),
    );
    const forwarded = await Promise.all(subscriptions);
    if (generation !== this.generation) {
      forwarded.forEach((u) => u?.());
      return;
    }
    for (const u of forwarded) if (u) this.unlisteners.push(u);

    const onReady = (): void => {
      if (generation !== this.generation || !this.connecting) return;
      this.connecting = false;
      this.stopPolling();
      this.status.next('connected');
    };
    shell
      .listen('backend_ready', () => onReady())
      .then((u) => (generation === this.generation ? this.unlisteners.push(u) : u()))
      .catch(() => undefined);
    const probe = (): void => {
      shell.invoke('is_backend_ready').then(
        (answer) => {
          if (answer === true) onReady();
        },
        () => undefined,
      );
    };
    probe();
    this.pollTimer = setInterval(probe, READY_POLL_MS);
  }

  disconnect(): void {
    this.generation++;
    this.connecting = false;
    this.subscribed = undefined;
    this.stopPolling();
    const drop = this.unlisteners;
    this.unlisteners = [];
    drop.forEach((u) => u());
    this.status.next('disconnected');
  }

  ngOnDestroy(): void {
    this.disconnect();
  }

  /** Starts the call and returns its identifier; the answer comes as an "rpc_response" message. */
  sendRpc(command: string, args: object = {}): string {
    this.counter++;
    const id = `rpc_${this.counter}_${Date.now()}`;
    console.log(`[IPC] invoke ${command}`);
    this.gate.invokeWithTimeout(command, args, RPC_LIMIT_MS).then(
      (result) => {
        console.log(`[IPC] ${command} OK`);
        this.publish({ type: 'rpc_response', payload: { id, result } satisfies RpcResponse });
      },
      (err) => {
        console.log(`[IPC] ${command} FAIL:`, failureText(err));
        this.publish({ type: 'rpc_response', payload: { id, error: failureText(err) } satisfies RpcResponse });
      },
    );
    return id;
  }

  sendRpcAsync<T = unknown>(command: string, args: object = {}, limitMs = ASYNC_LIMIT_MS): Promise<T> {
    return this.gate.invokeWithTimeout<T>(command, args, limitMs > 0 ? limitMs : ASYNC_LIMIT_MS);
  }

  on(type: string): Observable<BridgeMessage> {
    return this.bus.pipe(filter((m) => m.type === type));
  }

  onPayload<T = Record<string, unknown>>(type: string): Observable<T> {
    return this.on(type).pipe(map((m) => (m.payload ?? {}) as T));
  }

  /** The answer to one `sendRpc` call. */
  responseTo(id: string): Observable<RpcResponse> {
    return this.onPayload<RpcResponse>('rpc_response').pipe(filter((p) => p.id === id));
  }

  sendInstruction(instruction: string, skillId?: string, history?: unknown[]): string {
    const args: Record<string, unknown> = { instruction };
    if (typeof skillId === 'string' && skillId.length > 0) args['skill_id'] = skillId;
    if (history && history.length > 0) args['chat_history'] = history;
    return this.sendRpc('start_task', args);
  }

  sendContinue(taskId: string, message: string): string {
    return this.sendRpc('continue_task', { task_id: taskId, message });
  }

  sendTaskCancel(taskId: string): string {
    return this.sendRpc('stop_task', { task_id: taskId });
  }

  sendKillSwitch(): string {
    const id = this.sendRpc('kill_switch', {});
    this.killed.next();
    return id;
  }

  sendClearConversation(): string {
    return this.sendRpc('clear_conversation', {});
  }

  createSchedule(record: ScheduleRecord): string {
    return this.sendRpc('schedule_create', record);
  }

  createScheduleGroup(record: ScheduleGroupRecord): Promise<unknown> {
    const { name, cron, instruction, tasks } = record;
    return this.sendRpcAsync('schedule_create_group', { name, cron, instruction, tasks }, 30_000);
  }

  getPendingBriefings(): Promise<unknown> {
    return this.sendRpcAsync('get_pending_briefings', {}, 10_000);
  }

  markBriefingsRead(ids: unknown[]): string {
    return this.sendRpc('mark_briefings_read', { ids });
  }

  markAllBriefingsRead(): string {
    return this.sendRpc('mark_all_briefings_read', {});
  }

  private stopPolling(): void {
    if (this.pollTimer !== undefined) clearInterval(this.pollTimer);
    this.pollTimer = undefined;
  }

  private publish(message: BridgeMessage): void {
    this.zone.run(() => this.bus.next(message));
  }
}
