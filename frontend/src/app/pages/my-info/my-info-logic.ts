/** Rules of the Identity & Data page: the profile record, its normal forms and its masks. */

export const PROFILE_FIELDS = [
  'first_name',
  'last_name',
  'email',
  'phone',
  'street_address',
  'city',
  'state',
  'zip_code',
  'country',
  'date_of_birth',
  'ssn',
  'drivers_license',
] as const;

export type ProfileField = (typeof PROFILE_FIELDS)[number];
export type ProfileRecord = Record<ProfileField, string>;

export interface ExtraEntry {
  key: string;
  value: string;
  is_file?: boolean;
  file_name?: string;
}

export const FILE_KEY_PREFIX = 'kelo_userfile_';
export const VIEW_MODE_KEY = 'myinfo_viewmode';

export function emptyProfile(): ProfileRecord {
  return Object.fromEntries(PROFILE_FIELDS.map((f) => [f, ''])) as ProfileRecord;
}

/** The empty record with the stored text fields laid over it. */
export function profileFrom(value: Record<string, unknown>): ProfileRecord {
  const record = emptyProfile();
  for (const f of PROFILE_FIELDS) if (typeof value[f] === 'string') record[f] = value[f] as string;
  return record;
}

/** The view mode needs a name, an e-mail or a phone. */
export function hasContact(r: ProfileRecord): boolean {
  return [r.first_name, r.last_name, r.email, r.phone].some((v) => v.trim() !== '');
}

/** "(555) 123-4567" for ten digits, "+1 (555) 123-4567" for eleven starting with 1, else as typed, trimmed. */
export function phoneRule(text: string): string {
  if (!text) return '';
  const d = text.replace(/\D/g, '');
  const us = (ten: string) => `(${ten.slice(0, 3)}) ${ten.slice(3, 6)}-${ten.slice(6)}`;
  if (d.length === 10) return us(d);
  if (d.length === 11 && d[0] === '1') return `+1 ${us(d.slice(1))}`;
  return text.trim();
}

/** Each word (a run from a letter, digit or underscore up to white space) capitalised, the rest lower case. */
export function titleCase(text: string): string {
  if (!text) return '';
  return text.trim().replace(/\w\S*/g, (w) => w.charAt(0).toUpperCase() + w.slice(1).toLowerCase());
}

/** The record as the page shows it after Save: phone, names and places in their normal forms. */
export function normalised(r: ProfileRecord): ProfileRecord {
  return {
    ...r,
    phone: phoneRule(r.phone),
    street_address: titleCase(r.street_address),
    city: titleCase(r.city),
    country: titleCase(r.country),
    first_name: titleCase(r.first_name),
    last_name: titleCase(r.last_name),
    state: r.state.trim().toUpperCase(),
  };
}

/** The stored record: only the fields that are not blank, trimmed. */
export function storedProfile(r: ProfileRecord): Partial<ProfileRecord> {
  const out: Partial<ProfileRecord> = {};
  for (const f of PROFILE_FIELDS) {
    const v = r[f].trim();
    if (v) out[f] = v;
  }
  return out;
}

export function maskBirthDate(value: string): string {
  if (!value) return '';
  const parts = value.split('-');
  return parts.length === 3 ? `**/**/${parts[0]}` : '**/**/****';
}

export function maskSsn(value: string): string {
  const d = value.replace(/\D/g, '');
  return d.length <= 4 ? '****' : `***-**-${d.slice(-4)}`;
}

export function maskLicense(value: string): string {
  return value.length <= 4 ? '****' : '*'.repeat(value.length - 4) + value.slice(-4);
}

/** The city, a comma when both city and state are there, the state and the postal code. */
export function placeLine(r: ProfileRecord): string {
  const city = r.city.trim();
  const state = r.state.trim();
  const zip = r.zip_code.trim();
  const left = city && state ? `${city}, ${state}` : city || state;
  return [left, zip].filter((p) => p).join(' ');
}

/** A chosen file's name without its last extension: "a.b.pdf" gives "a.b". */
export function nameFromFile(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

/** The list with the entry of that name replaced in place, or the entry appended. */
export function withEntry(list: readonly ExtraEntry[], entry: ExtraEntry): ExtraEntry[] {
  const i = list.findIndex((e) => e.key === entry.key);
  return i < 0 ? [...list, entry] : list.map((e, j) => (j === i ? entry : e));
}

/** The extra entries of a stored value; anything but a list gives none. */
export function extraEntriesFrom(value: unknown): ExtraEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter((e): e is ExtraEntry => !!e && typeof e === 'object' && typeof (e as ExtraEntry).key === 'string');
}

/**
 * The message a failure carries: an Error's or an object's message; a plain text failure
 * (such as a locked vault's) carries none.
 */
export function carriedMessage(err: unknown): string {
  if (err && typeof err === 'object' && 'message' in err) {
    const m = (err as { message: unknown }).message;
    return typeof m === 'string' ? m : '';
  }
  return '';
}

/** Whether a failed load only means nothing is stored yet. */
export function isNothingStored(err: unknown): boolean {
  const text = typeof err === 'string' ? err : carriedMessage(err);
  return text.includes('not found') || text.includes('No value');
}
