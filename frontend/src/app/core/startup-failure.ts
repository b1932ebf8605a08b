/** How the start-up overlay tells a start-up that stopped or that takes too long. */

export interface StartupFailure {
  phase: string;
  reason: string;
}

/** Why start-up left the vault locked: the passphrase file it could not use, and the vault's text. */
export interface VaultUnlockFailure {
  file: string;
  reason: string;
  /** The vault's own file is damaged (not a wrong passphrase): it was kept, and no reset is offered. */
  damaged: boolean;
}

/** What `startup_status` answers: whether start-up ended, and how, and whether it warms the agent engine now. */
export interface StartupStatus {
  ready: boolean;
  failed: StartupFailure | null;
  vault_unlock_failed: boolean;
  vault_unlock_failure: VaultUnlockFailure | null;
  warming: boolean;
  /** What start-up went on from (a damaged file kept and replaced, a folder open to others), each naming its file. */
  warnings: string[];
}

/** The install step's line while the back end warms the agent engine (its first start after an install). */
export const WARMING_TEXT = 'Warming up the agent engine…';

/** Past this without readiness or a failure the overlay says that start-up takes long (the overlay promises 1–3 min). */
export const SLOW_STARTUP_MS = 240_000;

export const FAILURE_TITLE = 'Kelo could not start';
export const SLOW_TEXT = 'Start-up is taking longer than usual.';
export const RETRY_LABEL = 'Try again';
export const RETRY_NOTE = 'Kelo closes and starts again.';

const HEADLINES: Record<string, string> = {
  process: 'The agent engine did not start.',
  connection: 'Kelo could not connect to the agent engine.',
  storage: 'Kelo could not open its saved data.',
};

/** The failure a `startup_failed` payload (or the status's `failed`) names, or none when it names none. */
export function readFailure(payload: unknown): StartupFailure | null {
  if (!payload || typeof payload !== 'object') return null;
  const { phase, reason } = payload as { phase?: unknown; reason?: unknown };
  if (typeof phase !== 'string' && typeof reason !== 'string') return null;
  return { phase: typeof phase === 'string' ? phase : '', reason: typeof reason === 'string' ? reason : '' };
}

/** The phase in plain words. */
export function failureHeadline(phase: string): string {
  return HEADLINES[phase] ?? 'Start-up stopped before Kelo was ready.';
}

/** The overlay step that failed: the engine's start for "process", the connection for the others. */
export function failedStepIndex(phase: string): number {
  return phase === 'process' ? 1 : 2;
}

/** The file and reason a `vault_unlock_failed` payload (or the status's `vault_unlock_failure`) names, if any. */
export function readVaultFailure(payload: unknown): VaultUnlockFailure | null {
  if (!payload || typeof payload !== 'object') return null;
  const { file, reason, damaged } = payload as { file?: unknown; reason?: unknown; damaged?: unknown };
  if (typeof file !== 'string' && typeof reason !== 'string') return null;
  return {
    file: typeof file === 'string' ? file : '',
    reason: typeof reason === 'string' ? reason : '',
    damaged: damaged === true,
  };
}

export function readStartupStatus(answer: unknown): StartupStatus | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as {
    ready?: unknown;
    failed?: unknown;
    vault_unlock_failed?: unknown;
    vault_unlock_failure?: unknown;
    warming?: unknown;
    warnings?: unknown;
  };
  return {
    ready: a.ready === true,
    failed: readFailure(a.failed),
    vault_unlock_failed: a.vault_unlock_failed === true,
    vault_unlock_failure: readVaultFailure(a.vault_unlock_failure),
    warming: a.warming === true,
    warnings: readWarnings(a),
  };
}

/** The lines a `startup_warnings` payload (or the status) holds; none when it holds none. */
export function readWarnings(payload: unknown): string[] {
  if (!payload || typeof payload !== 'object') return [];
  const { warnings } = payload as { warnings?: unknown };
  return Array.isArray(warnings) ? warnings.filter((w): w is string => typeof w === 'string') : [];
}
