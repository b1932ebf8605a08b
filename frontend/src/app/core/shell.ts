import { InjectionToken } from '@angular/core';

/** An event as the desktop shell delivers it to a listener. */
export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

/** The script interface the desktop shell injects into the page. */
export interface KeloShell {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen<T = unknown>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __KELO_SHELL__?: KeloShell;
  }
}

/** The shell interface when the page runs inside the desktop shell, else undefined. */
export function findShell(): KeloShell | undefined {
  return typeof window === 'undefined' ? undefined : window.__KELO_SHELL__;
}

/** Looked up on every use: the shell script may be injected after our bundle is parsed. */
export const KELO_SHELL = new InjectionToken<() => KeloShell | undefined>('KELO_SHELL', {
  providedIn: 'root',
  factory: () => findShell,
});

/** The text of a failure as the pages show it: an error text as it is, an Error as "Error: message". */
export function failureText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return `Error: ${err.message}`;
  if (err && typeof err === 'object' && 'message' in err) return `Error: ${String((err as { message: unknown }).message)}`;
  return String(err);
}

/** The message of a failure without any prefix. */
export function failureMessage(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && 'message' in err) return String((err as { message: unknown }).message);
  return String(err);
}
