import { ChangeDetectionStrategy, Component, computed, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { LucideAngularModule } from 'lucide-angular';
import { Badge } from '../../shared/badge';
import { Dialog } from '../../shared/dialog';
import { ICONS } from '../../shared/icons';
import {
  NewItemForm,
  SortBy,
  commentCount,
  emptyForm,
  loadBoard,
  newItem,
  relativeDate,
  saveBoard,
  shownItems,
  statusLabel,
  statusTone,
  toggledVote,
} from './feedback-logic';
import { FeedbackItem, ItemType, SECTION_STATUSES, SECTION_TEXTS, SEVERITIES } from './feedback.data';

/** The local board of bug reports and feature requests; nothing leaves this machine. */
@Component({
  selector: 'app-feedback',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule, Badge, Dialog],
  templateUrl: './feedback.html',
})
export class FeedbackPage {
  readonly icons = ICONS;
  readonly severities = SEVERITIES;
  readonly activeSection = signal<ItemType>('bug');
  readonly items = signal<FeedbackItem[]>(loadBoard(localStorage, Date.now()));
  readonly expandedId = signal<string | null>(null);
  readonly showNewModal = signal(false);
  readonly searchQuery = signal('');
  readonly statusFilter = signal('all');
  readonly statusDropdownOpen = signal(false);
  readonly sortBy = signal<SortBy>('votes');
  readonly commentDrafts = signal<Record<string, string | undefined>>({});
  readonly form = signal<NewItemForm>(emptyForm());

  readonly shown = computed(() => shownItems(this.items(), this.activeSection(), this.searchQuery(), this.statusFilter(), this.sortBy()));
  readonly bugCount = computed(() => this.items().filter((i) => i.type === 'bug').length);
  readonly featureCount = computed(() => this.items().filter((i) => i.type === 'feature').length);
  readonly texts = computed(() => SECTION_TEXTS[this.activeSection()]);
  readonly statuses = computed(() => SECTION_STATUSES[this.activeSection()]);
  readonly filtering = computed(() => this.searchQuery().trim() !== '' || this.statusFilter() !== 'all');
  readonly canSubmit = computed(() => this.form().title.trim() !== '');

  readonly statusLabel = statusLabel;
  readonly statusTone = statusTone;
  readonly commentCount = commentCount;

  when(iso: string): string {
    return relativeDate(iso, Date.now());
  }

  switchSection(section: ItemType): void {
    if (section === this.activeSection()) return;
    this.activeSection.set(section);
    this.expandedId.set(null);
    this.statusFilter.set('all');
    this.statusDropdownOpen.set(false);
    this.searchQuery.set('');
  }

  chooseStatus(status: string): void {
    this.statusFilter.set(status);
    this.statusDropdownOpen.set(false);
  }

  toggle(item: FeedbackItem): void {
    this.expandedId.set(this.expandedId() === item.id ? null : item.id);
  }

  vote(item: FeedbackItem, e: Event): void {
    e.stopPropagation();
    this.change((list) => list.map((i) => (i.id === item.id ? toggledVote(i) : i)));
  }

  setDraft(id: string, text: string): void {
    this.commentDrafts.update((d) => ({ ...d, [id]: text }));
  }

  postComment(item: FeedbackItem): void {
    const text = (this.commentDrafts()[item.id] ?? '').trim();
    if (!text) return;
    const comment = { id: crypto.randomUUID(), text, createdAt: new Date().toISOString() };
    this.change((list) => list.map((i) => (i.id === item.id ? { ...i, comments: [...(i.comments ?? []), comment] } : i)));
    this.setDraft(item.id, '');
  }

  openNew(): void {
    this.form.set(emptyForm());
    this.showNewModal.set(true);
  }

  setForm<K extends keyof NewItemForm>(key: K, value: NewItemForm[K]): void {
    this.form.update((f) => ({ ...f, [key]: value }));
  }

  submit(): void {
    if (!this.canSubmit()) return;
    const item = newItem(this.form(), this.activeSection(), crypto.randomUUID(), new Date());
    this.change((list) => [item, ...list]);
    this.showNewModal.set(false);
    this.expandedId.set(item.id);
  }

  private change(edit: (list: FeedbackItem[]) => FeedbackItem[]): void {
    const next = edit(this.items());
    this.items.set(next);
    saveBoard(localStorage, next);
  }
}
