import { CatalogSkill, SKILL_CATEGORIES } from './skills.data';

export interface SkillCategory {
  id: string;
  label: string;
  count: number;
}

export function getCatLabel(id: string): string {
  return id === 'all' ? 'All Skills' : (SKILL_CATEGORIES[id]?.label ?? id);
}

export function getCatIcon(id: string): string {
  return SKILL_CATEGORIES[id]?.icon ?? 'sparkles';
}

export function buildCategories(skills: readonly CatalogSkill[]): SkillCategory[] {
  const out: SkillCategory[] = [{ id: 'all', label: 'All Skills', count: skills.length }];
  for (const s of skills) {
    const c = out.find((x) => x.id === s.category);
    if (c) c.count++;
    else out.push({ id: s.category, label: getCatLabel(s.category), count: 1 });
  }
  return out;
}

/** The category's skills in catalogue order, narrowed by name, description or category id. */
export function applyFilters(skills: readonly CatalogSkill[], category: string, search: string): CatalogSkill[] {
  const inCat = category === 'all' ? [...skills] : skills.filter((s) => s.category === category);
  if (search.trim() === '') return inCat;
  const q = search.toLowerCase();
  return inCat.filter((s) => [s.name, s.description, s.category].some((t) => t.toLowerCase().includes(q)));
}
