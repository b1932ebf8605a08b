/** Rules of the feedback board: loading, the shown list, votes, tags and relative dates. */
import { BadgeTone } from '../../shared/badge';
import { FEEDBACK_KEY, FeedbackItem, ItemType, STATUS_LABELS, STATUS_TONES, sampleItems } from './feedback.data';

export type SortBy = 'votes' | 'newest';

export interface NewItemForm {
  title: string;
  description: string;
  stepsToReproduce: string;
  useCase: string;
  severity: string;
  tagsInput: string;
}

export function emptyForm(): NewItemForm {
  return { title: '', description: '', stepsToReproduce: '', useCase: '', severity: 'medium', tagsInput: '' };
}

/** The stored board; a missing, unreadable or empty one is replaced by the samples, which are saved. */
export function loadBoard(storage: Storage, now: number): FeedbackItem[] {
  let items: FeedbackItem[] = [];
  try {
    const parsed: unknown = JSON.parse(storage.getItem(FEEDBACK_KEY) ?? '[]');
    if (Array.isArray(parsed)) items = parsed.filter((i): i is FeedbackItem => !!i && typeof i === 'object');
  } catch {
    items = [];
  }
  if (items.length === 0) {
    items = sampleItems(now);
    saveBoard(storage, items);
  }
  return items;
}

export function saveBoard(storage: Storage, items: readonly FeedbackItem[]): void {
  storage.setItem(FEEDBACK_KEY, JSON.stringify(items));
}

/** The section's items after search and status filter, in the chosen order; ties keep the stored order. */
export function shownItems(items: readonly FeedbackItem[], section: ItemType, search: string, status: string, sortBy: SortBy): FeedbackItem[] {
  const q = search.trim().toLowerCase();
  const kept = items.filter(
    (i) =>
      i.type === section &&
      (!q || String(i.title ?? '').toLowerCase().includes(q) || String(i.description ?? '').toLowerCase().includes(q)) &&
      (status === 'all' || i.status === status),
  );
  const time = (i: FeedbackItem) => Date.parse(i.createdAt) || 0;
  return kept.sort(sortBy === 'votes' ? (a, b) => (b.votes ?? 0) - (a.votes ?? 0) : (a, b) => time(b) - time(a));
}

/** "#a, , B" gives "a" and "B". */
export function parseTags(text: string): string[] {
  return text
    .split(',')
    .map((t) => t.trim().replace(/^#/, ''))
    .filter((t) => t);
}

/** The user's vote taken back, or given. */
export function toggledVote(item: FeedbackItem): FeedbackItem {
  return item.userVoted ? { ...item, votes: item.votes - 1, userVoted: false } : { ...item, votes: item.votes + 1, userVoted: true };
}

export function newItem(form: NewItemForm, type: ItemType, id: string, now: Date): FeedbackItem {
  return {
    id,
    type,
    title: form.title.trim(),
    description: form.description.trim(),
    stepsToReproduce: form.stepsToReproduce.trim(),
    useCase: form.useCase.trim(),
    severity: form.severity || 'medium',
    tags: parseTags(form.tagsInput),
    status: 'open',
    votes: 1,
    userVoted: true,
    comments: [],
    createdAt: now.toISOString(),
  };
}

export function statusLabel(status: string): string {
  return STATUS_LABELS[status] ?? status;
}

export function statusTone(status: string): BadgeTone {
  return STATUS_TONES[status] ?? STATUS_TONES['open'];
}

/** "just now", "5m ago", "3h ago", "2d ago", else the date in the locale's short form. */
export function relativeDate(iso: string, now: number): string {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return '';
  const minutes = Math.floor((now - t) / 60_000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days}d ago`;
  return new Date(t).toLocaleDateString();
}

export function commentCount(n: number): string {
  return `${n} comment${n === 1 ? '' : 's'}`;
}
