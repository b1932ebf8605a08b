import { CATEGORIES, CONNECTION_LABELS, FEATURED } from './marketplace.data';

export interface Listing {
  listing_id: string;
  name: string;
  description: string;
  author_name: string;
  author_id?: string;
  category: string;
  icon: string;
  price_cents: number;
  team_price_cents?: number;
  rating: number;
  rating_count: number;
  download_count: number;
  tags: string[];
  version: string;
  tier_label?: string;
  works_with?: string[];
  tools?: string[];
  permissions?: string[];
  changelog?: string;
  support_tier?: string;
  docs_url?: string;
  runtime?: string;
  updated_at?: string;
  active_installs?: number;
}

export interface Purchase {
  purchase_id: string;
  listing_id: string;
  skill_name: string;
  price_cents: number;
  purchased_at?: string;
  refund_eligible_until?: string;
  installed?: boolean;
  status?: string;
}

type Rec = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export const FEATURED_PREFIX = 'featured_';
export const UNAVAILABLE_TEXT = 'Marketplace is temporarily unavailable. Please try again later.';

/** "$" and the cents as dollars with two decimals. */
export function priceText(cents: number): string {
  return `$${(cents / 100).toFixed(2)}`;
}

/** 7.2k from a thousand on, else the number. */
export function downloadText(n: number): string {
  return n >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(n);
}

export function categoryName(id: string): string {
  return CATEGORIES.find((c) => c.id === id)?.label ?? id;
}

export function connectionLabel(id: string): string {
  return CONNECTION_LABELS[id] ?? id.split('-').map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w)).join(' ');
}

/** A server failure's text in words the user can act on. */
export function marketplaceErrorText(text: string): string {
  return /HTTP 5\d\d|500|Internal Server Error|502|503|504/i.test(text) ? UNAVAILABLE_TEXT : text;
}

export type Ownership = 'installed' | 'purchased' | 'free' | 'paid';

export function ownership(l: Pick<Listing, 'listing_id' | 'price_cents'>, installed: ReadonlySet<string>, purchased: ReadonlySet<string>): Ownership {
  const bare = l.listing_id.startsWith(FEATURED_PREFIX) ? l.listing_id.slice(FEATURED_PREFIX.length) : l.listing_id;
  if (installed.has(l.listing_id) || installed.has(bare)) return 'installed';
  if (purchased.has(l.listing_id) || purchased.has(bare)) return 'purchased';
  return l.price_cents > 0 ? 'paid' : 'free';
}

/** The built-in featured skills matching the category and the search text. */
export function featuredMatches(category: string, search: string): Listing[] {
  const q = search.trim().toLowerCase();
  return FEATURED.filter(
    (f) =>
      (!category || f.category === category) &&
      (!q || f.name.toLowerCase().includes(q) || f.description.toLowerCase().includes(q) || f.tags.some((t) => t.toLowerCase().includes(q))),
  );
}

/** The search answer's listings, then the featured ones whose name the answer does not have. */
export function mergeListings(answer: readonly Listing[], featured: readonly Listing[]): Listing[] {
  const names = new Set(answer.map((l) => l.name));
  return [...answer, ...featured.filter((f) => !names.has(f.name))];
}

export function priceFiltered(list: readonly Listing[], filter: 'all' | 'free' | 'premium'): Listing[] {
  if (filter === 'free') return list.filter((l) => l.price_cents === 0);
  if (filter === 'premium') return list.filter((l) => l.price_cents > 0);
  return [...list];
}

export function toListing(r: Rec): Listing {
  const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
  const l: Listing = {
    listing_id: str(r['listing_id']) || str(r['skill_id']) || str(r['id']),
    name: str(r['name']) || str(r['skill_name']),
    description: str(r['description']) || str(r['tagline']),
    author_name: str(r['author_name']) || str(r['seller_name']),
    category: str(r['category']),
    icon: str(r['icon']) || str(r['thumbnail']) || 'package',
    price_cents: num(r['price_cents']),
    rating: num(r['rating'] ?? r['rating_avg'] ?? r['avg_rating']),
    rating_count: num(r['rating_count'] ?? r['review_count']),
    download_count: num(r['download_count'] ?? r['downloads']),
    tags: list(r['tags']),
    version: str(r['version']) || '1.0.0',
  };
  if (str(r['author_id'])) l.author_id = str(r['author_id']);
  if (typeof r['team_price_cents'] === 'number') l.team_price_cents = r['team_price_cents'];
  for (const k of ['tier_label', 'changelog', 'support_tier', 'docs_url', 'runtime', 'updated_at'] as const) if (str(r[k])) l[k] = str(r[k]);
  for (const k of ['works_with', 'tools', 'permissions'] as const) if (Array.isArray(r[k])) l[k] = list(r[k]);
  if (typeof r['active_installs'] === 'number') l.active_installs = r['active_installs'];
  return l;
}

export function toPurchase(r: Rec): Purchase {
  return {
    purchase_id: str(r['purchase_id']),
    listing_id: str(r['listing_id']),
    skill_name: str(r['skill_name']) || str(r['name']),
    price_cents: num(r['price_cents']),
    purchased_at: str(r['purchased_at']) || undefined,
    refund_eligible_until: str(r['refund_eligible_until']) || undefined,
    installed: r['installed'] === true,
    status: str(r['status']) || undefined,
  };
}

export function refundEligible(p: Purchase, now: Date = new Date()): boolean {
  if (!p.refund_eligible_until || p.price_cents <= 0 || p.status === 'refunded') return false;
  const until = new Date(p.refund_eligible_until).getTime();
  return !Number.isNaN(until) && until > now.getTime();
}

/** Uninstalling takes the skill away from the agent: the user is asked first. */
export function uninstallQuestion(p: Purchase): string {
  return `Uninstall "${p.skill_name || p.listing_id}"? Kelo stops using it until you install it again.`;
}

export function refundQuestion(p: Purchase): string {
  return `Request a refund of ${priceText(p.price_cents)} for "${p.skill_name}"?`;
}

/** Short month, day, comma and year in English; a date that cannot be read as received. */
export function dateText(value: string | undefined | null): string {
  if (!value) return '';
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? value : d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}

export function timeAgo(value: string | undefined | null, now: Date = new Date()): string {
  if (!value) return '';
  const t = new Date(value).getTime();
  if (Number.isNaN(t)) return value;
  const s = Math.max(0, Math.floor((now.getTime() - t) / 1000));
  if (s < 60) return 'just now';
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  const d = Math.floor(h / 24);
  if (d < 30) return `${d}d ago`;
  return `${Math.floor(d / 30)}mo ago`;
}

export function capitalised(s: string): string {
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

// ---- publishing ----

export const ICON_MAX_BYTES = 524_288;
export const PHOTO_MAX_BYTES = 1_048_576;

/** A skill identifier made from its name. */
export function skillIdFrom(name: string): string {
  const id = name.toLowerCase().trim().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '').slice(0, 50);
  return id || 'skill';
}

export function tagList(text: string): string[] {
  return text.split(',').map((t) => t.trim()).filter(Boolean);
}

export interface PublishForm {
  name: string;
  description: string;
  category: string;
  version: string;
  price: number | string | null;
  tags: string;
  iconImage: string;
  sourceCode: string;
  sourceName: string;
  skillJson: Record<string, unknown>;
}

/** The first refusal of a publish form, or none. */
export function publishError(f: PublishForm): string | null {
  if (!f.name.trim()) return 'Skill name is required.';
  if (!f.description.trim()) return 'Description is required.';
  if (!f.category) return 'Category is required.';
  if (!f.version.trim()) return 'Version is required.';
  const price = typeof f.price === 'string' ? (f.price.trim() === '' ? NaN : Number(f.price)) : f.price;
  if (price === null || typeof price !== 'number' || Number.isNaN(price)) return 'Price is required. Enter 0 for free.';
  if (price > 0 && price < 9.99) return 'Paid skills must be priced at $9.99 or more. Set price to 0 to offer for free.';
  if (tagList(f.tags).length === 0) return 'At least one tag is required.';
  if (!f.sourceCode) return 'Source code file is required.';
  return null;
}

export function submitArgs(f: PublishForm): Record<string, unknown> {
  const args: Record<string, unknown> = {
    skill_id: skillIdFrom(f.name),
    name: f.name,
    description: f.description,
    category: f.category,
    icon: 'package',
    version: f.version,
    price_cents: Math.round(Number(f.price) * 100),
    tags: tagList(f.tags),
    source_code: f.sourceCode,
    skill_json: f.skillJson,
  };
  if (f.iconImage) args['icon_image'] = f.iconImage;
  return args;
}

/** Checks an icon file before it is decoded. */
export function iconFileError(type: string, size: number): string | null {
  if (type !== 'image/png' && type !== 'image/jpeg') return 'Icon must be a PNG or JPEG image.';
  if (size > ICON_MAX_BYTES) return 'Icon file must be under 512 KB.';
  return null;
}

export function iconSizeError(width: number, height: number): string | null {
  return width === 128 && height === 128 ? null : `Icon must be exactly 128 x 128 pixels (yours is ${width} x ${height}).`;
}

export function photoFileError(type: string, size: number): string | null {
  if (!['image/png', 'image/jpeg', 'image/webp'].includes(type)) return 'Profile image must be PNG, JPEG, or WebP.';
  if (size > PHOTO_MAX_BYTES) return 'Profile image must be under 1 MB.';
  return null;
}

/** The three balance figures: the statistics' own values first, then the balance's. */
export function balanceFigures(stats: Record<string, unknown>, balance: Record<string, unknown> | null): { ready: number; escrow: number; paid: number } {
  const pick = (...vals: unknown[]) => {
    for (const v of vals) if (typeof v === 'number' && Number.isFinite(v)) return v;
    return 0;
  };
  return {
    ready: pick(stats['available_payout_cents'], balance?.['available_cents']),
    escrow: pick(stats['pending_payout_cents'], balance?.['escrow_cents']),
    paid: pick(stats['all_time_paid_cents']),
  };
}

/** Bar heights in whole percent of the largest month (at least one cent as divisor). */
export function barHeights(months: readonly { revenue_cents?: number }[]): number[] {
  const max = Math.max(1, ...months.map((m) => num(m.revenue_cents)));
  return months.map((m) => Math.round((num(m.revenue_cents) / max) * 100));
}

// ---- requests ----

export interface RequestDetails {
  skills: string;
  level: string;
  timeline: string;
}

const DETAIL_KEYS = { skills: 'skills_needed', level: 'experience_level', timeline: 'timeline' } as const;

/** The description with the filled detail lines appended. */
export function composeDescription(description: string, d: RequestDetails): string {
  let out = description;
  if (d.skills.trim()) out += `\n\n[skills_needed: ${d.skills.trim()}]`;
  if (d.level) out += `\n[experience_level: ${d.level}]`;
  if (d.timeline) out += `\n[timeline: ${d.timeline}]`;
  return out;
}

export function readDetail(description: string, key: keyof RequestDetails): string {
  const m = new RegExp(`\\[${DETAIL_KEYS[key]}:([^\\]]*)\\]`).exec(description);
  return m ? m[1].trim() : '';
}

export function shownDescription(description: string): string {
  return description.replace(/\n?\[(?:skills_needed|experience_level|timeline):[^\]]*\]/g, '').trim();
}

export type BountyAction = 'bounty_claim' | 'bounty_submit' | 'bounty_approve' | 'bounty_reject' | 'bounty_dispute' | 'bounty_cancel';

/** The steps a viewer may take on a request in its state. */
export function bountyActions(status: string, isPoster: boolean, isDeveloper: boolean): BountyAction[] {
  if (isPoster) {
    if (status === 'submitted') return ['bounty_approve', 'bounty_reject', 'bounty_dispute'];
    if (status === 'open' || status === 'claimed') return ['bounty_cancel'];
    return [];
  }
  const out: BountyAction[] = [];
  if (status === 'open') out.push('bounty_claim');
  if ((status === 'claimed' || status === 'rejected') && isDeveloper) out.push('bounty_submit');
  return out;
}
