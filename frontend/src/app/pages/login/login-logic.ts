/** Rules of the sign-in page. */
import { CloudAccount, LOGIN_FAILED_TEXT } from '../../core/cloud-account.service';

export const FIELDS_REQUIRED_TEXT = 'Email and password are required.';

export interface OAuthCompletePayload {
  success?: unknown;
  error?: unknown;
  result?: { account?: CloudAccount | null } | null;
}

/** A finished browser sign-in: the account when it succeeded with one, else the text to show. */
export function oauthOutcome(p: OAuthCompletePayload | null | undefined): { account: CloudAccount } | { error: string } {
  const account = p?.success === true ? p.result?.account : undefined;
  if (account && typeof account === 'object') return { account };
  return { error: typeof p?.error === 'string' && p.error ? p.error : LOGIN_FAILED_TEXT };
}
