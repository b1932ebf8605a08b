import { Injectable, computed, inject, signal } from '@angular/core';
import { BridgeService, RpcResponse } from './bridge.service';
import {
  ActiveTask,
  ChatMessage,
  FRESH_MESSAGE_MS,
  NO_LLM_TEXT,
  PlanStep,
  RESUMED_TEXT,
  THINKING_TEXT,
  answerErrorText,
  dependencyNotice,
  dependencyProgressNotice,
  friendlyError,
  isLlmConfigured,
  isNoiseMessage,
  restoredTask,
  stillRunningText,
} from './chat-logic';

export interface Briefing {
  id: string;
  summary: string;
  created_at: number;
  schedule_name?: string;
}

const LLM_CHECK_LIMIT_MS = 30_000;
const MARK_READ_AFTER_MS = 5_000;

type Payload = Record<string, unknown>;

/**
 * The conversation the chat page shows. One instance for the whole run: the messages and
 * the followed task survive leaving the chat page. Events of every task act on it.
 */
@Injectable({ providedIn: 'root' })
export class ChatStateService {
  private readonly bridge = inject(BridgeService);
  private started = false;
  private briefingsFetched = false;

  private readonly messageList = signal<ChatMessage[]>([]);
  private readonly task = signal<ActiveTask | null>(null);
  private readonly briefings = signal<Briefing[]>([]);
  private readonly steps = signal<PlanStep[]>([]);
  private buffered = '';
  /** Tasks whose resumption the conversation has shown. */
  private readonly resumed = new Set<string>();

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
    const on = (type: string, fn: (p: Payload) => void) => this.bridge.onPayload<Payload>(type).subscribe(fn);
    on('agent_message', (p) => this.onAgentMessage(p));
    on('plan_created', (p) => this.onPlan(p));
    on('task_finished', (p) => this.onFinished(p));
    on('task_blocked', (p) => this.onBlocked(p));
    on('task_dependency_required', (p) => this.onDependency(p));
    on('task_resumed', (p) => this.onResumed(p));
    on('task_dependency_progress', (p) => this.onDependencyProgress(p));
    on('task_dependency_resolved', (p) => this.onDependencyResolved(p));
    on('skill_suggestion', (p) => this.onSuggestion(p));
    this.bridge.onPayload<RpcResponse>('rpc_response').subscribe((r) => this.onAnswer(r));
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

  setActiveTask(task: ActiveTask | null): void {
    this.task.set(task);
  }

  addThinking(): void {
    if (this.hasThinking()) return;
    this.add({ role: 'agent', content: THINKING_TEXT, timestamp: new Date(), isThinking: true });
  }

  removeThinking(): void {
    if (this.hasThinking()) this.messageList.set(this.messageList().filter((m) => !m.isThinking));
  }

  stopAndClear(): void {
    this.removeThinking();
    this.steps.set([]);
    this.buffered = '';
    this.task.set(null);
  }

  clear(): void {
    this.messageList.set([]);
    this.task.set(null);
    this.currentSkillId = '';
    this.currentSkillName = '';
    this.steps.set([]);
    this.buffered = '';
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

  private onAgentMessage(p: Payload): void {
    const content = p['content'];
    if (isNoiseMessage(content)) return;
    const text = content as string;
    if (this.steps().length > 0) {
      this.buffered += text;
      return;
    }
    this.removeThinking();
    const list = this.messageList();
    const last = list[list.length - 1];
    if (last && last.role === 'agent' && !last.isThinking) {
      this.messageList.set([...list.slice(0, -1), { ...last, content: last.content + text }]);
    } else {
      this.add({ role: 'agent', content: text, timestamp: new Date() });
    }
  }

  private onPlan(p: Payload): void {
    const steps = (p['plan'] as { steps?: unknown } | undefined)?.steps;
    if (!Array.isArray(steps) || steps.length === 0) return;
    this.steps.set(
      steps.map((s) => {
        const step = (s ?? {}) as { tool?: unknown; description?: unknown };
        return { tool: String(step.tool ?? ''), description: String(step.description ?? ''), status: 'pending' };
      }),
    );
    this.removeThinking();
  }

  private onFinished(p: Payload): void {
    this.removeThinking();
    this.steps.set([]);
    const text = this.buffered.trim();
    this.buffered = '';
    const state = p['state'];
    if (text && state !== 'FAILED') this.add({ role: 'agent', content: text, timestamp: new Date() });
    this.task.set(null);
    const error = p['error'];
    if (state === 'FAILED' && error !== undefined && error !== null && error !== '') {
      const list = this.messageList();
      const last = list[list.length - 1];
      const fresh = last && last.role !== 'user' && Date.now() - last.timestamp.getTime() < FRESH_MESSAGE_MS;
      if (!fresh) this.pushSystem(friendlyError(typeof error === 'string' ? error : answerErrorText(error)));
    }
  }

  private onBlocked(p: Payload): void {
    this.removeThinking();
    this.steps.set([]);
    this.task.set(null);
    const text = p['user_guidance'] || p['explanation'];
    if (typeof text === 'string' && text) this.pushSystem(text);
  }

  private onDependency(p: Payload): void {
    this.removeThinking();
    this.steps.set([]);
    this.task.set(null);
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
    const result = r.result as { task_id?: unknown; status?: unknown } | null | undefined;
    if (result && typeof result === 'object' && typeof result.task_id === 'string' && result.task_id) {
      if (result.status === 'waiting_for_dependency') return;
      this.task.set({ task_id: result.task_id, state: 'RUNNING', ...this.following() });
      this.addThinking();
      return;
    }
    if (r.error === undefined) return;
    const list = this.messageList();
    const waiting = this.hasThinking() || list[list.length - 1]?.role === 'user';
    if (!waiting) return;
    this.removeThinking();
    this.pushSystem(`Hmm, that didn't work — ${answerErrorText(r.error)}`);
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
    const task = restoredTask(answer);
    if (!task) return;
    this.task.set(task);
    if (this.messageList().length === 0) this.pushSystem(stillRunningText(task.skill_name || 'general'));
    if (task.state === 'RUNNING') this.addThinking();
  }

  private async fetchBriefings(): Promise<void> {
    if (this.briefingsFetched) return;
    this.briefingsFetched = true;
    let answer: unknown;
    try {
      answer = await this.bridge.getPendingBriefings();
    } catch {
      return;
    }
    const list = (answer as { briefings?: unknown } | null)?.briefings;
    if (!Array.isArray(list) || list.length === 0) return;
    const briefings = list.filter((b): b is Briefing => !!b && typeof b === 'object');
    this.briefings.set(briefings);
    for (const b of [...briefings].reverse()) {
      this.add({
        role: 'briefing',
        content: String(b.summary ?? ''),
        timestamp: new Date(Number(b.created_at) * 1000),
        briefingId: b.id,
        scheduleName: b.schedule_name,
      });
    }
    setTimeout(() => {
      this.bridge.markBriefingsRead(briefings.map((b) => b.id));
      this.briefings.set([]);
    }, MARK_READ_AFTER_MS);
  }
}
