/** Rules of the Account page: balances, payouts, the payout account's state and the profile's tags. */
import { BadgeTone } from '../../shared/badge';
import { toDate } from '../../shared/format';

export const WITHDRAW_MINIMUM_CENTS = 5_000;

export interface Balances {
  held_cents: number;
  available_cents: number;
  paid_out_cents: number;
  stripe_connect_status: string;
  stripe_available_cents: number;
  stripe_pending_cents: number;
}

export interface Payout {
  payout_id: string;
  amount_cents: number;
  created_at: string;
  status: string;
}

export const NO_BALANCES: Balances = {
  held_cents: 0,
  available_cents: 0,
  paid_out_cents: 0,
  stripe_connect_status: 'none',
  stripe_available_cents: 0,
  stripe_pending_cents: 0,
};

const cents = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function balancesFrom(value: unknown): Balances {
  const v = (value ?? {}) as Record<string, unknown>;
  return {
    held_cents: cents(v['held_cents']),
    available_cents: cents(v['available_cents']),
    paid_out_cents: cents(v['paid_out_cents']),
    stripe_connect_status: typeof v['stripe_connect_status'] === 'string' ? v['stripe_connect_status'] : 'none',
    stripe_available_cents: cents(v['stripe_available_cents']),
    stripe_pending_cents: cents(v['stripe_pending_cents']),
  };
}

export function payoutsFrom(value: unknown): Payout[] {
  const list = (value as { payouts?: unknown } | null)?.payouts;
  if (!Array.isArray(list)) return [];
  return list
    .filter((p): p is Record<string, unknown> => !!p && typeof p === 'object')
    .map((p) => ({
      payout_id: String(p['payout_id'] ?? ''),
      amount_cents: cents(p['amount_cents']),
      created_at: typeof p['created_at'] === 'string' ? p['created_at'] : '',
      status: typeof p['status'] === 'string' ? p['status'] : '',
    }));
}

/** Whole cents as "$" and two decimals. */
export function dollars(amountCents: number): string {
  return `$${(amountCents / 100).toFixed(2)}`;
}

export function canWithdraw(availableCents: number, withdrawing: boolean): boolean {
  return availableCents >= WITHDRAW_MINIMUM_CENTS && !withdrawing;
}

/** What the payout account's state reads as, with its badge. */
export function connectView(status: string): { text: string; badge: string; tone: BadgeTone } {
  switch (status) {
    case 'active':
      return { text: 'Connected — payouts enabled', badge: 'Active', tone: 'green' };
    case 'pending':
      return { text: 'Onboarding in progress', badge: 'Pending', tone: 'amber' };
    case 'restricted':
      return { text: 'Action required — complete onboarding', badge: 'Restricted', tone: 'amber' };
    default:
      return { text: 'Not set up', badge: 'Not Set Up', tone: 'grey' };
  }
}

export function payoutTone(status: string): BadgeTone {
  return status === 'completed' ? 'green' : status === 'failed' ? 'red' : 'grey';
}

/** The tag field split at commas, each piece trimmed, empty pieces dropped. */
export function skillTags(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s);
}

/** A payout's date in the medium form of the user's locale; nothing for a date that cannot be read. */
export function payoutDate(value: string): string {
  return toDate(value)?.toLocaleDateString(undefined, { dateStyle: 'medium' }) ?? '';
}
