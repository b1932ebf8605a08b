import { Injectable, computed, inject, signal } from '@angular/core';
import { BridgeService, RpcResponse } from './bridge.service';
import {
  ActiveTask,
  ChatMessage,
  FRESH_MESSAGE_MS,
  ENGINE_BACK_BUSY_TEXT,
  ENGINE_BACK_TEXT,
  ENGINE_LOST_ERROR,
  KILLED_TEXT,
  NO_LLM_TEXT,
  PlanStep,
  RESUMED_TEXT,
  STOPPED_TEXT,
  THINKING_TEXT,
  answerErrorText,
  dependencyNotice,
  dependencyProgressNotice,
  deniedPromptText,
  expiredPromptText,
  explainsRefusal,
  friendlyError,
  isLlmConfigured,
  isNoiseMessage,
  restoredTask,
  stillRunningText,
  taskIdOf,
} from './chat-logic';

export interface Briefing {
  id: string;
  summary: string;
  created_at: number;
  schedule_name?: string;
}

const LLM_CHECK_LIMIT_MS = 30_000;
const MARK_READ_AFTER_MS = 5_000;
/** Session storage: the tasks the chat started, so that a reloaded page follows only its own. */
const OWN_TASKS_KEY = 'kelo_chat_tasks';
const OWN_TASKS_KEPT = 20;
/** Events of tasks not known yet, kept while a start is unanswered. */
const HELD_EVENTS_KEPT = 200;

type Payload = Record<string, unknown>;

interface HeldEvent {
  type: string;
  payload: Payload;
}

/** A `start_task` call of the chat's, until its answer names the task. */
interface PendingStart {
  seq: number;
  /** Stop, the kill switch or a new session came first: the task it names is not followed. */
  abandoned: boolean;
  /** Stop or a new session came first: the task it names is stopped once known. */
  stop: boolean;
}

function loadOwnTasks(): string[] {
  try {
    const list: unknown = JSON.parse(sessionStorage.getItem(OWN_TASKS_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((id): id is string => typeof id === 'string' && id !== '') : [];
  } catch {
    return [];
  }
}

function saveOwnTasks(ids: readonly string[]): void {
  try {
    sessionStorage.setItem(OWN_TASKS_KEY, JSON.stringify(ids));
  } catch {
    // without storage a reloaded page restores no task
  }
}

/**
 * The conversation the chat page shows. One instance for the whole run: the messages and
 * the followed task survive leaving the chat page. Only the events of the tasks the chat
 * started act on it: a phone task, a queued or a scheduled run never changes it. Events that
 * come before the answer to the chat's start (the back end plans a task before it answers)
 * wait for that answer, which says whose they are.
 */
@Injectable({ providedIn: 'root' })
export class ChatStateService {
  private readonly bridge = inject(BridgeService);
  private started = false;
  /** Briefings already put into the conversation: a later read adds only new ones. */
  private readonly shownBriefings = new Set<string>();

  private readonly messageList = signal<ChatMessage[]>([]);
  private readonly task = signal<ActiveTask | null>(null);
  private readonly briefings = signal<Briefing[]>([]);
  private readonly steps = signal<PlanStep[]>([]);
  /** Tasks with a plan: their text is kept and shown when each finishes. */
  private readonly planned = new Set<string>();
  private readonly buffered = new Map<string, string>();
  /** The task whose plan steps are shown. */
  private stepsOf = '';
  /** Tasks whose resumption the conversation has shown. */
  private readonly resumed = new Set<string>();
  /** The tasks the chat started (oldest first), also once they have finished. */
  private own: string[] = [];
  private readonly starts = new Map<string, PendingStart>();
  private startSeq = 0;
  /** The start whose task the chat follows: an older start answered later does not take over. */
  private followedSeq = 0;
  private held: HeldEvent[] = [];

  private readonly handlers: Record<string, (p: Payload) => void> = {
    agent_message: (p) => this.onAgentMessage(p),
    plan_created: (p) => this.onPlan(p),
    task_finished: (p) => this.onFinished(p),
    task_blocked: (p) => this.onBlocked(p),
    task_dependency_required: (p) => this.onDependency(p),
    task_resumed: (p) => this.onResumed(p),
    task_dependency_progress: (p) => this.onDependencyProgress(p),
    task_dependency_resolved: (p) => this.onDependencyResolved(p),
    skill_suggestion: (p) => this.onSuggestion(p),
    task_waiting: (p) => this.onWaiting(p),
    consent_closed: (p) => this.onPromptClosed(p),
  };
  /** A task of the chat's failed with the agent engine: the chat says when the engine is back. */
  private engineLost = false;

  readonly messages = this.messageList.asReadonly();
  readonly activeTask = this.task.asReadonly();
  readonly pendingBriefings = this.briefings.asReadonly();
  readonly planSteps = this.steps.asReadonly();
  readonly hasThinking = computed(() => this.messageList().some((m) => m.isThinking));
  currentSkillId = '';
  currentSkillName = '';

  init(): void {
    if (this.started) return;
    this.started = true;
    this.own = loadOwnTasks();
    for (const type of Object.keys(this.handlers)) {
      this.bridge.onPayload<Payload>(type).subscribe((p) => this.route(type, p));
    }
    this.bridge.onPayload<RpcResponse>('rpc_response').subscribe((r) => this.onAnswer(r));
    this.bridge.killSwitchSent$.subscribe(() => this.onKillSwitch());
    this.bridge.onPayload<{ ok?: unknown }>('openclaw_restart').subscribe((p) => this.onEngineRestart(p));
    // A scheduled run that ends leaves its briefing before the queue says it changed.
    this.bridge.on('task_queue_updated').subscribe(() => void this.fetchBriefings());
    this.bridge.connectionStatus$.subscribe((s) => {
      if (s === 'connected') this.onConnected();
    });
  }

  pushUser(text: string): void {
    this.add({ role: 'user', content: text, timestamp: new Date() });
  }

  pushSystem(text: string, link?: string, linkLabel?: string): void {
    this.add({ role: 'system', content: text, timestamp: new Date(), ...(link ? { link, linkLabel } : {}) });
  }

  popLastSystem(): void {
    const list = this.messageList();
    const i = list.map((m) => m.role).lastIndexOf('system');
    if (i >= 0) this.messageList.set(list.filter((_, j) => j !== i));
  }

  /** Starts a task for the chat; the answer names the task the chat then follows. */
  startTask(instruction: string, skillId?: string, history?: unknown[]): void {
    const id = this.bridge.sendInstruction(instruction, skillId, history);
    this.starts.set(id, { seq: ++this.startSeq, abandoned: false, stop: false });
  }

  setActiveTask(task: ActiveTask | null): void {
    if (task?.task_id) this.adopt(task.task_id);
    this.task.set(task);
  }

  addThinking(): void {
    if (this.hasThinking()) return;
    this.add({ role: 'agent', content: THINKING_TEXT, timestamp: new Date(), isThinking: true });
  }

  removeThinking(): void {
    if (this.hasThinking()) this.messageList.set(this.messageList().filter((m) => !m.isThinking));
  }

  /**
   * Stop and New Session end the chat's own task, never another (a scheduled, queued or phone
   * run): the task it follows now, and those of its starts still unanswered once their answer
   * names them.
   */
  stopOwnTask(): void {
    const id = this.task()?.task_id;
    if (id) this.bridge.sendTaskCancel(id);
    for (const s of this.starts.values()) if (!s.abandoned) s.stop = true;
  }

  /** Stop: the chat stops following its tasks; nothing they say later reaches it. */
  stopAndClear(): void {
    this.letGo();
    this.removeThinking();
    this.task.set(null);
  }

  clear(): void {
    this.letGo();
    this.messageList.set([]);
    this.task.set(null);
    this.currentSkillId = '';
    this.currentSkillName = '';
  }

  markAllBriefingsRead(): void {
    if (this.briefings().length === 0) return;
    this.bridge.markAllBriefingsRead();
    this.briefings.set([]);
    this.messageList.set(this.messageList().filter((m) => m.role !== 'briefing'));
  }

  async checkLlmConfig(): Promise<void> {
    let config: unknown;
    try {
      config = await this.bridge.sendRpcAsync('get_llm_config', {}, LLM_CHECK_LIMIT_MS);
    } catch {
      return;
    }
    const list = this.messageList();
    const isNotice = (m: ChatMessage) => m.role === 'system' && m.content === NO_LLM_TEXT;
    if (isLlmConfigured(config)) {
      if (list.some(isNotice)) this.messageList.set(list.filter((m) => !isNotice(m)));
    } else if (!list.some(isNotice)) {
      this.pushSystem(NO_LLM_TEXT, '/kelo-settings', 'Configure LLM');
    }
  }

  friendlyError(text: string): string {
    return friendlyError(text);
  }

  private add(message: ChatMessage): void {
    this.messageList.set([...this.messageList(), message]);
  }

  private following(): Pick<ActiveTask, 'skill_id' | 'skill_name'> {
    return { skill_id: this.currentSkillId, skill_name: this.currentSkillName };
  }

  // ---- whose events

  /** An event of one of the chat's tasks acts at once; one of a task not known yet waits for a start's answer. */
  private route(type: string, p: Payload): void {
    const id = taskIdOf(p);
    if (id && this.own.includes(id)) {
      this.handlers[type](p);
    } else if (this.startAwaited()) {
      this.held.push({ type, payload: p });
      if (this.held.length > HELD_EVENTS_KEPT) this.held.shift();
    }
    // Otherwise another task's: a phone task, a queued or a scheduled run.
  }

  /** After an answer: the held events of the chat's tasks act, in arrival order; the rest wait for another start or go. */
  private replayHeld(): void {
    const held = this.held;
    this.held = [];
    const awaited = this.startAwaited();
    for (const e of held) {
      const id = taskIdOf(e.payload);
      if (id && this.own.includes(id)) this.handlers[e.type](e.payload);
      else if (awaited) this.held.push(e);
    }
  }

  private startAwaited(): boolean {
    for (const s of this.starts.values()) if (!s.abandoned) return true;
    return false;
  }

  private adopt(id: string): void {
    if (this.own.includes(id)) return;
    this.own = [...this.own, id].slice(-OWN_TASKS_KEPT);
    saveOwnTasks(this.own);
  }

  /** The chat follows none of its tasks any more, nor those of its starts still unanswered. */
  private letGo(): void {
    this.own = [];
    saveOwnTasks(this.own);
    for (const s of this.starts.values()) s.abandoned = true;
    this.held = [];
    this.planned.clear();
    this.buffered.clear();
    this.steps.set([]);
    this.stepsOf = '';
  }

  /** Whether an event of task `id` moves the Stop button and the thinking line: those follow one task. */
  private moves(id: string): boolean {
    const task = this.task();
    return !task || task.task_id === id;
  }

  private onKillSwitch(): void {
    const running = !!this.task() || this.startAwaited();
    this.stopAndClear();
    if (running) this.pushSystem(KILLED_TEXT);
  }

  // ---- task events

  private onAgentMessage(p: Payload): void {
    const content = p['content'];
    if (isNoiseMessage(content)) return;
    const id = taskIdOf(p);
    const text = content as string;
    if (this.planned.has(id)) {
      this.buffered.set(id, (this.buffered.get(id) ?? '') + text);
      return;
    }
    if (this.moves(id)) this.removeThinking();
    this.putAgentText(id, text, true);
  }

  /**
   * The text of task `id`: joined to the agent message just before (above another task's
   * thinking line) when that holds the same task's text, else a message of its own.
   */
  private putAgentText(id: string, text: string, join: boolean): void {
    const list = [...this.messageList()];
    const thinking = list.findIndex((m) => m.isThinking);
    const at = thinking >= 0 ? thinking : list.length;
    const before = list[at - 1];
    if (join && before && before.role === 'agent' && !before.isThinking && before.taskId === id) {
      list[at - 1] = { ...before, content: before.content + text };
    } else {
      list.splice(at, 0, { role: 'agent', content: text, timestamp: new Date(), taskId: id });
    }
    this.messageList.set(list);
  }

  private onPlan(p: Payload): void {
    const steps = (p['plan'] as { steps?: unknown } | undefined)?.steps;
    if (!Array.isArray(steps) || steps.length === 0) return;
    const id = taskIdOf(p);
    this.planned.add(id);
    if (!this.moves(id)) return;
    this.stepsOf = id;
    this.steps.set(
      steps.map((s) => {
        const step = (s ?? {}) as { tool?: unknown; description?: unknown };
        return { tool: String(step.tool ?? ''), description: String(step.description ?? ''), status: 'pending' };
      }),
    );
    this.removeThinking();
  }

  /** The task's plan is over: its steps go, and its text is handed back. */
  private endPlan(id: string): string {
    if (this.stepsOf === id) {
      this.steps.set([]);
      this.stepsOf = '';
    }
    this.planned.delete(id);
    const text = (this.buffered.get(id) ?? '').trim();
    this.buffered.delete(id);
    return text;
  }

  private onFinished(p: Payload): void {
    const id = taskIdOf(p);
    const moves = this.moves(id);
    const followed = this.task()?.task_id === id;
    if (moves) this.removeThinking();
    const text = this.endPlan(id);
    const state = p['state'];
    if (text && state !== 'FAILED') this.putAgentText(id, text, false);
    if (moves) this.task.set(null);
    // Stopped elsewhere (the Runs page, Stop All, a prompt's Stop): the chat
    // says so as its own Stop does.
    if (state === 'CANCELLED' && followed) this.pushSystem(STOPPED_TEXT);
    const error = p['error'];
    if (state === 'FAILED' && error !== undefined && error !== null && error !== '') {
      const list = this.messageList();
      const last = list[list.length - 1];
      const fresh = last && last.role !== 'user' && Date.now() - last.timestamp.getTime() < FRESH_MESSAGE_MS;
      if (!fresh) this.pushSystem(friendlyError(typeof error === 'string' ? error : answerErrorText(error)));
      if (error === ENGINE_LOST_ERROR) this.engineLost = true;
    }
  }

  /** A prompt of the chat's task ran out unanswered, or the user denied it: its step did not run. */
  private onPromptClosed(p: Payload): void {
    if (p['timed_out'] === true) this.pushSystem(expiredPromptText(p));
    else if (p['denied'] === true) this.pushSystem(deniedPromptText(p));
  }

  private onEngineRestart(p: { ok?: unknown } | null): void {
    if (!this.engineLost || p?.ok !== true) return;
    this.engineLost = false;
    // A task typed while the engine was away goes on by itself: nothing to try again.
    this.pushSystem(this.task() ? ENGINE_BACK_BUSY_TEXT : ENGINE_BACK_TEXT);
  }

  private onBlocked(p: Payload): void {
    const id = taskIdOf(p);
    if (this.moves(id)) {
      this.removeThinking();
      this.task.set(null);
    }
    this.endPlan(id);
    const text = p['user_guidance'] || p['explanation'];
    if (typeof text === 'string' && text) this.pushSystem(text);
  }

  private onDependency(p: Payload): void {
    const id = taskIdOf(p);
    if (this.moves(id)) {
      this.removeThinking();
      this.task.set(null);
    }
    // The steps go; the text kept so far stays for the task's end.
    this.planned.delete(id);
    if (this.stepsOf === id) {
      this.steps.set([]);
      this.stepsOf = '';
    }
    const notice = dependencyNotice(p['missing']);
    if (notice) this.add({ role: 'system', timestamp: new Date(), dependency: true, ...notice });
  }

  private onResumed(p: Payload): void {
    this.popLastSystem();
    const id = String(p['task_id'] ?? '');
    this.resumed.add(id);
    this.task.set({ task_id: id, state: 'RUNNING', ...this.following() });
    this.addThinking();
  }

  /** Another task holds the agent: the chat says its own task waits its turn. */
  private onWaiting(p: Payload): void {
    const text = p['message'];
    if (typeof text === 'string' && text) this.pushSystem(text);
  }

  /** One need met, others left: the notice now names what remains. */
  private onDependencyProgress(p: Payload): void {
    const notice = dependencyProgressNotice(p['remaining']);
    if (!notice) return;
    this.dropDependencyNotices();
    this.add({ role: 'system', timestamp: new Date(), dependency: true, ...notice });
  }

  /** The task runs again; shown here only when its resumption was not shown already. */
  private onDependencyResolved(p: Payload): void {
    const id = p['task_id'];
    if (typeof id !== 'string' || !id || this.resumed.has(id)) return;
    this.resumed.add(id);
    this.dropDependencyNotices();
    this.removeThinking();
    this.pushSystem(RESUMED_TEXT);
    this.task.set({ task_id: id, state: 'RUNNING', ...this.following() });
    this.addThinking();
  }

  private dropDependencyNotices(): void {
    const list = this.messageList();
    if (list.some((m) => m.dependency)) this.messageList.set(list.filter((m) => !m.dependency));
  }

  private onSuggestion(p: Payload): void {
    const list = p['suggestions'];
    if (!Array.isArray(list)) return;
    for (const s of list) {
      const name = (s as { display_name?: unknown } | null)?.display_name;
      if (typeof name !== 'string' || !name) continue;
      this.pushSystem(
        `**${name}** could help with this task. Install it from the Skill Marketplace.`,
        '/kelo-marketplace',
        `Install ${name}`,
      );
    }
  }

  private onAnswer(r: RpcResponse): void {
    const start = this.starts.get(r.id);
    if (start) {
      this.starts.delete(r.id);
      this.onStartAnswer(r, start);
    } else if (r.error !== undefined) {
      this.endWait(r.error);
    }
  }

  /**
   * The answer to one of the chat's starts names its task: the result's `task_id`, or for a
   * refusal the task whose block or failure told the same reason while it was planned. That
   * task is the chat's; the held events of it act after the answer, the others wait or go.
   */
  private onStartAnswer(r: RpcResponse, start: PendingStart): void {
    const result = r.result as { task_id?: unknown; status?: unknown } | null | undefined;
    if (start.abandoned) {
      if (start.stop && result && typeof result === 'object' && typeof result.task_id === 'string' && result.task_id) {
        this.bridge.sendTaskCancel(result.task_id);
      }
      this.replayHeld();
      return;
    }
    let id = result && typeof result === 'object' && typeof result.task_id === 'string' ? result.task_id : '';
    const refused = !id && r.error !== undefined;
    if (refused) {
      const reason = answerErrorText(r.error);
      id = taskIdOf(this.held.find((e) => explainsRefusal(e.type, e.payload, reason))?.payload);
    }
    if (id) {
      this.adopt(id);
      if (result?.status === 'waiting_for_dependency') {
        // Confirmed and suspended: nothing runs, whatever the suspension's own event did.
        if (start.seq === this.startSeq && this.task()?.task_id === '') {
          this.removeThinking();
          this.task.set(null);
        }
      } else if (start.seq >= this.followedSeq) {
        this.followedSeq = start.seq;
        this.task.set({ task_id: id, state: 'RUNNING', ...this.following() });
        if (!refused) this.addThinking();
      }
    }
    this.replayHeld();
    if (r.error !== undefined) this.endWait(r.error);
  }

  /** A command failed: while the chat waits for an answer the wait ends with the error. */
  private endWait(error: unknown): void {
    const list = this.messageList();
    const waiting = this.hasThinking() || list[list.length - 1]?.role === 'user';
    if (!waiting) return;
    this.removeThinking();
    this.pushSystem(`Hmm, that didn't work — ${answerErrorText(error)}`);
    this.task.set(null);
  }

  private onConnected(): void {
    void this.fetchBriefings();
    void this.checkLlmConfig();
    void this.restoreRunningTask();
  }

  private async restoreRunningTask(): Promise<void> {
    let answer: unknown;
    try {
      answer = await this.bridge.sendRpcAsync('active_tasks', {});
    } catch {
      return;
    }
    const task = restoredTask(answer, (id) => this.own.includes(id));
    if (!task) return;
    this.task.set(task);
    if (this.messageList().length === 0) this.pushSystem(stillRunningText(task.skill_name || 'general'));
    if (task.state === 'RUNNING' || task.state === 'PENDING') this.addThinking();
  }

  private async fetchBriefings(): Promise<void> {
    let answer: unknown;
    try {
      answer = await this.bridge.getPendingBriefings();
    } catch {
      return;
    }
    const list = (answer as { briefings?: unknown } | null)?.briefings;
    if (!Array.isArray(list)) return;
    const fresh = list.filter(
      (b): b is Briefing => !!b && typeof b === 'object' && !this.shownBriefings.has(String((b as Briefing).id)),
    );
    if (fresh.length === 0) return;
    for (const b of fresh) this.shownBriefings.add(String(b.id));
    this.briefings.update((shown) => [...shown, ...fresh]);
    for (const b of [...fresh].reverse()) {
      this.add({
        role: 'briefing',
        content: String(b.summary ?? ''),
        timestamp: new Date(Number(b.created_at) * 1000),
        briefingId: b.id,
        scheduleName: b.schedule_name,
      });
    }
    const ids = new Set(fresh.map((b) => b.id));
    setTimeout(() => {
      this.bridge.markBriefingsRead([...ids]);
      this.briefings.update((shown) => shown.filter((b) => !ids.has(b.id)));
    }, MARK_READ_AFTER_MS);
  }
}
