import { Injectable, inject } from '@angular/core';
import { BehaviorSubject, Observable, filter, take, timer, takeUntil } from 'rxjs';
import { BridgeService } from './bridge.service';

export interface TaskUsage {
  prompt_tokens: number;
  completion_tokens: number;
  total_tokens: number;
  cost_usd: number;
  model: string;
  provider: string;
}

export interface SessionUsage {
  total_tokens: number;
  cost_usd: number;
  total_calls: number;
  task_count: number;
}

const EMPTY_SESSION: SessionUsage = { total_tokens: 0, cost_usd: 0, total_calls: 0, task_count: 0 };
const SESSION_ANSWER_WAIT_MS = 5_000;

/** Whole number below a thousand, else thousands or millions with at most one decimal. */
export function formatTokens(count: number): string {
  if (count === 0) return '0';
  if (count < 1_000) return String(count);
  const scaled = (value: number, unit: string): string => {
    const text = value.toFixed(1);
    return (text.endsWith('.0') ? text.slice(0, -2) : text) + unit;
  };
  if (count < 1_000_000) return scaled(count / 1_000, 'K');
  return scaled(count / 1_000_000, 'M');
}

export function formatCost(usd: number): string {
  if (usd === 0) return 'Free';
  if (usd < 0.01) return '<$0.01';
  return `~$${usd.toFixed(2)}`;
}

@Injectable({ providedIn: 'root' })
export class TokenUsageService {
  private readonly bridge = inject(BridgeService);
  private readonly task = new BehaviorSubject<TaskUsage | null>(null);
  private readonly session = new BehaviorSubject<SessionUsage>(EMPTY_SESSION);
  private started = false;

  readonly taskUsage$: Observable<TaskUsage | null> = this.task.asObservable();
  readonly sessionUsage$: Observable<SessionUsage> = this.session.asObservable();

  readonly formatTokens = formatTokens;
  readonly formatCost = formatCost;

  init(): void {
    if (this.started) return;
    this.started = true;
    this.bridge.onPayload<{ task_usage?: TaskUsage; session_usage?: SessionUsage }>('token_usage').subscribe((p) => {
      this.task.next(p.task_usage ?? null);
      if (p.session_usage) this.session.next(p.session_usage);
    });
    this.bridge.on('task_finished').subscribe(() => this.task.next(null));
    this.bridge.connectionStatus$.pipe(filter((s) => s === 'connected')).subscribe(() => this.fetchSessionUsage());
  }

  fetchSessionUsage(): void {
    const id = this.bridge.sendRpc('token_usage');
    this.bridge
      .responseTo(id)
      .pipe(
        filter((r) => !!r.result && typeof r.result === 'object' && 'session' in (r.result as object)),
        take(1),
        takeUntil(timer(SESSION_ANSWER_WAIT_MS)),
      )
      .subscribe((r) => this.session.next((r.result as { session: SessionUsage }).session));
  }
}
