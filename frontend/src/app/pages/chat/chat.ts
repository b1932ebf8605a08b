import {
  AfterViewInit,
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  ElementRef,
  computed,
  OnInit,
  effect,
  inject,
  signal,
  untracked,
  viewChild,
} from '@angular/core';
import { takeUntilDestroyed, toSignal } from '@angular/core/rxjs-interop';
import { NgTemplateOutlet } from '@angular/common';
import { FormsModule } from '@angular/forms';
import { ActivatedRoute, Router } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { filter, map, take } from 'rxjs';
import { BridgeService } from '../../core/bridge.service';
import { ActiveTask, ChatMessage, STOPPED_TEXT, historyOf } from '../../core/chat-logic';
import { ChatStateService } from '../../core/chat-state.service';
import { DesktopShellService } from '../../core/desktop-shell.service';
import { OpenPrompts } from '../../core/open-prompts.service';
import { MarkdownPipe } from '../../markdown/markdown.pipe';
import { cleanInstruction, detectTrigger, shortJobName, splitGatherAndSynthesis } from '../../phrasing/instruction-phrasing';
import { ICONS } from '../../shared/icons';
import { JOKES, SHOWCASE } from './chat.data';
import {
  AttachedFile,
  WORKING_STATES,
  attach,
  composeInstruction,
  rerunNotice,
  scheduledGroupText,
  scheduledText,
} from './chat-page-logic';

export interface ScheduleProposal {
  cron: string;
  label: string;
  instruction: string;
}

export const NO_RESPONSE_MS = 45_000;
export const IDLE_HINT_MS = 120_000;
export const JOKE_START_MS = 8_000;
export const JOKE_EVERY_MS = 20_000;
export const NO_RESPONSE_TEXT =
  "Kelo didn't respond. The backend may need to be restarted, or the AI provider may be down. Check Settings if this keeps happening.";
const JOBS_ROUTE = '/kelo-tasks/jobs';

@Component({
  selector: 'app-kelo-chat',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, NgTemplateOutlet, LucideAngularModule, MarkdownPipe],
  templateUrl: './chat.html',
})
export class ChatPage implements OnInit, AfterViewInit {
  private readonly chat = inject(ChatStateService);
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);
  private readonly router = inject(Router);
  private readonly route = inject(ActivatedRoute);
  private readonly destroyRef = inject(DestroyRef);
  private readonly inputRef = viewChild<ElementRef<HTMLTextAreaElement>>('inputBox');
  private readonly listRef = viewChild<ElementRef<HTMLElement>>('list');

  readonly icons = ICONS;
  readonly showcase = SHOWCASE;
  readonly messages = this.chat.messages;
  readonly activeTask = this.chat.activeTask;
  readonly planSteps = this.chat.planSteps;
  readonly connected = toSignal(this.bridge.connectionStatus$.pipe(map((s) => s === 'connected')), {
    initialValue: this.bridge.connectionStatus === 'connected',
  });
  readonly input = signal('');
  readonly files = signal<AttachedFile[]>([]);
  readonly proposal = signal<ScheduleProposal | null>(null);
  readonly proposalSaid = computed(() => {
    const p = this.proposal();
    return p ? `This looks like a recurring task: ${p.label}. Schedule it, or just run it once.` : '';
  });
  readonly joke = signal('');
  private readonly prompts = inject(OpenPrompts);
  /** The joke line, but none while a prompt waits for the user's answer. */
  readonly shownJoke = computed(() => (this.prompts.waiting() ? '' : this.joke()));
  readonly skillName = signal(this.chat.currentSkillName);
  private bypassSchedule = false;
  private wasWorking = false;
  private bubbleShown = false;
  private closed = false;

  private noResponseTimer: ReturnType<typeof setTimeout> | undefined;
  private noResponseFor: ActiveTask | null = null;
  private idleTimer: ReturnType<typeof setTimeout> | undefined;
  private jokeStart: ReturnType<typeof setTimeout> | undefined;
  private jokeRotation: ReturnType<typeof setInterval> | undefined;
  private jokeIndex = 0;

  constructor() {
    effect(() => {
      const task = this.activeTask();
      untracked(() => this.onTaskChange(task));
    });
    effect(() => {
      this.messages();
      untracked(() => this.scrollSoon());
    });
    this.destroyRef.onDestroy(() => {
      this.closed = true;
      this.cancelNoResponse();
      this.cancelIdle();
      this.stopJokes();
    });
  }

  ngOnInit(): void {
    this.chat.init();
    void this.bridge.connect();
    this.route.queryParamMap.pipe(takeUntilDestroyed(this.destroyRef)).subscribe((q) => {
      const skill = q.get('skill');
      const skillName = q.get('skillName');
      const prompt = q.get('prompt');
      const rerun = q.get('rerun');
      if (skill !== null) this.chat.currentSkillId = skill;
      if (skillName !== null) {
        this.chat.currentSkillName = skillName;
        this.skillName.set(skillName);
      }
      if (prompt !== null) {
        this.input.set(prompt);
        setTimeout(() => {
          this.inputRef()?.nativeElement.focus();
          this.fitInput();
        });
      }
      this.cancelIdle();
      if (skill && !rerun) this.startIdle();
      if (rerun) {
        if (this.bridge.connectionStatus === 'connected') this.rerun(rerun);
        else
          this.bridge.connectionStatus$
            .pipe(
              filter((s) => s === 'connected'),
              take(1),
              takeUntilDestroyed(this.destroyRef),
            )
            .subscribe(() => this.rerun(rerun));
      }
    });
  }

  ngAfterViewInit(): void {
    this.inputRef()?.nativeElement.focus();
  }

  placeholder(): string {
    return this.files().length > 0 ? 'Add instructions or press Enter to summarize...' : 'Ask Kelo anything...';
  }

  canSend(): boolean {
    return this.connected() && (this.input().trim() !== '' || this.files().length > 0);
  }

  /** Whether the logo goes beside this agent message: the first of a run of agent messages. */
  startsRun(i: number): boolean {
    const prev = this.messages()[i - 1];
    return !prev || prev.role !== 'agent' || !!prev.isThinking;
  }

  isFirstBriefing(i: number): boolean {
    return i === 0;
  }

  onKeydown(e: KeyboardEvent): void {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      this.send();
    }
  }

  onInput(value: string): void {
    this.input.set(value);
    this.fitInput();
  }

  useShowcase(prompt: string): void {
    this.input.set(prompt);
    this.inputRef()?.nativeElement.focus();
  }

  send(): void {
    const text = this.input().trim();
    const files = this.files();
    if ((text === '' && files.length === 0) || !this.connected()) return;
    this.cancelIdle();
    const task = this.activeTask();

    if (text && files.length === 0 && !task && !this.bypassSchedule) {
      const trigger = detectTrigger(text);
      if (trigger.type === 'cron') {
        this.proposal.set({ cron: trigger.cron, label: trigger.label, instruction: cleanInstruction(text) });
        this.chat.pushUser(text);
        this.input.set('');
        // The first message moves the input into the conversation view.
        this.focusSoon();
        return;
      }
    }
    this.bypassSchedule = false;

    const { instruction, shown } = composeInstruction(text, files);
    // "Just run once" sends what the proposal card already shows as the user's bubble.
    if (this.bubbleShown) this.bubbleShown = false;
    else this.chat.pushUser(shown);
    if (task && task.state === 'WAITING_FOR_INPUT' && task.task_id) {
      this.bridge.sendContinue(task.task_id, instruction);
      this.chat.setActiveTask({ ...task, state: 'RUNNING' });
      this.chat.addThinking();
    } else {
      const skill = this.chat.currentSkillId || (files.length > 0 ? 'doc_summarizer' : '');
      this.chat.currentSkillId = skill;
      const history = historyOf(this.chat.messages());
      this.chat.addThinking();
      const placeholder: ActiveTask = { task_id: '', state: 'RUNNING', skill_id: skill, skill_name: this.chat.currentSkillName };
      this.chat.setActiveTask(placeholder);
      this.chat.startTask(instruction, skill || undefined, history);
      this.armNoResponse(placeholder);
    }
    this.input.set('');
    this.files.set([]);
    this.fitInput();
    this.scrollSoon();
    this.focusSoon();
  }

  scheduleIt(): void {
    const p = this.proposal();
    if (!p) return;
    this.proposal.set(null);
    const name = shortJobName(p.instruction);
    const tasks = splitGatherAndSynthesis(p.instruction);
    if (tasks && tasks.length > 1) {
      this.bridge.createScheduleGroup({ name, cron: p.cron, instruction: p.instruction, tasks }).then(
        (answer) => {
          const count = (answer as { task_count?: unknown } | null)?.task_count ?? tasks.length;
          this.chat.pushSystem(scheduledGroupText(name, p.label, count), JOBS_ROUTE, 'View');
        },
        (err) => this.chat.pushSystem(`Couldn't create schedule: ${typeof err === 'string' ? err : (err?.message ?? String(err))}`, JOBS_ROUTE, 'Schedules'),
      );
      return;
    }
    this.bridge.createSchedule({ skill_id: this.chat.currentSkillId, cron: p.cron, instruction: p.instruction, name });
    this.chat.pushSystem(scheduledText(name, p.label), JOBS_ROUTE, 'View');
  }

  runOnce(): void {
    const p = this.proposal();
    if (!p) return;
    this.proposal.set(null);
    this.input.set(p.instruction);
    this.bypassSchedule = true;
    this.bubbleShown = true;
    this.send();
  }

  cancelProposal(): void {
    this.proposal.set(null);
  }

  async pickFiles(): Promise<void> {
    try {
      const paths = await this.shell.pickFiles({ title: 'Select documents to summarize', multiple: true });
      this.files.set(attach(this.files(), paths));
    } catch {
      // a picker that fails leaves the attachments as they were
    }
  }

  removeFile(path: string): void {
    this.files.set(this.files().filter((f) => f.path !== path));
  }

  /** Stops the chat's own task only: background runs go on (the kill switch ends everything). */
  stop(): void {
    this.chat.stopOwnTask();
    this.chat.stopAndClear();
    this.chat.pushSystem(STOPPED_TEXT);
    // The Stop button leaves with the task: the keyboard goes on from the input.
    this.focusSoon();
  }

  newSession(): void {
    if (this.activeTask()) this.chat.stopOwnTask();
    this.bridge.sendClearConversation();
    this.chat.clear();
    this.skillName.set('');
    this.files.set([]);
    this.input.set('');
    this.cancelIdle();
    this.focusSoon();
  }

  markAllRead(): void {
    this.chat.markAllBriefingsRead();
  }

  follow(m: ChatMessage): void {
    if (m.externalLink) void this.shell.openExternal(m.externalLink).catch(() => undefined);
    else if (m.link) void this.router.navigateByUrl(m.link);
  }

  private rerun(instruction: string): void {
    this.chat.pushSystem(rerunNotice(instruction));
    this.chat.pushUser(instruction);
    this.chat.startTask(instruction, this.chat.currentSkillId || undefined);
  }

  private onTaskChange(task: ActiveTask | null): void {
    if (task?.skill_name) this.skillName.set(task.skill_name);
    if (task !== this.noResponseFor) this.cancelNoResponse();
    const working = !!task && WORKING_STATES.includes(task.state);
    if (working) this.startJokes();
    else this.stopJokes();
    // A reply ends the task and takes the Stop button away; the focus it held
    // would fall to the page, so it comes back to the input. A focus the user
    // moved elsewhere stays where it is.
    if (this.wasWorking && !working) this.focusSoon(true);
    this.wasWorking = working;
  }

  private armNoResponse(placeholder: ActiveTask): void {
    this.cancelNoResponse();
    this.noResponseFor = placeholder;
    this.noResponseTimer = setTimeout(() => {
      this.noResponseTimer = undefined;
      const task = this.activeTask();
      if (this.closed || (task && task.task_id)) return;
      this.chat.removeThinking();
      // Nothing confirmed the start: the placeholder would keep the Stop button up forever.
      if (task) this.chat.setActiveTask(null);
      this.chat.pushSystem(NO_RESPONSE_TEXT);
    }, NO_RESPONSE_MS);
  }

  private cancelNoResponse(): void {
    if (this.noResponseTimer !== undefined) clearTimeout(this.noResponseTimer);
    this.noResponseTimer = undefined;
    this.noResponseFor = null;
  }

  private startIdle(): void {
    this.idleTimer = setTimeout(() => {
      this.idleTimer = undefined;
      const name = this.chat.currentSkillName;
      if (name && !this.activeTask()) this.chat.pushSystem(`Try asking ${name} something! For example, type your request below.`);
    }, IDLE_HINT_MS);
  }

  private cancelIdle(): void {
    if (this.idleTimer !== undefined) clearTimeout(this.idleTimer);
    this.idleTimer = undefined;
  }

  private startJokes(): void {
    if (this.jokeStart !== undefined || this.jokeRotation !== undefined) return;
    this.jokeStart = setTimeout(() => {
      this.jokeStart = undefined;
      if (this.closed) return;
      this.jokeIndex = Math.floor(Math.random() * JOKES.length);
      this.joke.set(JOKES[this.jokeIndex]);
      this.scrollSoon();
      this.jokeRotation = setInterval(() => {
        this.jokeIndex = (this.jokeIndex + 1) % JOKES.length;
        this.joke.set(JOKES[this.jokeIndex]);
      }, JOKE_EVERY_MS);
    }, JOKE_START_MS);
  }

  private stopJokes(): void {
    if (this.jokeStart !== undefined) clearTimeout(this.jokeStart);
    if (this.jokeRotation !== undefined) clearInterval(this.jokeRotation);
    this.jokeStart = undefined;
    this.jokeRotation = undefined;
    this.joke.set('');
  }

  /**
   * The input moves between the start view and the conversation view; the focus follows it.
   * With `onlyIfLost`, only a focus that fell to the page (its element removed) comes back.
   */
  private focusSoon(onlyIfLost = false): void {
    setTimeout(() => {
      if (this.closed) return;
      const active = document.activeElement;
      if (onlyIfLost && active && active !== document.body && active.isConnected) return;
      this.inputRef()?.nativeElement.focus();
    });
  }

  private fitInput(): void {
    const el = this.inputRef()?.nativeElement;
    if (!el) return;
    el.style.height = 'auto';
    const max = window.innerHeight * 0.4;
    el.style.height = `${Math.min(el.scrollHeight, max)}px`;
    el.style.overflowY = el.scrollHeight > max ? 'auto' : 'hidden';
  }

  private scrollSoon(): void {
    if (typeof requestAnimationFrame === 'undefined') return;
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        const el = this.listRef()?.nativeElement;
        if (el) el.scrollTop = el.scrollHeight;
      }),
    );
  }
}
