/** Formatters and failure texts shared by the pages. */

/** The text of a failure as a page shows it: a text as is, else its message, else the fallback. */
export function errorText(err: unknown, fallback: string): string {
  if (typeof err === 'string') return err || fallback;
  if (err && typeof err === 'object' && 'message' in err) {
    const m = (err as { message: unknown }).message;
    if (typeof m === 'string' && m) return m;
  }
  return fallback;
}

/** The first `n` characters and "..." when the text is longer. */
export function cut(text: string, n: number): string {
  return text.length > n ? `${text.slice(0, n)}...` : text;
}

/** "Free" for nothing, "<$0.01" for less than a cent, else dollars with two decimals. */
export function costText(usd: number | null | undefined): string {
  if (!usd) return 'Free';
  if (usd < 0.01) return '<$0.01';
  return `$${usd.toFixed(2)}`;
}

export function tokenText(n: number | null | undefined): string {
  return typeof n === 'number' ? n.toLocaleString() : '0';
}

/** A medium date-time in the user's locale, "--" when unreadable. */
export function mediumDateTime(value: string | number | null | undefined): string {
  const d = toDate(value);
  return d ? d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium' }) : '--';
}

/** A number is Unix seconds, a text a date; anything else, or an unreadable date, is none. */
export function toDate(value: unknown): Date | null {
  if (value === null || value === undefined || value === '') return null;
  const d = typeof value === 'number' ? new Date(value * 1000) : typeof value === 'string' ? new Date(value) : null;
  return d && !Number.isNaN(d.getTime()) ? d : null;
}

/** Mar 5, 9:00 AM; "--" when empty or unreadable. */
export function shortDateTime(value: unknown): string {
  const d = toDate(value);
  if (!d) return '--';
  return d.toLocaleString('en-US', { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit', hour12: true });
}
