import { ChangeDetectionStrategy, Component, OnDestroy, OnInit, computed, inject, signal } from '@angular/core';
import { DesktopShellService } from '../core/desktop-shell.service';
import { Unlisten } from '../core/shell';
import { OpenPrompts } from '../core/open-prompts.service';
import { Dialog } from '../shared/dialog';
import { KeyRest, PromptClock } from './prompt-clock';

export { timeLeftText } from './prompt-clock';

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
  /** How long the back end waits for the answer, and how many times it can be given that time again. */
  timeout_secs?: number;
  extensions?: number;
  /** Why Kelo asks, when no planned step says what the call is for. */
  reason?: string;
  /** For a browser call: the site its tab is on now, and the names of the elements it names by ref. */
  browser?: { site?: string; element_names?: Record<string, string> };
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

function text(v: unknown): string {
  return typeof v === 'string' || typeof v === 'number' ? String(v) : '';
}

function record(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

/** A browser call of the gateway in words: the verb, its object by the element's label, the site. */
function browserInWords(params: unknown, browser: ConsentRequest['browser']): string {
  const p = record(params);
  const act = Object.keys(record(p['request'])).length ? record(p['request']) : p;
  const names = record(browser?.element_names);
  const on = browser?.site ? ` on ${browser.site}` : '';
  const element = (ref: unknown) => {
    const name = text(names[text(ref)]);
    return name ? `'${name}'` : text(ref) ? `the element ${text(ref)}` : 'the page';
  };
  const action = text(p['action']);
  if (action === 'open' || action === 'navigate') return `Open ${text(p['url']) || text(p['targetUrl']) || 'a page'} in the browser`;
  if (action === 'upload') return `Upload a file${on}`;
  if (action === 'dialog') return `Answer a dialog${on}`;
  if (action !== 'act') return `Use the browser${action ? ` (${action})` : ''}${on}`;
  switch (text(act['kind'])) {
    case 'click':
      return `Click ${element(act['ref'])}${on}`;
    case 'type':
      return `Type '${text(act['text'])}' into ${element(act['ref'])}${on}`;
    case 'fill': {
      const fields = Array.isArray(act['fields']) ? act['fields'].map(record) : [];
      const each = fields.map((f) => `${element(f['ref'])} with '${text(f['value'])}'`).join(', ');
      return `Fill in ${each || 'a form'}${on}`;
    }
    case 'press':
      return `Press ${text(act['key']) || 'a key'}${on}`;
    case 'select': {
      const values = Array.isArray(act['values']) ? act['values'].map((v) => `'${text(v)}'`).join(', ') : '';
      return `Choose ${values || 'an option'} in ${element(act['ref'])}${on}`;
    }
    case 'drag':
      return `Drag ${element(act['startRef'])} to ${element(act['endRef'])}${on}`;
    case 'hover':
      return `Point at ${element(act['ref'])}${on}`;
    case 'evaluate':
      return `Run a script${on}`;
    default:
      return `Act on the page${on}`;
  }
}

/** What the call does, in words; the tool id is shown beside it. */
export function actionInWords(tool: string, params: unknown, browser?: ConsentRequest['browser']): string {
  if (tool === 'browser') return browserInWords(params, browser);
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

/** Who a call reaches and what about come first in its arguments. */
const FIRST_KEYS = ['to', 'recipient', 'recipients', 'cc', 'bcc', 'subject'];

/** The arguments of a guarded call as readable JSON text, the recipient and subject first. */
export function argumentsText(params: unknown): string {
  try {
    let shown = params ?? {};
    if (typeof shown === 'object' && !Array.isArray(shown)) {
      const p = shown as Record<string, unknown>;
      const first = FIRST_KEYS.filter((k) => k in p);
      shown = Object.fromEntries([...first, ...Object.keys(p).filter((k) => !first.includes(k))].map((k) => [k, p[k]]));
    }
    return JSON.stringify(shown, null, 2) ?? '{}';
  } catch {
    return String(params);
  }
}

let nextPromptId = 1;

/**
 * Asks the user whether a guarded tool call may run. Prompts come one at a time; later ones
 * wait their turn. Every text here is shown by interpolation, never as HTML. The limit is part
 * of the dialog's description and is said again, politely, 30 s and 10 s before it runs out;
 * More time asks the back end for its limit once more. Keys typed as it opens do not answer it.
 */
@Component({
  selector: 'app-consent-prompt',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Dialog],
  template: `
    <!-- One dialog per prompt, so that each one takes the focus anew (on Deny). -->
    @for (c of shown(); track c.draft_id) {
      <app-dialog heading="Allow this action?" [closeOnOutside]="false" [describedBy]="ids.intro + ' ' + ids.time" (dismissed)="answer(false)">
        <p [id]="ids.intro" class="mb-3 text-sm text-gray-600 dark:text-gray-300">A task wants to use a tool that needs your approval.</p>
        @if (c.task_instruction) {
          <p class="mb-1 text-theme-xs font-medium uppercase text-gray-500 dark:text-gray-400">Task</p>
          <p class="consent-task mb-3 text-sm text-gray-800 dark:text-white/90" [title]="c.task_instruction">{{ short(c.task_instruction) }}</p>
        }
        @if (c.step_description) {
          <p class="mb-1 text-theme-xs font-medium uppercase text-gray-500 dark:text-gray-400">Planned step</p>
          <p class="consent-step mb-3 text-sm text-gray-800 dark:text-white/90">{{ c.step_description }}</p>
        }
        @if (c.reason) {
          <p class="mb-1 text-theme-xs font-medium uppercase text-gray-500 dark:text-gray-400">Why Kelo asks</p>
          <p class="consent-reason mb-3 text-sm text-gray-800 dark:text-white/90">{{ c.reason }}</p>
        }
        <p class="mb-1 text-theme-xs font-medium uppercase text-gray-500 dark:text-gray-400">Action</p>
        <p class="mb-3 text-sm text-gray-800 dark:text-white/90"><span class="consent-action">{{ words(c) }}</span> <span class="consent-tool ml-1 break-all font-mono text-theme-xs text-gray-500 dark:text-gray-400">{{ c.action_type }}</span></p>
        @if (c.differs_from_plan) {
          <p [id]="ids.planned" class="consent-differs mb-1 text-sm font-medium text-warning-700 dark:text-warning-500">This call differs from the planned step, which was:</p>
          <!-- Focusable, so that the keys scroll it. -->
          <pre class="consent-planned mb-3 max-h-40 overflow-auto whitespace-pre-wrap break-all rounded-lg bg-warning-50 p-3 font-mono text-xs focus:outline-2 focus:outline-brand-500 dark:bg-warning-500/15" tabindex="0" role="region" [attr.aria-labelledby]="ids.planned">{{ planned() }}</pre>
        }
        @if (c.unplanned_addresses?.length) {
          <p class="consent-addresses mb-3 text-sm font-medium text-warning-700 dark:text-warning-500">It reaches an address neither the task nor its plan named: {{ c.unplanned_addresses!.join(', ') }}</p>
        }
        <p [id]="ids.args" class="mb-1 text-theme-xs font-medium uppercase text-gray-500 dark:text-gray-400">Arguments</p>
        <pre class="consent-args mb-5 max-h-64 overflow-auto whitespace-pre-wrap break-all rounded-lg bg-gray-100 p-3 font-mono text-xs text-gray-800 focus:outline-2 focus:outline-brand-500 dark:bg-gray-800 dark:text-gray-200" tabindex="0" role="region" [attr.aria-labelledby]="ids.args">{{ args() }}</pre>
        <div class="mb-3 flex items-center gap-3">
          <p [id]="ids.time" class="consent-time-left text-theme-xs text-gray-600 dark:text-gray-400" aria-live="off">Time left to answer: {{ clock.left() }}. Unanswered, the step does not run.</p>
          @if (extensions() > 0) {
            <button type="button" class="consent-more ml-auto shrink-0 rounded-lg border border-gray-300 px-3 py-1 text-theme-xs font-medium text-gray-700 dark:border-gray-700 dark:text-gray-300" (click)="moreTime()">More time</button>
          }
        </div>
        <p class="consent-announce sr-only" role="status" aria-live="polite">{{ clock.announcement() }}</p>
        <div class="flex justify-end gap-3">
          <button type="button" class="consent-stop mr-auto rounded-lg border border-error-300 px-4 py-2 text-sm font-medium text-error-700 dark:border-error-700 dark:text-error-400" title="Stop the task that asks" (click)="stopTask()">Stop task</button>
          <button type="button" autofocus class="consent-deny rounded-lg border border-gray-300 px-4 py-2 text-sm font-medium text-gray-700 dark:border-gray-700 dark:text-gray-300" (click)="answer(false)">Deny</button>
          <button type="button" class="consent-approve rounded-lg bg-brand-600 px-4 py-2 text-sm font-medium text-white" (click)="answer(true)">Approve</button>
        </div>
      </app-dialog>
    }
  `,
})
export class ConsentPrompt implements OnInit, OnDestroy {
  private readonly shell = inject(DesktopShellService);
  private readonly prompts = inject(OpenPrompts);
  private readonly queue: ConsentRequest[] = [];
  private readonly unlisten: Unlisten[] = [];
  private closed = false;
  private readonly keys = new KeyRest(() => !!this.current());

  readonly current = signal<ConsentRequest | null>(null);
  readonly shown = computed(() => {
    const c = this.current();
    return c ? [c] : [];
  });
  readonly args = signal('');
  readonly planned = signal('');
  /** The time left to answer the prompt shown; past it the answer would reach nobody, and the prompt goes. */
  readonly clock = new PromptClock(() => this.next());
  /** How many more times the prompt shown can be given more time. */
  readonly extensions = signal(0);
  ids = { intro: '', time: '', args: '', planned: '' };

  short(text: string): string {
    return shortened(text);
  }

  words(c: ConsentRequest): string {
    return actionInWords(c.action_type, c.params, c.browser);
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
    this.clock.stop();
    this.keys.dispose();
    this.prompts.set('consent', false);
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

  /** The back end waits its limit once more; the prompt counts the new time down. */
  async moreTime(): Promise<void> {
    const c = this.current();
    if (!c) return;
    await this.clock.giveMore(
      () => this.shell.invoke('consent_extend', { draft_id: c.draft_id }), this.extensions, () => this.current() === c,
    );
  }

  private enqueue(p: ConsentRequest): void {
    if (!p || typeof p.draft_id !== 'string') return;
    this.queue.push(p);
    if (!this.current()) this.next();
  }

  private next(): void {
    this.clock.stop();
    const c = this.queue.shift() ?? null;
    if (c) {
      const n = nextPromptId++;
      this.ids = { intro: `consent-intro-${n}`, time: `consent-time-${n}`, args: `consent-args-${n}`, planned: `consent-planned-${n}` };
      this.keys.opened();
    }
    this.current.set(c);
    this.prompts.set('consent', !!c);
    this.args.set(c ? argumentsText(c.params) : '');
    this.planned.set(c && c.differs_from_plan ? argumentsText(c.planned_params) : '');
    this.extensions.set(c ? Math.max(0, Math.floor(Number(c.extensions) || 0)) : 0);
    if (c) this.clock.start(consentLimitMs(c));
  }
}
