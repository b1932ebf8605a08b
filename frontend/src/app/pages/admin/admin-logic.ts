/** Rules of the admin review page. */
import { BadgeTone } from '../../shared/badge';

export interface Violation {
  severity: string;
  message: string;
  line?: number;
}

export interface Submission {
  submission_id: string;
  skill_id: string;
  name: string;
  version: string;
  description: string;
  category: string;
  price_cents: number;
  scan_passed: boolean;
  scan_result?: { violations?: Violation[] } | null;
  source_code?: string;
  skill_json?: unknown;
  status: string;
  reviewer_notes?: string;
}

export const FILTERS = [
  { status: 'pending_review', label: 'Pending', tone: 'accent' },
  { status: 'approved', label: 'Approved', tone: 'green' },
  { status: 'rejected', label: 'Rejected', tone: 'red' },
] as const;

export type FilterStatus = (typeof FILTERS)[number]['status'];

/** The statuses that mark a submission as awaiting review. */
const AWAITING_REVIEW = new Set(['pending', 'pending_review']);

export function awaitsReview(s: Submission): boolean {
  return AWAITING_REVIEW.has(s.status);
}

export function priceText(cents: number): string {
  return cents ? `$${(cents / 100).toFixed(2)}` : 'Free';
}

/** "1 submission", "0 submissions". */
export function countText(n: number): string {
  return `${n} submission${n === 1 ? '' : 's'}`;
}

/** Critical and high red, medium amber, info grey; anything else plain. */
export function severityTone(severity: string): BadgeTone | null {
  switch (severity) {
    case 'critical':
    case 'high':
      return 'red';
    case 'medium':
      return 'amber';
    case 'info':
      return 'grey';
    default:
      return null;
  }
}

export function violationsOf(s: Submission): Violation[] {
  const list = s.scan_result?.violations;
  return Array.isArray(list) ? list.filter((v) => !!v && typeof v === 'object') : [];
}

export function manifestText(s: Submission): string | null {
  return s.skill_json === undefined || s.skill_json === null ? null : JSON.stringify(s.skill_json, null, 2);
}
