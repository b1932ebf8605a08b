import { DestroyRef, Injectable, NgZone, OnDestroy, inject } from '@angular/core';
import { KELO_SHELL, KeloShell, Unlisten, failureMessage } from './shell';

export const NOT_IN_SHELL_TEXT = 'Not running inside the Kelo desktop shell';

export interface KeloProtocolEvent {
  action: string;
  params: Record<string, string>;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface PickFilesOptions {
  title?: string;
  multiple?: boolean;
  filters?: FileFilter[];
}

export interface HardwareInfo {
  ram_gb: number;
  cpu_cores: number;
  recommended_tier: string;
  /** The recommended tier's models for the local model runtime. */
  models: { agent_model: string; advisor_model: string };
}

const BROWSER_HARDWARE: HardwareInfo = {
  ram_gb: 0,
  cpu_cores: 0,
  recommended_tier: 'lite',
  models: { agent_model: 'claude-sonnet-4-20250514', advisor_model: 'claude-haiku-4-5-20251001' },
};

/** Direct shell calls: no start-up gate and no time limit. */
@Injectable({ providedIn: 'root' })
export class DesktopShellService implements OnDestroy {
  private readonly shellRef = inject(KELO_SHELL);
  private readonly zone = inject(NgZone);
  private protocolUnlisteners: Unlisten[] = [];
  private protocolGeneration = 0;

  get isInShell(): boolean {
    return this.shellRef() !== undefined;
  }

  invoke<T = unknown>(command: string, args: object = {}): Promise<T> {
    const shell = this.shellRef();
    if (!shell) return Promise.reject(new Error(NOT_IN_SHELL_TEXT));
    return shell.invoke(command, args) as Promise<T>;
  }

  async listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    const shell = this.shellRef();
    if (!shell) return () => undefined;
    return shell.listen<T>(event, (e) => this.zone.run(() => handler(e.payload)));
  }

  /** Listens to a back-end event until `destroyRef` ends; a subscription that completes later is dropped at once. */
  listenWhile<T = unknown>(destroyRef: DestroyRef, event: string, handler: (payload: T) => void): void {
    let unlisten: Unlisten | undefined;
    let ended = false;
    destroyRef.onDestroy(() => {
      ended = true;
      unlisten?.();
    });
    this.listen<T>(event, handler).then(
      (u) => (ended ? u() : (unlisten = u)),
      () => undefined,
    );
  }

  onKeloProtocol(handler: (e: KeloProtocolEvent) => void): void {
    const generation = this.protocolGeneration;
    this.listen<KeloProtocolEvent>('kelo_protocol', (p) => handler(p)).then(
      // A subscription that completes after destroy is dropped at once.
      (u) => (generation === this.protocolGeneration ? this.protocolUnlisteners.push(u) : u()),
      () => undefined,
    );
  }

  async openExternal(url: string): Promise<void> {
    if (!this.isInShell) {
      window.open(url, '_blank', 'noopener');
      return;
    }
    await this.invoke('open_external', { url });
  }

  async pickFiles(options: PickFilesOptions = {}): Promise<string[]> {
    const shell = this.shellRef();
    if (!shell) return [];
    const answer = await shell.invoke('plugin:dialog|open', {
      options: { multiple: options.multiple ?? false, directory: false, filters: options.filters ?? [], title: options.title },
    });
    if (answer === null || answer === undefined) return [];
    const entries = Array.isArray(answer) ? answer : [answer];
    return entries
      .map((e) => (typeof e === 'string' ? e : e && typeof e === 'object' ? (e as { path?: unknown }).path : undefined))
      .filter((p): p is string => typeof p === 'string');
  }

  async readFile(path: string): Promise<{ content: string } | { error: string }> {
    try {
      const shell = this.requireShell();
      const bytes = (await shell.invoke('plugin:fs|read_file', { path })) as number[] | ArrayBuffer;
      const data = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : Uint8Array.from(bytes);
      return { content: new TextDecoder('utf-8').decode(data) };
    } catch (err) {
      return { error: failureMessage(err) || 'Read failed' };
    }
  }

  async getHardwareInfo(): Promise<HardwareInfo> {
    if (!this.isInShell) return BROWSER_HARDWARE;
    return this.invoke<HardwareInfo>('get_hardware_info');
  }

  async applySetupConfig(config: unknown): Promise<unknown> {
    if (!this.isInShell) return { error: NOT_IN_SHELL_TEXT };
    try {
      return await this.invoke('apply_setup_config', { config });
    } catch (err) {
      return { error: failureMessage(err) || 'Failed to apply config' };
    }
  }

  destroy(): void {
    this.protocolGeneration++;
    const drop = this.protocolUnlisteners;
    this.protocolUnlisteners = [];
    drop.forEach((u) => u());
  }

  ngOnDestroy(): void {
    this.destroy();
  }

  private requireShell(): KeloShell {
    const shell = this.shellRef();
    if (!shell) throw new Error(NOT_IN_SHELL_TEXT);
    return shell;
  }
}
