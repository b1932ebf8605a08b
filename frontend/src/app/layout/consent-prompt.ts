import { ChangeDetectionStrategy, Component, OnDestroy, OnInit, computed, inject, signal } from '@angular/core';
import { DesktopShellService } from '../core/desktop-shell.service';
import { Unlisten } from '../core/shell';
import { Dialog } from '../shared/dialog';

export interface ConsentRequest {
  draft_id: string;
  task_id: string;
  action_type: string;
  params: unknown;
  /** The asking task's instruction and the planned step's description, when known. */
  task_instruction?: string;
  step_description?: string;
  /** The planned step's arguments, when this call's differ from them. */
  planned_params?: unknown;
  differs_from_plan?: boolean;
  /** Addresses the call reaches that neither the task nor its plan named. */
  unplanned_addresses?: string[];
  /** How long the back end waits for the answer. */
  timeout_secs?: number;
}

/** A task's instruction cut to a line. */
export function shortened(text: string, limit = 90): string {
  const one = text.replace(/\s+/g, ' ').trim();
  return one.length <= limit ? one : one.slice(0, limit - 1).trimEnd() + '…';
}

function member(params: unknown, ...keys: string[]): string {
  if (!params || typeof params !== 'object') return '';
  const p = params as Record<string, unknown>;
  for (const k of keys) {
    const v = p[k];
    if (typeof v === 'string' || typeof v === 'number') return String(v);
    if (Array.isArray(v)) return v.map(String).join(', ');
  }
  return '';
}

/** What the call does, in words; the tool id is shown beside it. */
export function actionInWords(tool: string, params: unknown): string {
  const name = tool.includes('.') ? tool.slice(tool.lastIndexOf('.') + 1) : tool;
  const to = member(params, 'to', 'recipient', 'recipients', 'email');
  const url = member(params, 'url', 'uri', 'href', 'link');
  const path = member(params, 'path', 'file_path', 'file', 'target');
  if (tool === 'desktop.click' || tool === 'browser.click_at') {
    return `Click at (${member(params, 'x')}, ${member(params, 'y')}) in the active window`;
  }
  if (tool === 'desktop.type_text' || tool === 'browser.type_text') return `Type '${member(params, 'text')}'`;
  if (tool === 'desktop.hotkey') return `Press ${member(params, 'keys', 'combo', 'key')}`;
  if (tool === 'shell.execute') return `Run the command '${member(params, 'command', 'cmd')}'`;
  if (tool === 'snaptrade.execute_pending_order') {
    return `Place the order: ${member(params, 'action')} ${member(params, 'quantity')} ${member(params, 'symbol')} (${member(params, 'order_type')})`.replace(/\s+/g, ' ');
  }
  if (/money|transfer|pay/.test(name)) {
    const amount = member(params, 'amount');
    return `Send ${amount || 'money'}${to ? ' to ' + to : ''}`;
  }
  if (/send|mail|reply|forward/.test(name) && to) return `Send an e-mail to ${to}`;
  if (/delete|remove|wipe/.test(name)) return path ? `Delete ${path}` : 'Delete something';
  if (/write|save|create/.test(name) && path) return `Write ${path}`;
  if (url) return `Open ${url}`;
  return `Use ${tool}`;
}

/** The back end stops waiting for an answer after this long and answers "rejected" itself. */
export const CONSENT_LIMIT_MS = 120_000;

/** How long the prompt waits: the limit its event names, else the standard one. */
export function consentLimitMs(c: Pick<ConsentRequest, 'timeout_secs'>): number {
  const secs = Number(c.timeout_secs);
  return Number.isFinite(secs) && secs > 0 ? secs * 1000 : CONSENT_LIMIT_MS;
}

/** The time left to answer, in whole seconds rounded up: "1:54", "0:09". */
export function timeLeftText(ms: number): string {
  const secs = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}`;
}

/** The arguments of a guarded call as readable JSON text. */
export function argumentsText(params: unknown): string {
  try {
    return JSON.stringify(params ?? {}, null, 2) ?? '{}';
  } catch {
    return String(params);
  }
}

/**
 * Asks the user whether a guarded tool call may run. Prompts come one at a time; later ones
 * wait their turn. Every text here is shown by interpolation, never as HTML.
 */
@Component({
  selector: 'app-consent-prompt',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Dialog],
  template: `
    <!-- One dialog per prompt, so that each one takes the focus anew (on Deny). -->
    @for (c of shown(); track c.draft_id) {
      <app-dialog heading="Allow this action?" [closeOnOutside]="false" (dismissed)="answer(false)">
        <p class="mb-3 text-sm text-gray-600 dark:text-gray-300">A task wants to use a tool that needs your approval.</p>
        @if (c.task_instruction) {
          <p class="mb-1 text-theme-xs font-medium uppercase text-gray-500 dark:text-gray-400">Task</p>
          <p class="consent-task mb-3 text-sm text-gray-800 dark:text-white/90" [title]="c.task_instruction">{{ short(c.task_instruction) }}</p>
        }
        @if (c.step_description) {
          <p class="mb-1 text-theme-xs font-medium uppercase text-gray-500 dark:text-gray-400">Planned step</p>
          <p class="consent-step mb-3 text-sm text-gray-800 dark:text-white/90">{{ c.step_description }}</p>
        }
        <p class="mb-1 text-theme-xs font-medium uppercase text-gray-500 dark:text-gray-400">Action</p>
        <p class="mb-3 text-sm text-gray-800 dark:text-white/90"><span class="consent-action">{{ words(c) }}</span> <span class="consent-tool ml-1 break-all font-mono text-theme-xs text-gray-500 dark:text-gray-400">{{ c.action_type }}</span></p>
        @if (c.differs_from_plan) {
          <p class="consent-differs mb-1 text-sm font-medium text-warning-700 dark:text-warning-500">This call differs from the planned step, which was:</p>
          <pre class="consent-planned mb-3 max-h-40 overflow-auto whitespace-pre-wrap break-all rounded-lg bg-warning-50 p-3 font-mono text-xs dark:bg-warning-500/15">{{ planned() }}</pre>
        }
        @if (c.unplanned_addresses?.length) {
          <p class="consent-addresses mb-3 text-sm font-medium text-warning-700 dark:text-warning-500">It reaches an address neither the task nor its plan named: {{ c.unplanned_addresses!.join(', ') }}</p>
        }
        <p class="mb-1 text-theme-xs font-medium uppercase text-gray-500 dark:text-gray-400">Arguments</p>
        <pre class="consent-args mb-5 max-h-64 overflow-auto whitespace-pre-wrap break-all rounded-lg bg-gray-100 p-3 font-mono text-xs text-gray-800 dark:bg-gray-800 dark:text-gray-200">{{ args() }}</pre>
        <p class="consent-time-left mb-3 text-theme-xs text-gray-600 dark:text-gray-400" aria-live="off">Time left to answer: {{ left() }}. Unanswered, the step does not run.</p>
        <div class="flex justify-end gap-3">
          <button type="button" class="consent-deny rounded-lg border border-gray-300 px-4 py-2 text-sm font-medium text-gray-700 dark:border-gray-700 dark:text-gray-300" (click)="answer(false)">Deny</button>
          <button type="button" class="consent-approve rounded-lg bg-brand-600 px-4 py-2 text-sm font-medium text-white" (click)="answer(true)">Approve</button>
          <!-- Last in the page's order, so that Deny keeps the focus a prompt opens with; shown first. -->
          <button type="button" class="consent-stop order-first mr-auto rounded-lg border border-error-300 px-4 py-2 text-sm font-medium text-error-700 dark:border-error-700 dark:text-error-400" title="Stop the task that asks" (click)="stopTask()">Stop task</button>
        </div>
      </app-dialog>
    }
  `,
})
export class ConsentPrompt implements OnInit, OnDestroy {
  private readonly shell = inject(DesktopShellService);
  private readonly queue: ConsentRequest[] = [];
  private readonly unlisten: Unlisten[] = [];
  private closed = false;
  private expiry: ReturnType<typeof setTimeout> | undefined;
  private ticker: ReturnType<typeof setInterval> | undefined;
  private endsAt = 0;

  readonly current = signal<ConsentRequest | null>(null);
  readonly shown = computed(() => {
    const c = this.current();
    return c ? [c] : [];
  });
  readonly args = signal('');
  readonly planned = signal('');
  /** The time left to answer the prompt shown. */
  readonly left = signal('');

  short(text: string): string {
    return shortened(text);
  }

  words(c: ConsentRequest): string {
    return actionInWords(c.action_type, c.params);
  }

  ngOnInit(): void {
    const keep = (u: Unlisten) => (this.closed ? u() : this.unlisten.push(u));
    this.shell.listen<ConsentRequest>('consent_required', (p) => this.enqueue(p)).then(keep, () => undefined);
    // The task was stopped: its prompt goes unanswered, and its step never runs.
    this.shell.listen<{ draft_id?: unknown }>('consent_closed', (p) => this.drop(p?.draft_id)).then(keep, () => undefined);
  }

  ngOnDestroy(): void {
    this.closed = true;
    for (const u of this.unlisten) u();
    this.stopTimer();
  }

  private drop(draftId: unknown): void {
    if (typeof draftId !== 'string') return;
    const i = this.queue.findIndex((c) => c.draft_id === draftId);
    if (i >= 0) this.queue.splice(i, 1);
    if (this.current()?.draft_id === draftId) this.next();
  }

  answer(approved: boolean): void {
    const c = this.current();
    if (!c) return;
    this.shell.invoke('consent_response', { draft_id: c.draft_id, approved }).catch(() => undefined);
    this.next();
  }

  /** The asking task is stopped from under its prompt: the prompt goes, its step never runs. */
  stopTask(): void {
    const c = this.current();
    if (!c) return;
    if (c.task_id) this.shell.invoke('stop_task', { task_id: c.task_id }).catch(() => undefined);
    this.next();
  }

  private enqueue(p: ConsentRequest): void {
    if (!p || typeof p.draft_id !== 'string') return;
    this.queue.push(p);
    if (!this.current()) this.next();
  }

  private next(): void {
    this.stopTimer();
    const c = this.queue.shift() ?? null;
    this.current.set(c);
    this.args.set(c ? argumentsText(c.params) : '');
    this.planned.set(c && c.differs_from_plan ? argumentsText(c.planned_params) : '');
    if (!c) {
      this.left.set('');
      return;
    }
    // Past the back end's wait the answer would reach nobody: the prompt just goes.
    const limit = consentLimitMs(c);
    this.endsAt = Date.now() + limit;
    this.left.set(timeLeftText(limit));
    this.expiry = setTimeout(() => this.next(), limit);
    this.ticker = setInterval(() => this.left.set(timeLeftText(this.endsAt - Date.now())), 1000);
  }

  private stopTimer(): void {
    if (this.expiry !== undefined) clearTimeout(this.expiry);
    if (this.ticker !== undefined) clearInterval(this.ticker);
    this.expiry = undefined;
    this.ticker = undefined;
  }
}
