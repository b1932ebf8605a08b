import { Injectable, inject, signal } from '@angular/core';
import { BridgeService } from './bridge.service';

/** The agent engine (the Executor gateway) as the back end's watchdog and restarts report it. */
export type GatewayHealth = 'healthy' | 'restarting' | 'restart_failed' | 'crash_loop';

export interface HealthView {
  text: string;
  tone: 'ok' | 'busy' | 'bad';
  /** The longer explanation, shown as the status's tooltip. */
  detail: string;
}

export const HEALTH_VIEWS: Record<GatewayHealth, HealthView> = {
  healthy: { text: 'Connected', tone: 'ok', detail: 'The agent engine is running.' },
  restarting: {
    text: 'Agent restarting…',
    tone: 'busy',
    detail: 'The agent engine stopped answering; Kelo is restarting it. Tasks can run again once it is back.',
  },
  restart_failed: {
    text: 'Agent restart failed',
    tone: 'bad',
    detail: 'Kelo could not restart the agent engine. It tries again on its next check.',
  },
  crash_loop: {
    text: 'Agent keeps crashing',
    tone: 'bad',
    detail:
      'The agent engine failed again after three restarts within five minutes, so Kelo stopped restarting it. Saving the model settings restarts it; so does relaunching Kelo.',
  },
};

/**
 * The health after one event: `openclaw_health` {status, restarting?} or `openclaw_restart` {ok}. Anything
 * unknown keeps the current health.
 */
export function nextHealth(current: GatewayHealth, event: string, payload: unknown): GatewayHealth {
  const p = (payload && typeof payload === 'object' ? payload : {}) as { status?: unknown; ok?: unknown };
  if (event === 'openclaw_restart') {
    if (p.ok === true) return 'healthy';
    if (p.ok === false) return 'restart_failed';
    return current;
  }
  if (event !== 'openclaw_health') return current;
  switch (p.status) {
    case 'recovered':
      return 'healthy';
    case 'dead':
      return 'restarting';
    case 'restart_failed':
      return 'restart_failed';
    case 'crash_loop':
      return 'crash_loop';
    default:
      return current;
  }
}

/** Follows the agent engine's health for the window's status, for the whole run. */
@Injectable({ providedIn: 'root' })
export class GatewayHealthService {
  private readonly bridge = inject(BridgeService);
  private started = false;
  readonly health = signal<GatewayHealth>('healthy');

  init(): void {
    if (this.started) return;
    this.started = true;
    for (const event of ['openclaw_health', 'openclaw_restart']) {
      this.bridge.onPayload(event).subscribe((p) => this.health.set(nextHealth(this.health(), event, p)));
    }
  }
}
