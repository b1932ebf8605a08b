import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { NgTemplateOutlet } from '@angular/common';
import { FormsModule } from '@angular/forms';
import { ActivatedRoute, Router, RouterLink } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { BridgeService } from '../../core/bridge.service';
import { FocusTrap } from '../../shared/dialog';
import { ICONS } from '../../shared/icons';
import { applyFilters, buildCategories, getCatIcon, getCatLabel } from './skills-logic';
import { CatalogSkill, SKILL_CATALOG, TILE_ICONS } from './skills.data';

@Component({
  selector: 'app-skills-catalog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, NgTemplateOutlet, RouterLink, LucideAngularModule, FocusTrap],
  templateUrl: './skills.html',
})
export class SkillsCatalogPage implements OnInit {
  private readonly bridge = inject(BridgeService);
  private readonly route = inject(ActivatedRoute);
  private readonly router = inject(Router);
  private readonly destroyRef = inject(DestroyRef);

  readonly icons = ICONS;
  readonly skills = signal<readonly CatalogSkill[]>([]);
  readonly categories = computed(() => buildCategories(this.skills()));
  readonly searchQuery = signal('');
  readonly activeCategory = signal('all');
  readonly selectedSkill = signal<CatalogSkill | null>(null);
  readonly isConnected = signal(false);
  readonly launchingSkillId = signal<string | null>(null);
  readonly viewMode = signal<'list' | 'grid'>('list');
  readonly mobileCatsOpen = signal(false);
  readonly filteredSkills = computed(() => applyFilters(this.skills(), this.activeCategory(), this.searchQuery()));
  readonly countText = computed(() => `${this.filteredSkills().length} ${this.filteredSkills().length === 1 ? 'skill' : 'skills'}`);
  readonly getCatLabel = getCatLabel;

  ngOnInit(): void {
    void this.bridge.connect();
    this.bridge.connectionStatus$.pipe(takeUntilDestroyed(this.destroyRef)).subscribe((s) => this.isConnected.set(s === 'connected'));
    this.skills.set(SKILL_CATALOG);
    this.route.queryParamMap.pipe(takeUntilDestroyed(this.destroyRef)).subscribe((p) => {
      const q = p.get('q');
      if (q !== null) this.searchQuery.set(q);
    });
  }

  icon(name: string) {
    return ICONS[name] ?? ICONS['sparkles'];
  }

  tileIcon(name: string) {
    return TILE_ICONS.includes(name) && ICONS[name] ? ICONS[name] : ICONS['sparkles'];
  }

  catIcon(id: string) {
    return this.icon(getCatIcon(id));
  }

  setCategory(id: string): void {
    this.activeCategory.set(id);
    this.mobileCatsOpen.set(false);
  }

  selectSkill(s: CatalogSkill): void {
    this.selectedSkill.set(s);
  }

  closeDetail(): void {
    this.selectedSkill.set(null);
  }

  launchSkill(s: CatalogSkill, e?: Event): void {
    e?.stopPropagation();
    if (!this.isConnected()) return;
    this.launchingSkillId.set(s.id);
    void this.router.navigate(['/kelo-chat'], { queryParams: { skill: s.id, skillName: s.name } });
  }

  launchFromDetail(s: CatalogSkill): void {
    this.launchSkill(s);
    this.closeDetail();
  }
}
