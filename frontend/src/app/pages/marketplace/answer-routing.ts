import { BOUNTY_ACTION_TEXTS } from './marketplace.data';
import { marketplaceErrorText, priceText } from './marketplace-logic';

/** What the page recorded for one of its calls on the bridge's message stream. */
export interface RecordedCall {
  tag: string;
  /** The submission a thread or message call was about. */
  subject?: string;
}

export interface Answer {
  result?: unknown;
  error?: string;
}

export type Busy = 'buying' | 'installing' | 'uninstalling' | 'refunding' | 'submitting' | 'posting' | 'action' | 'threadLoading' | 'profileLoading' | 'saving';
export type DataKey =
  | 'published'
  | 'submissions'
  | 'thread'
  | 'scan'
  | 'profile'
  | 'stats'
  | 'sales'
  | 'reviews'
  | 'payouts'
  | 'balance'
  | 'bounties'
  | 'devProfile'
  | 'bountyStatus';
export type Reload = 'purchases' | 'submissions' | 'bounties';

export type Effect =
  | { kind: 'error'; text: string }
  | { kind: 'success'; text: string; ms: number }
  | { kind: 'open'; url: string; viaRpc?: boolean }
  | { kind: 'reload'; what: Reload }
  | { kind: 'clear'; busy: Busy }
  | { kind: 'data'; key: DataKey; value: unknown; subject?: string }
  | { kind: 'closeForm'; form: 'publish' | 'request' }
  | { kind: 'clearDispute' };

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

const BOUNTY_TAGS = new Set(Object.keys(BOUNTY_ACTION_TEXTS));

function errorOf(error: unknown): string {
  if (typeof error === 'string' && error) return error;
  if (isRec(error) && typeof error['message'] === 'string') return error['message'];
  return 'Unknown error';
}

/**
 * What one answer to a call this page made changes. Answers to calls the page did not record are
 * not its business and change nothing.
 */
export function routeAnswer(call: RecordedCall | undefined, answer: Answer): Effect[] {
  if (!call) return [];
  const { tag } = call;
  if (answer.error !== undefined) return [{ kind: 'error', text: marketplaceErrorText(errorOf(answer.error)) }];
  const r = isRec(answer.result) ? answer.result : {};
  const out: Effect[] = [];

  // Buying, installing and refunds.
  const checkoutUrl = text(r['checkout_url']);
  if (r['status'] === 'purchased' || r['status'] === 'checkout' || (tag === 'purchase' && checkoutUrl)) {
    out.push({ kind: 'clear', busy: 'buying' });
    if (checkoutUrl) out.push({ kind: 'open', url: checkoutUrl }, { kind: 'success', text: 'Redirecting to payment...', ms: 5_000 });
    else out.push({ kind: 'success', text: 'Skill acquired! Click Install to add it.', ms: 5_000 }, { kind: 'reload', what: 'purchases' });
    return out;
  }
  if ('installed' in r) {
    return [
      { kind: 'clear', busy: 'buying' },
      { kind: 'clear', busy: 'installing' },
      { kind: 'clear', busy: 'uninstalling' },
      { kind: 'success', text: `Installed: ${text(r['name']) || text(r['skill_id'])}`, ms: 5_000 },
      { kind: 'reload', what: 'purchases' },
    ];
  }
  if ('uninstalled' in r) {
    return [{ kind: 'clear', busy: 'uninstalling' }, { kind: 'success', text: `Uninstalled: ${text(r['skill_id'])}`, ms: 5_000 }, { kind: 'reload', what: 'purchases' }];
  }
  if ('refund_id' in r) {
    const cents = typeof r['amount_cents'] === 'number' ? r['amount_cents'] : 0;
    return [{ kind: 'clear', busy: 'refunding' }, { kind: 'success', text: `Refund of ${priceText(cents)} processed.`, ms: 5_000 }, { kind: 'reload', what: 'purchases' }];
  }

  // Publishing, profile and earnings.
  switch (tag) {
    case 'my_listings': {
      const list = r['listings'] ?? r['skills'];
      return Array.isArray(list) ? [{ kind: 'data', key: 'published', value: list }] : [];
    }
    case 'my_submissions':
      return Array.isArray(r['submissions']) ? [{ kind: 'data', key: 'submissions', value: r['submissions'] }] : [];
    case 'submission_messages':
      return Array.isArray(r['messages'])
        ? [{ kind: 'data', key: 'thread', value: r['messages'], subject: call.subject }, { kind: 'clear', busy: 'threadLoading' }]
        : [{ kind: 'clear', busy: 'threadLoading' }];
    case 'submit_skill': {
      out.push({ kind: 'clear', busy: 'submitting' });
      if (!text(r['submission_id'])) return out;
      out.push({ kind: 'data', key: 'scan', value: r });
      if (r['status'] === 'pending_review') {
        out.push({ kind: 'success', text: 'Skill submitted! Queued for review.', ms: 8_000 }, { kind: 'closeForm', form: 'publish' }, { kind: 'reload', what: 'submissions' });
      } else if (r['status'] === 'rejected') {
        out.push({ kind: 'error', text: text(r['message']) || 'Skill failed security scan.' });
      }
      return out;
    }
    case 'profile_load':
      return [{ kind: 'data', key: 'profile', value: r }, { kind: 'clear', busy: 'profileLoading' }];
    case 'profile_save':
      return [{ kind: 'clear', busy: 'saving' }, { kind: 'success', text: 'Profile saved!', ms: 5_000 }];
    case 'earnings_stats':
      return [{ kind: 'data', key: 'stats', value: r }];
    case 'earnings_sales':
      return Array.isArray(r['sales']) ? [{ kind: 'data', key: 'sales', value: r['sales'] }] : [];
    case 'earnings_reviews':
      return Array.isArray(r['reviews']) ? [{ kind: 'data', key: 'reviews', value: r['reviews'] }] : [];
    case 'earnings_payouts':
      return Array.isArray(r['payouts'])
        ? [{ kind: 'data', key: 'payouts', value: r['payouts'] }, { kind: 'data', key: 'balance', value: isRec(r['balance']) ? r['balance'] : null }]
        : [];
  }

  // Skill requests.
  if (Array.isArray(r['bounties']) && tag !== 'my_bounties') out.push({ kind: 'data', key: 'bounties', value: r['bounties'] });
  if (tag === 'bounty_fund' && text(r['bounty_id'])) {
    out.push({ kind: 'clear', busy: 'posting' }, { kind: 'closeForm', form: 'request' });
    if (checkoutUrl) out.push({ kind: 'open', url: checkoutUrl, viaRpc: true }, { kind: 'success', text: 'Redirecting to payment...', ms: 5_000 });
    else out.push({ kind: 'success', text: 'Bounty created!', ms: 5_000 });
    out.push({ kind: 'reload', what: 'bounties' });
  }
  if (BOUNTY_TAGS.has(tag)) {
    out.push({ kind: 'clear', busy: 'action' });
    if (text(r['error'])) out.push({ kind: 'error', text: text(r['error']) });
    else if (text(r['bounty_id']) || text(r['status'])) {
      out.push({ kind: 'success', text: BOUNTY_ACTION_TEXTS[tag], ms: 5_000 }, { kind: 'clearDispute' });
      if (text(r['status'])) out.push({ kind: 'data', key: 'bountyStatus', value: r['status'] });
      out.push({ kind: 'reload', what: 'bounties' });
    }
  }
  if (tag === 'dev_profile') {
    out.push({ kind: 'clear', busy: 'profileLoading' });
    if (text(r['user_id'])) out.push({ kind: 'data', key: 'devProfile', value: r });
  }
  return out;
}
