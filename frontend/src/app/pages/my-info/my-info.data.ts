import { ProfileField } from './my-info-logic';

export interface EditField {
  key: ProfileField;
  label: string;
  placeholder: string;
  type: 'text' | 'email' | 'tel';
  autocomplete: string;
  wide?: boolean;
}

/** The plain fields of the edit card, in order. */
export const EDIT_FIELDS: readonly EditField[] = [
  { key: 'first_name', label: 'First Name', placeholder: 'John', type: 'text', autocomplete: 'given-name' },
  { key: 'last_name', label: 'Last Name', placeholder: 'Doe', type: 'text', autocomplete: 'family-name' },
  { key: 'email', label: 'Email', placeholder: 'john.doe@example.com', type: 'email', autocomplete: 'email' },
  { key: 'phone', label: 'Phone', placeholder: '+1 (555) 123-4567', type: 'tel', autocomplete: 'tel' },
  { key: 'street_address', label: 'Street Address', placeholder: '123 Main St, Apt 4B', type: 'text', autocomplete: 'address-line1', wide: true },
  { key: 'city', label: 'City', placeholder: 'New York', type: 'text', autocomplete: 'address-level2' },
  { key: 'state', label: 'State / Province', placeholder: 'NY', type: 'text', autocomplete: 'address-level1' },
  { key: 'zip_code', label: 'ZIP / Postal Code', placeholder: '10001', type: 'text', autocomplete: 'postal-code' },
  { key: 'country', label: 'Country', placeholder: 'United States', type: 'text', autocomplete: 'country-name' },
];

export const TEXTS = {
  loadFailed: 'Failed to load profile',
  saveFailed: 'Failed to save profile',
  saved: 'Profile saved and encrypted in vault.',
  extraFailed: 'Failed to save',
  wrongPassphrase: 'Incorrect passphrase.',
  unverified: 'Could not verify passphrase.',
} as const;
