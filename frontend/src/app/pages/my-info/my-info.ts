import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, computed, inject, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { LucideAngularModule } from 'lucide-angular';
import { EXTRA_PATH, IdentityService, PROFILE_PATH } from '../../services/identity.service';
import { Banner } from '../../shared/banner';
import { Dialog } from '../../shared/dialog';
import { ICONS } from '../../shared/icons';
import { TimedText } from '../../shared/timed-text';
import { SettingsNav } from '../settings/settings-nav';
import {
  ExtraEntry,
  FILE_KEY_PREFIX,
  ProfileField,
  ProfileRecord,
  VIEW_MODE_KEY,
  carriedMessage,
  emptyProfile,
  extraEntriesFrom,
  hasContact,
  isNothingStored,
  maskBirthDate,
  maskLicense,
  maskSsn,
  nameFromFile,
  normalised,
  phoneRule,
  placeLine,
  profileFrom,
  storedProfile,
  withEntry,
} from './my-info-logic';
import { EDIT_FIELDS, TEXTS } from './my-info.data';

const SAVED_SHOWN_MS = 4_000;
const PASSPHRASE_ERROR_MS = 3_000;
const EXTRA_ERROR_MS = 4_000;

@Component({
  selector: 'app-my-info',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [FormsModule, LucideAngularModule, Banner, Dialog, SettingsNav],
  templateUrl: './my-info.html',
})
export class MyInfoPage implements OnInit {
  private readonly identity = inject(IdentityService);
  private closed = false;

  readonly icons = ICONS;
  readonly fields = EDIT_FIELDS;
  readonly record = signal<ProfileRecord>(emptyProfile());
  readonly loading = signal(false);
  readonly saving = signal(false);
  readonly success = new TimedText();
  readonly error = new TimedText();
  readonly viewMode = signal(sessionStorage.getItem(VIEW_MODE_KEY) === 'true');
  readonly showSsn = signal(false);
  readonly showDriversLicense = signal(false);

  readonly appHasPassphrase = signal(false);
  readonly sensitiveLocked = signal(true);
  readonly sensitivePassphrase = signal('');
  readonly sensitivePassphraseVisible = signal(false);
  readonly sensitiveUnlocking = signal(false);
  readonly sensitiveError = new TimedText();

  readonly extraEntries = signal<ExtraEntry[]>([]);
  readonly showAddModal = signal(false);
  readonly modalKey = signal('');
  readonly modalValue = signal('');
  readonly modalMode = signal<'text' | 'file'>('text');
  readonly modalFileName = signal('');
  readonly modalFileData = signal('');
  readonly savingExtra = signal(false);
  readonly modalError = new TimedText();

  readonly showLock = computed(() => this.appHasPassphrase() && this.sensitiveLocked());
  readonly canSaveExtra = computed(
    () => this.modalKey().trim() !== '' && !(this.modalMode() === 'file' && !this.modalFileData()) && !this.savingExtra(),
  );
  readonly place = computed(() => placeLine(this.record()));
  readonly phoneShown = computed(() => phoneRule(this.record().phone));
  readonly maskBirthDate = maskBirthDate;
  readonly maskSsn = maskSsn;
  readonly maskLicense = maskLicense;

  constructor() {
    inject(DestroyRef).onDestroy(() => (this.closed = true));
  }

  ngOnInit(): void {
    void this.loadProfile();
    void this.checkPassphraseSet();
    void this.loadExtras();
  }

  setField(key: ProfileField, value: string): void {
    this.record.update((r) => ({ ...r, [key]: value }));
  }

  edit(): void {
    this.setViewMode(false);
  }

  async unlock(): Promise<void> {
    const typed = this.sensitivePassphrase();
    if (!typed.trim() || this.sensitiveUnlocking()) return;
    this.sensitiveUnlocking.set(true);
    try {
      const check = await this.identity.checkPassphrase(typed);
      if (this.closed) return;
      if (check === 'match') {
        this.openSensitive();
        this.sensitivePassphrase.set('');
      } else if (check === 'none') {
        // The vault now says no passphrase is set: there is nothing to guard with.
        this.appHasPassphrase.set(false);
        this.openSensitive();
        this.sensitivePassphrase.set('');
      } else {
        this.sensitiveError.show(TEXTS.wrongPassphrase, PASSPHRASE_ERROR_MS);
      }
    } catch {
      this.sensitiveError.show(TEXTS.unverified, PASSPHRASE_ERROR_MS);
    } finally {
      this.sensitiveUnlocking.set(false);
    }
  }

  async save(): Promise<void> {
    if (this.saving()) return;
    this.success.clear();
    this.error.clear();
    const shown = normalised(this.record());
    this.record.set(shown);
    this.saving.set(true);
    try {
      await this.identity.write(PROFILE_PATH, storedProfile(shown));
      if (this.closed) return;
      this.success.show(TEXTS.saved, SAVED_SHOWN_MS);
      this.setViewMode(true);
    } catch (err) {
      this.error.show(carriedMessage(err) || TEXTS.saveFailed);
    } finally {
      this.saving.set(false);
    }
  }

  openAdd(): void {
    this.modalKey.set('');
    this.modalValue.set('');
    this.modalFileName.set('');
    this.modalFileData.set('');
    this.modalMode.set('text');
    this.modalError.clear();
    this.showAddModal.set(true);
  }

  closeAdd(): void {
    this.showAddModal.set(false);
  }

  chooseMode(mode: 'text' | 'file'): void {
    this.modalMode.set(mode);
    if (mode === 'text') {
      this.modalFileName.set('');
      this.modalFileData.set('');
    }
  }

  onFile(e: Event): void {
    const input = e.target as HTMLInputElement;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    this.modalFileName.set(file.name);
    this.modalFileData.set('');
    if (!this.modalKey().trim()) this.modalKey.set(nameFromFile(file.name));
    const reader = new FileReader();
    reader.onload = () => {
      if (this.modalFileName() === file.name) this.modalFileData.set(String(reader.result ?? ''));
    };
    reader.readAsDataURL(file);
  }

  async saveExtra(): Promise<void> {
    if (!this.canSaveExtra()) return;
    const key = this.modalKey().trim();
    const isFile = this.modalMode() === 'file';
    this.savingExtra.set(true);
    try {
      if (isFile) localStorage.setItem(FILE_KEY_PREFIX + key, this.modalFileData());
      const entry: ExtraEntry = isFile ? { key, value: '', is_file: true, file_name: this.modalFileName() } : { key, value: this.modalValue().trim() };
      const list = withEntry(this.extraEntries(), entry);
      await this.identity.write(EXTRA_PATH, list);
      if (this.closed) return;
      this.extraEntries.set(list);
      this.showAddModal.set(false);
    } catch (err) {
      this.modalError.show(carriedMessage(err) || TEXTS.extraFailed, EXTRA_ERROR_MS);
    } finally {
      this.savingExtra.set(false);
    }
  }

  async deleteExtra(entry: ExtraEntry): Promise<void> {
    if (entry.is_file) localStorage.removeItem(FILE_KEY_PREFIX + entry.key);
    const list = this.extraEntries().filter((e) => e.key !== entry.key);
    this.extraEntries.set(list);
    await this.identity.write(EXTRA_PATH, list).catch(() => undefined);
  }

  private async loadProfile(): Promise<void> {
    this.loading.set(true);
    try {
      const value = await this.identity.read(PROFILE_PATH);
      if (this.closed) return;
      if (value && typeof value === 'object' && !Array.isArray(value)) {
        const record = profileFrom(value as Record<string, unknown>);
        this.record.set(record);
        this.setViewMode(hasContact(record));
        this.error.clear();
      }
    } catch (err) {
      if (!isNothingStored(err)) this.error.show(carriedMessage(err) || TEXTS.loadFailed);
    } finally {
      this.loading.set(false);
    }
  }

  /** The guard opens only when the vault answers that no passphrase is set; a failed read keeps it. */
  private async checkPassphraseSet(): Promise<void> {
    try {
      const set = await this.identity.passphraseIsSet();
      this.appHasPassphrase.set(set);
      if (!set) this.openSensitive();
    } catch {
      this.appHasPassphrase.set(true);
    }
  }

  private async loadExtras(): Promise<void> {
    try {
      this.extraEntries.set(extraEntriesFrom(await this.identity.read(EXTRA_PATH)));
    } catch {
      // no extra entries then
    }
  }

  private openSensitive(): void {
    this.sensitiveLocked.set(false);
    this.sensitiveError.clear();
  }

  private setViewMode(on: boolean): void {
    this.viewMode.set(on);
    sessionStorage.setItem(VIEW_MODE_KEY, String(on));
  }
}
