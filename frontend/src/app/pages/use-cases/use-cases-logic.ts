import { CATEGORIES, CategoryDef, UseCase } from './use-cases.data';

export interface CategoryEntry {
  id: string;
  label: string;
  fullLabel: string;
  icon: string;
  count: number;
}

const TILE: Record<string, string> = {
  amber: 'bg-amber-50 text-amber-600 dark:bg-amber-500/15 dark:text-amber-400',
  blue: 'bg-blue-50 text-blue-600 dark:bg-blue-500/15 dark:text-blue-400',
  emerald: 'bg-emerald-50 text-emerald-600 dark:bg-emerald-500/15 dark:text-emerald-400',
  violet: 'bg-violet-50 text-violet-600 dark:bg-violet-500/15 dark:text-violet-400',
  cyan: 'bg-cyan-50 text-cyan-600 dark:bg-cyan-500/15 dark:text-cyan-400',
  rose: 'bg-rose-50 text-rose-600 dark:bg-rose-500/15 dark:text-rose-400',
  sky: 'bg-sky-50 text-sky-600 dark:bg-sky-500/15 dark:text-sky-400',
  orange: 'bg-orange-50 text-orange-600 dark:bg-orange-500/15 dark:text-orange-400',
  purple: 'bg-purple-50 text-purple-600 dark:bg-purple-500/15 dark:text-purple-400',
  slate: 'bg-slate-100 text-slate-600 dark:bg-slate-500/15 dark:text-slate-300',
  pink: 'bg-pink-50 text-pink-600 dark:bg-pink-500/15 dark:text-pink-400',
  teal: 'bg-teal-50 text-teal-600 dark:bg-teal-500/15 dark:text-teal-400',
  indigo: 'bg-indigo-50 text-indigo-600 dark:bg-indigo-500/15 dark:text-indigo-400',
  fuchsia: 'bg-fuchsia-50 text-fuchsia-600 dark:bg-fuchsia-500/15 dark:text-fuchsia-400',
  lime: 'bg-lime-50 text-lime-700 dark:bg-lime-500/15 dark:text-lime-400',
  gray: 'bg-gray-100 text-gray-600 dark:bg-gray-800 dark:text-gray-300',
};

function categoryOf(id: string): CategoryDef {
  return CATEGORIES.find((c) => c.id === id) ?? { id, label: id, fullLabel: id, icon: 'sparkles', color: 'gray' };
}

export const getCatLabel = (id: string): string => categoryOf(id).label;
export const getCatFullLabel = (id: string): string => categoryOf(id).fullLabel;
export const getCatIcon = (id: string): string => categoryOf(id).icon;
export const getIconColor = (id: string): string => TILE[categoryOf(id).color] ?? TILE['gray'];

/** "All Templates" first, then the categories in order of first appearance, with their counts. */
export function buildCategories(catalogue: readonly UseCase[]): CategoryEntry[] {
  const order: string[] = [];
  const counts = new Map<string, number>();
  for (const u of catalogue) {
    if (!counts.has(u.category)) order.push(u.category);
    counts.set(u.category, (counts.get(u.category) ?? 0) + 1);
  }
  return [
    { id: 'all', label: 'All Templates', fullLabel: 'All Templates', icon: 'sparkles', count: catalogue.length },
    ...order.map((id) => ({ id, label: getCatLabel(id), fullLabel: getCatFullLabel(id), icon: getCatIcon(id), count: counts.get(id)! })),
  ];
}

/** The templates of a category whose title, description or prompt contains the search text. */
export function applyFilters(catalogue: readonly UseCase[], category: string, search: string): UseCase[] {
  let list = category === 'all' ? [...catalogue] : catalogue.filter((u) => u.category === category);
  if (search.trim() !== '') {
    const q = search.toLowerCase();
    list = list.filter((u) => [u.title, u.description, u.prompt].some((t) => t.toLowerCase().includes(q)));
  }
  return list;
}

/** The chat page's query parameters for a template. */
export function chatParams(u: UseCase): Record<string, string> {
  return u.skill_id ? { prompt: u.prompt, skill: u.skill_id, skillName: u.skill_name ?? u.skill_id } : { prompt: u.prompt };
}
