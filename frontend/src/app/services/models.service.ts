import { Injectable, inject } from '@angular/core';
import { BridgeService } from '../core/bridge.service';
import { DesktopShellService, HardwareInfo } from '../core/desktop-shell.service';

export interface TierChoice {
  provider: string;
  model: string;
}

export interface LlmConfig {
  base_url?: string;
  tiers?: Partial<Record<string, Partial<TierChoice> | null>>;
  provider_keys_status?: Record<string, { has_key?: boolean; masked?: string } | null>;
}

export interface ConfigureArgs {
  provider: string;
  api_key: string;
  model: string;
  base_url: string;
  tiers: Record<string, TierChoice>;
  provider_keys: Record<string, string>;
}

export interface TestArgs {
  provider: string;
  model: string;
  api_key: string;
  base_url: string | null;
}

/** The model settings: awaited calls with their limits, the connection test as a direct call. */
@Injectable({ providedIn: 'root' })
export class ModelsService {
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);

  getConfig(limitMs = 10_000): Promise<LlmConfig> {
    return this.bridge.sendRpcAsync<LlmConfig>('get_llm_config', {}, limitMs);
  }

  configure(args: ConfigureArgs): Promise<{ status?: string; message?: string }> {
    return this.bridge.sendRpcAsync('configure_llm', args, 15_000);
  }

  clearTier(tier: string): Promise<{ status?: string }> {
    return this.bridge.sendRpcAsync('clear_llm_tier', { tier }, 30_000);
  }

  test(args: TestArgs): Promise<{ success?: boolean; error?: string; model?: string }> {
    return this.shell.invoke('test_llm_connection', args);
  }

  hardware(): Promise<HardwareInfo> {
    return this.shell.getHardwareInfo();
  }

  applyTier(config: { tier: string; agent_model: string; advisor_model: string }): Promise<unknown> {
    return this.shell.applySetupConfig(config);
  }
}
