export interface SidebarEntry {
  icon: string;
  name: string;
  path: string;
  new?: boolean;
  warn?: boolean;
}

export interface RecentPage {
  id: string;
  instruction: string;
  title: string;
}

export const SIDEBAR_ENTRIES: readonly SidebarEntry[] = [
  { icon: 'bot', name: 'Ask Kelo', path: '/' },
  { icon: 'lightbulb', name: 'Templates', path: '/kelo-use-cases', new: true },
  { icon: 'store', name: 'Marketplace', path: '/kelo-marketplace' },
  { icon: 'plug', name: 'Connections', path: '/kelo-connections' },
  { icon: 'list-checks', name: 'Activity', path: '/kelo-tasks' },
  { icon: 'bar-chart-2', name: 'Analytics', path: '/kelo-settings/analytics' },
  { icon: 'bug', name: 'Bugs & Features', path: '/kelo-feedback' },
  { icon: 'settings', name: 'Settings', path: '/kelo-settings' },
];

export const RECENT_LIMIT = 8;
const TITLE_LIMIT = 40;
const SCHEDULED_PREFIX = 'this is a recurring scheduled task';

/** The entry path that is highlighted for a route (query ignored). */
export function activeEntryPath(url: string): string | undefined {
  const route = url.split(/[?#]/, 1)[0];
  if (route.startsWith('/kelo-settings/analytics')) return '/kelo-settings/analytics';
  if (route.startsWith('/kelo-settings')) return '/kelo-settings';
  if (route.startsWith('/kelo-marketplace')) return '/kelo-marketplace';
  if (route.startsWith('/kelo-tasks')) return '/kelo-tasks';
  if (route === '/' || route === '/kelo-chat' || route === '/kelo-skills') return '/';
  return SIDEBAR_ENTRIES.find((e) => e.path === route)?.path;
}

export function isEntryActive(entry: SidebarEntry, url: string): boolean {
  return activeEntryPath(url) === entry.path;
}

function titleOf(instruction: string): string {
  const line = instruction.split(/\r?\n/).find((l) => l.trim() !== '')?.trim() ?? '';
  const chars = Array.from(line);
  return chars.length > TITLE_LIMIT ? chars.slice(0, TITLE_LIMIT).join('') + '…' : line;
}

/** The recent pages from a task history list, newest first, one per distinct instruction. */
export function recentPagesFrom(history: unknown): RecentPage[] {
  if (!Array.isArray(history)) return [];
  const seen = new Set<string>();
  const pages: RecentPage[] = [];
  for (const entry of history) {
    if (pages.length >= RECENT_LIMIT) break;
    if (!entry || typeof entry !== 'object') continue;
    const { id, instruction } = entry as { id?: unknown; instruction?: unknown };
    if (typeof instruction !== 'string') continue;
    const key = instruction.trim().toLowerCase();
    if (key.startsWith(SCHEDULED_PREFIX) || seen.has(key)) continue;
    seen.add(key);
    pages.push({ id: String(id ?? ''), instruction, title: titleOf(instruction) });
  }
  return pages;
}

/** True when some model provider has a key stored. */
export function anyProviderHasKey(llmConfig: unknown): boolean {
  const status = (llmConfig as { provider_keys_status?: unknown } | null)?.provider_keys_status;
  if (!status || typeof status !== 'object') return false;
  return Object.values(status).some((s) => !!s && typeof s === 'object' && (s as { has_key?: unknown }).has_key === true);
}
