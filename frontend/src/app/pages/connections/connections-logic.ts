import { OutsideServices } from '../../core/outside-services';
import {
  BANKS,
  BROKERS,
  CATEGORY_LABELS,
  DEFAULT_LOGO,
  LOGO_DOMAINS,
  POPULARITY,
  RELAY_DESCRIPTION,
  RELAY_LOGO,
  SNAPTRADE_DESCRIPTION,
  USE_CASES,
} from './connections.data';

export interface CredentialField {
  key: string;
  label: string;
  placeholder: string;
  type: 'text' | 'password' | 'select' | string;
  required: boolean;
  helpText?: string;
  options?: string[];
}

export interface DiscoveredTool {
  name: string;
  description?: string;
  is_destructive?: boolean;
  /** Its server marks it read-only: it runs without a prompt. */
  reads_only?: boolean;
  /** The user let it run without a prompt. */
  runs_freely?: boolean;
}

export interface IntegrationEntry {
  id: string;
  name: string;
  description: string;
  category: string;
  categoryLabel: string;
  icon: string;
  url?: string;
  envVars: CredentialField[];
  oauthProvider?: string;
  isOfficial: boolean;
  tier: number;
  logoHint?: string;
  tags: string[];
  useCases?: readonly string[];
  connected: boolean;
  configured?: boolean;
  loading: boolean;
  error: string;
  snaptradeGateway?: boolean;
  snaptradeCapability?: string;
  installCommand?: string;
  /** Where the package of `installCommand` comes from, shown with it for approval. */
  installOrigin?: string;
  /** Why the entry cannot be connected with one click (its package is not vetted). */
  unavailable?: string;
  discoveredTools?: DiscoveredTool[];
  toolsPanelOpen?: boolean;
}

export interface IntegrationCategory {
  id: string;
  label: string;
  icon: string;
  count: number;
  connectedCount: number;
}

export type SortMode = 'popular' | 'alpha';

type Rec = Record<string, unknown>;
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export const isBankCard = (e: { id: string }): boolean => e.id.startsWith('teller-');
export const isBrokerCard = (e: IntegrationEntry): boolean => e.snaptradeGateway === true;

export function categoryLabel(id: string): string {
  return CATEGORY_LABELS[id] ?? id;
}

function envKeyBase(id: string): string {
  return id.toUpperCase().replace(/-/g, '_');
}

/** The credential fields of an entry's `env_vars`, as the back end lists them. */
function credentialFields(v: unknown): CredentialField[] {
  if (!Array.isArray(v)) return [];
  return (v as Rec[]).filter((f) => f && typeof f === 'object').map((f) => {
    const key = text(f['key']) || text(f['name']);
    return {
      key,
      label: text(f['label']) || key,
      placeholder: text(f['placeholder']),
      type: text(f['type']) || 'text',
      required: f['required'] !== false,
    };
  });
}

/** One provider record of the back end's catalogue as a card. */
export function mapProviderToEntry(p: Rec): IntegrationEntry {
  const id = text(p['providerId']);
  const name = text(p['displayName']);
  const authType = text(p['authType']);
  const mcpUrl = text(p['mcpUrl']);
  const oauth = authType === 'oauth2' && p['hasCredentials'] === true;
  const keyAuth = authType === 'api_key' || authType === 'bot_token';
  const base = envKeyBase(id);
  // A package the page starts itself: its key goes into the variable the catalogue maps.
  const install = text(p['install_command']);
  let envVars: CredentialField[] = [];
  if (oauth) envVars = [];
  else if (install) envVars = credentialFields(p['env_vars']);
  else if (keyAuth) envVars = [{ key: `${base}_API_KEY`, label: 'API Key', placeholder: `Enter your ${name} API key`, type: 'password', required: true }];
  else if (mcpUrl) envVars = [];
  else envVars = [{ key: `${base}_TOKEN`, label: 'API Token', placeholder: 'Enter your API token', type: 'password', required: true }];
  const category = text(p['category']);
  const tier = typeof p['tier'] === 'number' ? p['tier'] : 99;
  const logo = text(p['logoUrl']);
  const entry: IntegrationEntry = {
    id,
    name,
    description: text(p['description']),
    category,
    categoryLabel: categoryLabel(category),
    icon: text(p['iconSlug']),
    envVars,
    isOfficial: tier <= 2,
    tier,
    tags: [],
    connected: p['isConnected'] === true,
    loading: false,
    error: '',
  };
  if (mcpUrl) entry.url = mcpUrl;
  if (install && !oauth) entry.installCommand = install;
  readLocalServerNotes(p, entry);
  if (oauth) entry.oauthProvider = id;
  if (logo) entry.logoHint = logo;
  if (USE_CASES[id]) entry.useCases = USE_CASES[id];
  return entry;
}

function card(fields: Partial<IntegrationEntry> & Pick<IntegrationEntry, 'id' | 'name' | 'description' | 'category' | 'tier'>): IntegrationEntry {
  return {
    categoryLabel: categoryLabel(fields.category),
    icon: '',
    envVars: [],
    isOfficial: true,
    tags: [],
    connected: false,
    loading: false,
    error: '',
    ...fields,
  };
}

export function injectBrowserRelayEntry(list: IntegrationEntry[]): IntegrationEntry[] {
  const out = list.filter((e) => e.id !== 'browser-use');
  if (out.some((e) => e.id === 'browser-relay')) return out;
  const relay = card({
    id: 'browser-relay',
    name: 'Kelo Browser Relay',
    description: RELAY_DESCRIPTION,
    category: 'automation',
    tags: ['browser', 'automation', 'extension'],
    tier: 1,
    logoHint: RELAY_LOGO,
    useCases: USE_CASES['browser-relay'],
  });
  return [relay, ...out];
}

export function injectSnapTradeBrokerEntries(list: IntegrationEntry[]): IntegrationEntry[] {
  if (list.some((e) => e.id === 'snaptrade')) return list;
  const out = [...list];
  out.push(
    card({
      id: 'snaptrade',
      name: 'SnapTrade',
      description: SNAPTRADE_DESCRIPTION,
      category: 'finance',
      icon: 'snaptrade',
      tags: ['finance', 'investments', 'portfolio', 'brokerage'],
      tier: 2,
      useCases: USE_CASES['snaptrade'],
    }),
  );
  for (const b of BROKERS) {
    if (out.some((e) => e.id === b.id)) continue;
    const useCases = [`View ${b.name} account positions and holdings`, `Check ${b.name} account balances`, `Get ${b.name} transaction history`];
    if (b.capability === 'Read + Trade') useCases.push(`Place trades on ${b.name}`);
    out.push(
      card({
        id: b.id,
        name: b.name,
        description: b.description,
        category: 'finance',
        icon: b.icon,
        tags: ['finance', 'investments', 'brokerage', 'snaptrade'],
        tier: 3,
        snaptradeGateway: true,
        snaptradeCapability: b.capability,
        useCases,
      }),
    );
  }
  return out;
}

export function injectTellerBankEntries(list: IntegrationEntry[], enrollments: ReadonlyMap<string, string>): IntegrationEntry[] {
  const out = list.filter((e) => !isBankCard(e));
  for (const b of BANKS) {
    const linked = enrollments.has(b.id);
    out.push(
      card({
        id: b.id,
        name: b.name,
        description: `Connect your ${b.name} account directly via Teller. Your banking data stays on your device — Kelo never sees your credentials.`,
        category: 'banking',
        icon: b.id,
        tags: ['banking', 'teller', 'bank', b.name.toLowerCase()],
        tier: 2,
        connected: linked,
        configured: linked,
        useCases: [`Check your ${b.name} account balances`, `View recent ${b.name} transactions`, `Get ${b.name} account and routing numbers`, `Monitor ${b.name} spending`],
      }),
    );
  }
  return out;
}

/** The bank card an institution name belongs to: the longest institution key it contains. */
export function bankCardFor(institutionName: string): string | null {
  const name = institutionName.toLowerCase();
  let best: { id: string; key: string } | null = null;
  for (const b of BANKS) if (name.includes(b.key) && (!best || b.key.length > best.key.length)) best = b;
  return best?.id ?? null;
}

/** Bank card id to enrollment id, from the back end's enrollment list. */
export function enrollmentMap(enrollments: unknown): Map<string, string> {
  const map = new Map<string, string>();
  if (!Array.isArray(enrollments)) return map;
  for (const e of enrollments as Rec[]) {
    const id = e ? bankCardFor(text(e['institution_name'])) : null;
    if (id) map.set(id, text(e['enrollment_id']));
  }
  return map;
}

/** One entry of the community registry as a card. */
export function mapRegistryEntry(r: Rec): IntegrationEntry {
  const category = text(r['category']) || 'other';
  const envVars = credentialFields(r['env_vars']);
  const entry: IntegrationEntry = {
    id: text(r['id']) || text(r['name']),
    name: text(r['name']) || text(r['id']),
    description: text(r['description']),
    category,
    categoryLabel: CATEGORY_LABELS[category] ?? (text(r['category_label']) || category || 'Other'),
    icon: text(r['icon']) || 'package',
    envVars,
    isOfficial: r['is_official'] === true,
    tier: typeof r['tier'] === 'number' ? r['tier'] : 99,
    tags: Array.isArray(r['tags']) ? (r['tags'] as unknown[]).filter((t): t is string => typeof t === 'string') : [],
    connected: false,
    loading: false,
    error: '',
  };
  const url = text(r['url']) || text(r['mcp_url']);
  if (url) entry.url = url;
  const install = text(r['install_command']);
  if (install) entry.installCommand = install;
  readLocalServerNotes(r, entry);
  return entry;
}

/** The origin of an entry's package and why it cannot run on one click, as the back end lists them. */
function readLocalServerNotes(r: Rec, entry: IntegrationEntry): void {
  const origin = text(r['install_origin']);
  if (origin && entry.installCommand) entry.installOrigin = origin;
  const unavailable = text(r['unavailable']);
  if (unavailable) entry.unavailable = unavailable;
}

const popularity = (id: string): number => {
  const i = POPULARITY.indexOf(id);
  return i < 0 ? 999 : i;
};

/** The cards shown: the category, then the search text, then connected first in the chosen order. */
export function filterEntries(list: readonly IntegrationEntry[], category: string, search: string, sort: SortMode): IntegrationEntry[] {
  let out = category === 'all' ? [...list] : list.filter((e) => e.category === category);
  const q = search.trim().toLowerCase();
  if (q) {
    out = out.filter((e) =>
      [e.name, e.description, e.categoryLabel, e.id, ...e.tags].some((t) => t.toLowerCase().includes(q)),
    );
  }
  const byName = (a: IntegrationEntry, b: IntegrationEntry) => a.name.localeCompare(b.name);
  return out.sort((a, b) => {
    if (a.connected !== b.connected) return a.connected ? -1 : 1;
    if (sort === 'popular') return popularity(a.id) - popularity(b.id) || byName(a, b);
    return byName(a, b);
  });
}

export function buildCategories(list: readonly IntegrationEntry[]): IntegrationCategory[] {
  const groups = new Map<string, IntegrationCategory>();
  for (const e of list) {
    let g = groups.get(e.category);
    if (!g) groups.set(e.category, (g = { id: e.category, label: e.categoryLabel, icon: e.icon, count: 0, connectedCount: 0 }));
    g.count++;
    if (e.connected) g.connectedCount++;
  }
  return [...groups.values()].sort((a, b) => a.label.localeCompare(b.label));
}

// ---- logos ----

export type LogoMark = 'hint' | 'bf' | 'si' | 'all';

export function brandLogoUrl(domain: string, svc: OutsideServices): string {
  return `${svc.logoOrigin}/domain/${encodeURIComponent(domain)}?c=${encodeURIComponent(svc.logoClientId)}`;
}

export function iconServiceUrl(slug: string, svc: OutsideServices): string {
  return `${svc.iconOrigin}/${encodeURIComponent(slug)}`;
}

/** The logo address to show for an entry given the sources that already failed. */
export function brandLogo(e: IntegrationEntry, failed: ReadonlySet<string>, svc: OutsideServices): string {
  const marked = (m: LogoMark) => failed.has(`${e.id}:${m}`);
  if (marked('all')) return DEFAULT_LOGO;
  if (e.logoHint && !marked('hint')) return e.logoHint;
  const domain = LOGO_DOMAINS[e.id];
  if (!marked('bf') && domain) return brandLogoUrl(domain, svc);
  if (!marked('si') && e.icon) return iconServiceUrl(e.icon, svc);
  return DEFAULT_LOGO;
}

/**
 * The failure marks a failed image load adds; the next `brandLogo` is the next source in the chain.
 * Every source that has the failed address is marked, so that a hint that is the icon service's own
 * address (as the provider list gives it) is not tried again under its other name; when nothing
 * new is left to try, the default image follows.
 */
export function logoFailureMarks(
  e: IntegrationEntry,
  failedUrl: string,
  svc: OutsideServices,
  failed: ReadonlySet<string> = new Set(),
): string[] {
  const mark = (m: LogoMark) => `${e.id}:${m}`;
  const marks: string[] = [];
  const wasHint = !!e.logoHint && failedUrl.endsWith(e.logoHint);
  if (wasHint) marks.push(mark('hint'));
  if (failedUrl.startsWith(`${svc.logoOrigin}/domain/`)) marks.push(mark('bf'));
  const iconUrl = e.icon ? iconServiceUrl(e.icon, svc) : '';
  if ((iconUrl && failedUrl === iconUrl) || (!wasHint && failedUrl.startsWith(`${svc.iconOrigin}/`))) marks.push(mark('si'));
  if (marks.length === 0) return [mark('all')];
  const next = brandLogo(e, new Set([...failed, ...marks]), svc);
  if (next === DEFAULT_LOGO || next === failedUrl) marks.push(mark('all'));
  return marks;
}

// ---- connecting ----

/** The typed values to start the connect form with: a select's first option, else empty. */
export function initialInputs(fields: readonly CredentialField[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const f of fields) out[f.key] = f.type === 'select' && f.options?.length ? f.options[0] : '';
  return out;
}

export function canConnect(e: IntegrationEntry | null, inputs: Record<string, string>): boolean {
  if (!e || e.envVars.length === 0) return false;
  return e.envVars.every((f) => !f.required || (inputs[f.key] ?? '').trim() !== '');
}

/** What a connect by typed credentials sends before `mcp_connect_and_register`. */
export interface ConnectPlan {
  saveKey?: { name: string; api_key: string };
  addLocal?: { name: string; command: string; args: string[]; env: Record<string, string> };
  /** The exact command line the user must approve before it may run. */
  commandLine?: string;
  /** Where its package comes from. */
  origin?: string;
}

export function connectPlan(e: IntegrationEntry, inputs: Record<string, string>): ConnectPlan {
  const env: Record<string, string> = {};
  for (const f of e.envVars) {
    const v = (inputs[f.key] ?? '').trim();
    if (v) env[f.key] = v;
  }
  const key = Object.values(env)[0] ?? '';
  if (key && e.url) return { saveKey: { name: e.id, api_key: key } };
  if (e.installCommand) {
    const words = e.installCommand.trim().split(/\s+/).filter(Boolean);
    return {
      addLocal: { name: e.id, command: words[0] ?? '', args: words.slice(1), env },
      commandLine: words.join(' '),
      origin: e.installOrigin ?? '',
    };
  }
  // A remote provider without a typed key connects without one: no made-up key is stored.
  return {};
}

/** The arguments of a tool test; an empty text is an empty object, unreadable JSON is none. */
export function parseToolArgs(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text.trim() === '' ? '{}' : text) };
  } catch {
    return { ok: false };
  }
}

/**
 * The back end's refusal of a tool test, in the user's words: a tool that needs the user's
 * approval each time runs only from a task, where Kelo can ask first.
 */
export function toolTestError(text: string): string {
  const consent = /^Tool '([^']+)' requires user consent\./.exec(text);
  if (consent) {
    return `${consent[1]} asks for your approval each time it runs, so it cannot be tried from here. Ask Kelo to use it in the chat: you will be asked before it runs.`;
  }
  return text;
}

export function brokerSlug(cardId: string): string | null {
  return BROKERS.find((b) => b.id === cardId)?.slug ?? null;
}

/** The notice of a connection the back end revoked because its access could not be renewed. */
export function revokedNoticeText(name: string): string {
  return `${name} was disconnected: Kelo could not renew its access (the sign-in expired or was withdrawn). Connect it again to keep using it.`;
}

/** A connection test under way, as `mcp_test_progress` tells it. */
export interface LiveTestProgress {
  current: number;
  total: number;
  name: string;
}

/** A finished connection test: the counts and the providers that failed, each with why. */
export interface LiveTestOutcome {
  pass: number;
  fail: number;
  skip: number;
  failures: { name: string; detail: string }[];
}

/** The progress in a `mcp_test_progress` payload, or none when it carries no position. */
export function readTestProgress(payload: unknown): LiveTestProgress | null {
  const p = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>;
  const current = Number(p['current']);
  const total = Number(p['total']);
  if (!Number.isFinite(current) || !Number.isFinite(total) || total <= 0) return null;
  const name = typeof p['display_name'] === 'string' && p['display_name'] ? p['display_name'] : String(p['provider_id'] ?? '');
  return { current, total, name };
}

export function testProgressText(p: LiveTestProgress): string {
  return `Testing ${p.name} (${p.current} of ${p.total})…`;
}

/** The `mcp_live_test` answer: its summary's counts and its failed results. */
export function readTestOutcome(answer: unknown): LiveTestOutcome {
  const a = (answer && typeof answer === 'object' ? answer : {}) as { results?: unknown; summary?: Record<string, unknown> };
  const count = (k: string) => (Number.isFinite(Number(a.summary?.[k])) ? Number(a.summary?.[k]) : 0);
  const results = Array.isArray(a.results) ? (a.results as Record<string, unknown>[]) : [];
  const failures = results
    .filter((r) => r && r['status'] === 'fail')
    .map((r) => ({ name: String(r['display_name'] || r['provider_id'] || ''), detail: String(r['detail'] ?? '') }));
  return { pass: count('pass'), fail: count('fail'), skip: count('skip'), failures };
}

export function testOutcomeText(o: LiveTestOutcome): string {
  return `Connection test done: ${o.pass} passed, ${o.fail} failed, ${o.skip} skipped.`;
}
