import { Injectable, inject } from '@angular/core';
import { DesktopShellService } from '../core/desktop-shell.service';

type Rec = Record<string, unknown>;

/** Tool providers: catalogue, registry, statuses, connecting and tool tests (raw shell calls). */
@Injectable({ providedIn: 'root' })
export class ConnectionsService {
  private readonly shell = inject(DesktopShellService);

  async listProviders(): Promise<Rec[]> {
    const answer = await this.shell.invoke<unknown>('mcp_list_providers', {});
    const list = Array.isArray(answer) ? answer : ((answer as Rec | null)?.['providers'] ?? []);
    return Array.isArray(list) ? (list as Rec[]).filter((p) => p && typeof p === 'object') : [];
  }

  /** What of the user's own provider list could not be read, each naming the file and the reason. */
  async registryProblems(): Promise<string[]> {
    const answer = await this.shell.invoke<{ problems?: unknown }>('mcp_registry_problems');
    const list = answer?.problems;
    return Array.isArray(list) ? list.filter((p): p is string => typeof p === 'string') : [];
  }

  listServers(): Promise<{ servers?: { name?: string; connected?: boolean }[] }> {
    return this.shell.invoke('mcp_list');
  }

  status(): Promise<{ connections?: Rec }> {
    return this.shell.invoke('connections_status');
  }

  relayStatus(): Promise<{ connected?: boolean }> {
    return this.shell.invoke('openclaw_browser_relay_status');
  }

  setRelayDisabled(disabled: boolean): Promise<unknown> {
    return this.shell.invoke('browser_relay_set_disabled', { disabled });
  }

  registry(args: { query?: string; exclude_official?: boolean; limit: number; offset: number }): Promise<{ entries?: Rec[]; total?: number }> {
    return this.shell.invoke('mcp_list_registry', args);
  }

  oauthStart(service: string): Promise<{ auth_url?: string; state?: string }> {
    return this.shell.invoke('oauth_start', { service });
  }

  oauthCompleteFromPoll(oauthState: string, code: string): Promise<{ success?: boolean }> {
    return this.shell.invoke('oauth_complete_from_poll', { oauth_state: oauthState, code });
  }

  saveApiKey(name: string, apiKey: string): Promise<unknown> {
    return this.shell.invoke('mcp_save_api_key', { name, api_key: apiKey });
  }

  addLocal(args: { name: string; command: string; args: string[]; env: Record<string, string> }): Promise<unknown> {
    return this.shell.invoke('mcp_add_local', args);
  }

  approveCommand(name: string): Promise<unknown> {
    return this.shell.invoke('mcp_approve_command', { name });
  }

  connectAndRegister(name: string): Promise<unknown> {
    return this.shell.invoke('mcp_connect_and_register', { name });
  }

  disconnect(name: string): Promise<unknown> {
    return this.shell.invoke('mcp_disconnect_and_unregister', { name });
  }

  async tools(
    name: string,
  ): Promise<{ name: string; description?: string; is_destructive?: boolean; reads_only?: boolean; runs_freely?: boolean }[]> {
    const answer = await this.shell.invoke<{ tools?: unknown } | null>('mcp_get_tools_detailed', { name });
    return Array.isArray(answer?.tools) ? answer.tools : [];
  }

  /** Lets one of a provider's tools run without a prompt, or makes it ask again. */
  setToolConsent(tool: string, runFreely: boolean): Promise<unknown> {
    return this.shell.invoke('set_tool_consent', { tool, run_freely: runFreely });
  }

  testTool(serverName: string, toolName: string, args: unknown): Promise<{ ok?: boolean; result?: unknown; error?: string }> {
    return this.shell.invoke('mcp_test_tool', { server_name: serverName, tool_name: toolName, args });
  }

  /** Tests every catalogued provider once; `mcp_test_progress` tells of each before it is tested. */
  liveTest(): Promise<unknown> {
    return this.shell.invoke('mcp_live_test');
  }

  openExternal(url: string): Promise<void> {
    return this.shell.openExternal(url);
  }
}
