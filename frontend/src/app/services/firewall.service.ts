import { Injectable, inject } from '@angular/core';
import { BridgeService } from '../core/bridge.service';

export type FirewallMode = 'allowlist' | 'blocklist';

/** The settings page's view of the firewall. */
export interface FirewallSettings {
  enabled: boolean;
  mode: FirewallMode;
  allowlist: string[];
  blocklist: string[];
  always_allow: string[];
}

/** The stored configuration: a default action and ordered rules. */
export interface FirewallRule {
  id: string;
  domain_pattern: string;
  action: string;
  created_at: string;
}

export interface FirewallConfig {
  default_action: string;
  rules: FirewallRule[];
}

export interface DomainVerdict {
  allowed: boolean;
  reason: string;
}

const LIMIT_MS = 5_000;
const ALLOW_PREFIX = 'allowlist:';
const BLOCK_PREFIX = 'blocklist:';
/** A switched-off firewall is stored as this first rule; `.invalid` names can never be reached. */
export const OFF_MARKER_DOMAIN = 'firewall-off.invalid';
const OFF_PREFIX = 'off:';
export const DEFAULT_CONFIG: FirewallConfig = { default_action: 'allow', rules: [] };

function unique(list: readonly string[]): string[] {
  return [...new Set(list.map((d) => d.trim().toLowerCase()).filter((d) => d !== ''))];
}

/** The page's settings as stored rules. */
export function configFromSettings(s: Omit<FirewallSettings, 'always_allow'>, now = new Date().toISOString()): FirewallConfig {
  const allow = unique(s.allowlist);
  const block = unique(s.blocklist);
  const rule = (prefix: string, domain: string, action: string): FirewallRule => ({
    id: prefix + domain,
    domain_pattern: domain,
    action,
    created_at: now,
  });
  if (!s.enabled) {
    // Everything is allowed; the lists are kept, and the marker remembers the mode.
    const marker: FirewallRule = { id: OFF_PREFIX + s.mode, domain_pattern: OFF_MARKER_DOMAIN, action: 'allow', created_at: now };
    return {
      default_action: 'allow',
      rules: [marker, ...allow.map((d) => rule(ALLOW_PREFIX, d, 'allow')), ...block.map((d) => rule(BLOCK_PREFIX, d, 'allow'))],
    };
  }
  const allowRules = allow.map((d) => rule(ALLOW_PREFIX, d, 'allow'));
  const blockRules = block.map((d) => rule(BLOCK_PREFIX, d, 'block'));
  return s.mode === 'allowlist'
    ? { default_action: 'block', rules: [...allowRules, ...blockRules] }
    : { default_action: 'allow', rules: [...blockRules, ...allowRules] };
}

/** Stored rules as the page's settings; rules the page did not write are read by their action. The
 *  domains always allowed come with the stored rules from the back end. */
export function settingsFromConfig(config: unknown): FirewallSettings {
  const c = (config ?? {}) as Partial<FirewallConfig>;
  const rules = Array.isArray(c.rules) ? c.rules.filter((r): r is FirewallRule => !!r && typeof r === 'object') : [];
  const marker = rules[0]?.domain_pattern === OFF_MARKER_DOMAIN ? rules[0] : undefined;
  const allowlist: string[] = [];
  const blocklist: string[] = [];
  for (const r of marker ? rules.slice(1) : rules) {
    const id = String(r.id ?? '');
    const domain = String(r.domain_pattern ?? '');
    if (id.startsWith(ALLOW_PREFIX)) allowlist.push(domain);
    else if (id.startsWith(BLOCK_PREFIX)) blocklist.push(domain);
    else if (r.action === 'allow') allowlist.push(domain);
    else blocklist.push(domain);
  }
  const markedMode = marker ? String(marker.id).slice(OFF_PREFIX.length) : '';
  const mode: FirewallMode = marker
    ? markedMode === 'blocklist'
      ? 'blocklist'
      : 'allowlist'
    : c.default_action === 'block'
      ? 'allowlist'
      : 'blocklist';
  const always = (config as { always_allow?: unknown } | null)?.always_allow;
  const alwaysAllow = Array.isArray(always) ? always.filter((d): d is string => typeof d === 'string') : [];
  return { enabled: !marker, mode, allowlist: unique(allowlist), blocklist: unique(blocklist), always_allow: alwaysAllow };
}

/** The domain firewall in the page's terms, carried onto the stored default action and rules. */
@Injectable({ providedIn: 'root' })
export class FirewallService {
  private readonly bridge = inject(BridgeService);

  async load(): Promise<FirewallSettings> {
    return settingsFromConfig(await this.bridge.sendRpcAsync('firewall_get_config', {}, LIMIT_MS));
  }

  async save(s: Omit<FirewallSettings, 'always_allow'>): Promise<void> {
    await this.bridge.sendRpcAsync('firewall_save_config', { config: configFromSettings(s) }, LIMIT_MS);
  }

  /** The back end's verdict on its stored rules, with its reason (the deciding pattern or the default action). */
  async check(domain: string): Promise<DomainVerdict> {
    const answer = await this.bridge.sendRpcAsync<{ allowed?: unknown; reason?: unknown }>('firewall_check_domain', { domain }, LIMIT_MS);
    return { allowed: answer?.allowed === true, reason: typeof answer?.reason === 'string' ? answer.reason : '' };
  }

  async reset(): Promise<FirewallSettings> {
    return settingsFromConfig(await this.bridge.sendRpcAsync('firewall_reset_defaults', {}, LIMIT_MS));
  }

  /** The back end's newest decisions on the agent's requests. */
  async log(): Promise<{ time: number; domain: string; allowed: boolean; reason: string; task_id?: string }[]> {
    const answer = await this.bridge.sendRpcAsync<{ entries?: unknown }>('firewall_get_log', { limit: 50 }, LIMIT_MS);
    return Array.isArray(answer?.entries) ? (answer.entries as never[]) : [];
  }

  async clearLog(): Promise<void> {
    await this.bridge.sendRpcAsync('firewall_clear_log', {}, LIMIT_MS);
  }
}
