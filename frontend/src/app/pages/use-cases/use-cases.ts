import { ChangeDetectionStrategy, Component, OnDestroy, computed, inject, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { Router } from '@angular/router';
import { LucideAngularModule } from 'lucide-angular';
import { Dialog } from '../../shared/dialog';
import { ICONS } from '../../shared/icons';
import { USE_CASES, UseCase } from './use-cases.data';
import { applyFilters, buildCategories, chatParams, getCatFullLabel, getCatIcon, getCatLabel, getIconColor } from './use-cases-logic';

export const COPIED_MS = 2_000;

@Component({
  selector: 'app-use-cases',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule, Dialog],
  templateUrl: './use-cases.html',
})
export class UseCasesPage implements OnDestroy {
  private readonly router = inject(Router);
  private copyTimer: ReturnType<typeof setTimeout> | undefined;

  readonly icons = ICONS;
  readonly categories = buildCategories(USE_CASES);
  readonly searchQuery = signal('');
  readonly activeCategory = signal('all');
  readonly selectedUseCase = signal<UseCase | null>(null);
  readonly viewMode = signal<'list' | 'grid'>('list');
  readonly mobileCatsOpen = signal(false);
  readonly sidebarCollapsed = signal(false);
  readonly copiedId = signal<string | null>(null);
  readonly filteredUseCases = computed(() => applyFilters(USE_CASES, this.activeCategory(), this.searchQuery()));
  readonly countText = computed(() => `${this.filteredUseCases().length} ${this.filteredUseCases().length === 1 ? 'template' : 'templates'}`);

  readonly getCatLabel = getCatLabel;
  readonly getCatFullLabel = getCatFullLabel;
  readonly getCatIcon = getCatIcon;
  readonly getIconColor = getIconColor;

  ngOnDestroy(): void {
    if (this.copyTimer !== undefined) clearTimeout(this.copyTimer);
  }

  icon(name: string) {
    return ICONS[name] ?? ICONS['sparkles'];
  }

  currentCategory() {
    return this.categories.find((c) => c.id === this.activeCategory()) ?? this.categories[0];
  }

  setCategory(id: string): void {
    this.activeCategory.set(id);
    this.mobileCatsOpen.set(false);
  }

  selectUseCase(u: UseCase): void {
    this.selectedUseCase.set(u);
  }

  closeDetail(): void {
    this.selectedUseCase.set(null);
  }

  usePrompt(u: UseCase, e?: Event): void {
    e?.stopPropagation();
    this.closeDetail();
    void this.router.navigate(['/kelo-chat'], { queryParams: chatParams(u) });
  }

  copyPrompt(u: UseCase, e?: Event): void {
    e?.stopPropagation();
    navigator.clipboard?.writeText(u.prompt).catch(() => undefined);
    this.copiedId.set(u.id);
    if (this.copyTimer !== undefined) clearTimeout(this.copyTimer);
    this.copyTimer = setTimeout(() => this.copiedId.set(null), COPIED_MS);
  }
}
