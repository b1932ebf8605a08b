import { KeloShell } from './shell';

/** The addresses of outside services, with the defaults used when the shell names none. */
export const OUTSIDE_SERVICE_DEFAULTS = {
  maker_web_base: 'https://kelo.ai',
} as const;

export type OutsideService = keyof typeof OUTSIDE_SERVICE_DEFAULTS;

type WithServices = KeloShell & { services?: Readonly<Record<string, unknown>> };

/** The address the shell's settings give for an outside service, else its default; no trailing slash. */
export function outsideService(shell: KeloShell | undefined, name: OutsideService): string {
  const given = (shell as WithServices | undefined)?.services?.[name];
  const base = typeof given === 'string' && /^https?:\/\//.test(given) ? given : OUTSIDE_SERVICE_DEFAULTS[name];
  return base.replace(/\/+$/, '');
}
