import { DestroyRef, Injectable, computed, effect, inject, signal, untracked } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { BridgeService } from '../../core/bridge.service';
import { Router } from '@angular/router';
import { ChatStateService } from '../../core/chat-state.service';
import { CloudAccountService } from '../../core/cloud-account.service';
import { ThemeService } from '../../core/theme.service';
import { ONBOARDING_KEY } from '../../layout/layout';
import { FirewallMode, FirewallService, FirewallSettings } from '../../services/firewall.service';
import { LlmConfig, ModelsService } from '../../services/models.service';
import { RelayService } from '../../services/relay.service';
import { SecurityService, VaultState } from '../../services/security.service';
import { errorText } from '../../shared/format';
import { loadPhoto, photoLetter, storePhoto } from '../../shared/profile-photo';
import { TimedText } from '../../shared/timed-text';
import { HARDWARE_TIERS, TierDef } from './settings.data';
import {
  TierKey,
  TierKeys,
  Tiers,
  configureArgs,
  fromConfig,
  initialKeys,
  initialTiers,
  missingKeyProvider,
  testModel,
} from './settings-logic';

/** What a locked vault's owner who never chose a passphrase can do. */
export const VAULT_RESET_NOTE =
  'Never set a vault passphrase yourself? Then Kelo opened the vault with one it saved on this computer, that one no longer opens it, and no passphrase you type will. What is left is to reset the vault to a new, empty one.';
/** The confirmation's words: what a reset deletes. */
export const VAULT_RESET_CONFIRM_TEXT =
  'Resetting deletes everything kept in the vault, for good: saved API keys, connections, your profile and the security passphrase. It cannot be undone. Kelo then opens the new, empty vault with a passphrase it saves on this computer.';
export const VAULT_RESET_TEXT = 'The vault was reset: it is empty and unlocked. Add your keys and connections again.';

export type TestState = 'idle' | 'testing' | 'ok' | 'fail';
type TierId = TierDef['id'];

export interface LogEntry {
  time: number;
  domain: string;
  allowed: boolean;
  reason: string;
  /** The task the request was made for, when one was running. */
  task_id?: string;
}

/** The state of one opening of the settings page, shared by its sections. */
@Injectable()
export class SettingsStore {
  private readonly models = inject(ModelsService);
  private readonly firewall = inject(FirewallService);
  private readonly security = inject(SecurityService);
  private readonly relay = inject(RelayService);
  private readonly chat = inject(ChatStateService);
  private readonly theme = inject(ThemeService);
  private readonly router = inject(Router);
  private readonly bridge = inject(BridgeService);
  private readonly destroyRef = inject(DestroyRef);
  private readonly cloud = inject(CloudAccountService);
  /** The account may be read after the page opened: its name and email fill the empty profile then. */
  private readonly accountPrefill = effect(() => {
    this.cloud.account();
    untracked(() => this.prefillProfile());
  });

  // AI models
  readonly tiers = signal<Tiers>(initialTiers());
  readonly keys = signal<TierKeys>(initialKeys());
  readonly testState = signal<Record<TierId, TestState>>({ power: 'idle', balanced: 'idle', vision: 'idle' });
  readonly testMsg = signal<Record<TierId, string>>({ power: '', balanced: '', vision: '' });
  readonly llmSaving = signal(false);
  readonly llmSuccess = new TimedText();
  readonly llmError = new TimedText();
  llmBaseUrl = '';
  /** The stored-key status by provider, as last loaded: a tier switched to a provider takes its status. */
  private keyStatus: LlmConfig['provider_keys_status'] = {};
  readonly selectedTier = signal('standard');
  readonly recommendedTier = signal('standard');
  readonly detectedRamGb = signal(0);
  readonly detectedCores = signal(0);
  /** The recommended tier's models as the back end names them; none until it answered. */
  readonly recommendedModels = signal<{ agent: string; advisor: string } | null>(null);
  readonly modelApplying = signal(false);
  readonly modelSuccess = new TimedText();
  readonly modelError = new TimedText();

  // The vault's own passphrase
  readonly vaultState = signal<VaultState>('unknown');
  readonly vaultPassphrase = signal('');
  readonly vaultBusy = signal(false);
  readonly vaultSuccess = new TimedText();
  readonly vaultError = new TimedText();
  /** A locked vault may be reset here (never one whose file start-up found damaged). */
  readonly vaultResettable = signal(false);
  /** The reset's confirmation, which says what is lost, is showing. */
  readonly vaultConfirmingReset = signal(false);

  // The security passphrase kept inside the vault
  readonly hasPassphrase = signal(false);
  /** The vault is locked, so whether a security passphrase is stored is not known. */
  readonly passphraseLocked = signal(false);
  readonly editingPassphrase = signal(false);
  readonly passphrase = signal('');
  readonly passphraseVisible = signal(false);
  readonly securitySaving = signal(false);
  readonly securitySuccess = new TimedText();
  readonly securityError = new TimedText();

  // Firewall
  readonly fwEnabled = signal(true);
  readonly fwMode = signal<FirewallMode>('allowlist');
  readonly fwAllowlist = signal<string[]>([]);
  readonly fwBlocklist = signal<string[]>([]);
  readonly fwAlwaysAllow = signal<string[]>([]);
  readonly fwLog = signal<LogEntry[]>([]);
  readonly fwNewDomain = signal('');
  readonly fwTestDomain = signal('');
  readonly fwTestResult = signal<{ allowed: boolean; reason: string } | null>(null);
  /** The rules on the page as the back end last stored them (loaded, saved or reset). */
  private readonly fwSavedRules = signal('');
  private readonly fwRules = computed(() =>
    JSON.stringify([this.fwEnabled(), this.fwMode(), this.fwAllowlist(), this.fwBlocklist()]),
  );
  /** The rules on the page differ from the stored ones, which the test checks. */
  readonly fwUnsaved = computed(() => this.fwRules() !== this.fwSavedRules());
  /** The user changed loaded rules and has not saved them: leaving the page would drop them. */
  readonly fwEditsUnsaved = computed(() => this.fwSavedRules() !== '' && this.fwUnsaved());
  /** The shown test result was given while the page's rules were not saved. */
  readonly fwTestedUnsaved = signal(false);
  readonly fwSaving = signal(false);
  readonly fwSuccess = new TimedText();
  readonly fwError = new TimedText();

  // Remote access, appearance, profile, help
  readonly mobileEnabled = signal(false);
  readonly mobileLoading = signal(false);
  readonly mobileSuccess = new TimedText();
  readonly mobileError = new TimedText();
  readonly themeMode = signal('dark');
  readonly userName = signal('');
  readonly userEmail = signal('');
  readonly profileImage = signal('');
  readonly generalSaved = new TimedText();
  readonly logDir = signal('');

  /** The loads at opening, in order; each fails on its own without a message unless stated. */
  async open(): Promise<void> {
    this.userName.set(localStorage.getItem('kelo_user_name') ?? '');
    this.userEmail.set(localStorage.getItem('kelo_user_email') ?? '');
    this.prefillProfile();
    this.profileImage.set(loadPhoto());
    const stored = localStorage.getItem('kelo_theme_mode');
    const applied = localStorage.getItem('theme');
    this.themeMode.set(stored || (applied === 'dark' || applied === null ? 'dark' : 'light'));

    try {
      const hw = await this.models.hardware();
      this.detectedRamGb.set(Number(hw.ram_gb) || 0);
      this.detectedCores.set(Number(hw.cpu_cores) || 0);
      const agent = hw.models?.agent_model;
      const advisor = hw.models?.advisor_model;
      if (typeof agent === 'string' && agent && typeof advisor === 'string' && advisor) {
        this.recommendedModels.set({ agent, advisor });
      }
      if (hw.recommended_tier) {
        this.recommendedTier.set(hw.recommended_tier);
        this.selectedTier.set(hw.recommended_tier);
      }
    } catch {
      // no hardware query in this build: the card keeps its defaults
    }
    this.relay.logDir().then(
      (d) => this.logDir.set(typeof d === 'string' ? d : ''),
      () => undefined,
    );
    void this.loadModels();
    this.relay.mobileAccessEnabled().then(
      (on) => this.mobileEnabled.set(on),
      () => undefined,
    );
    void this.loadFirewall();
    void this.loadPassphraseState();
    void this.security.vaultState().then((v) => this.vaultState.set(v));
    void this.security.vaultResettable().then((r) => this.vaultResettable.set(r));
    // An unlock elsewhere (the vault notice, a task's prompt) shows here at once.
    this.bridge
      .onPayload<{ unlocked?: unknown }>('vault_status')
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((p) => {
        this.vaultState.set(p.unlocked === true ? 'unlocked' : 'locked');
        void this.loadPassphraseState();
      });
  }

  async loadPassphraseState(): Promise<void> {
    const state = await this.security.passphraseState();
    this.passphraseLocked.set(state === 'locked');
    this.hasPassphrase.set(state === 'set');
  }

  // ---- AI models

  async loadModels(): Promise<void> {
    try {
      const config = await this.models.getConfig();
      const { tiers, keys, baseUrl } = fromConfig(config ?? {}, this.tiers());
      this.tiers.set(tiers);
      this.keys.set(keys);
      this.llmBaseUrl = baseUrl;
      this.keyStatus = config?.provider_keys_status ?? {};
    } catch {
      console.warn('[App] model settings could not be loaded');
    }
  }

  setProvider(tier: TierId, provider: string): void {
    this.tiers.set({ ...this.tiers(), [tier]: { provider, model: '' } });
    const status = this.keyStatus?.[provider];
    this.updateKey(tier, { key: '', hasKey: status?.has_key === true, masked: status?.masked ?? '', visible: false });
  }

  setModel(tier: TierId, model: string): void {
    this.tiers.set({ ...this.tiers(), [tier]: { ...this.tiers()[tier], model } });
  }

  updateKey(tier: TierId, change: Partial<TierKey>): void {
    this.keys.set({ ...this.keys(), [tier]: { ...this.keys()[tier], ...change } });
  }

  async saveModels(): Promise<void> {
    this.llmSuccess.clear();
    this.llmError.clear();
    const missing = missingKeyProvider(this.tiers(), this.keys());
    if (missing) {
      this.llmError.show(`API key required for ${missing}. Enter it in any ${missing} tier.`);
      return;
    }
    this.llmSaving.set(true);
    try {
      const answer = await this.models.configure(configureArgs(this.tiers(), this.keys(), this.llmBaseUrl));
      if (answer?.status === 'configured') {
        this.llmSuccess.show('Models configured successfully!', 5_000);
        const keys = { ...this.keys() };
        for (const id of Object.keys(keys) as TierId[]) keys[id] = { ...keys[id], key: '' };
        this.keys.set(keys);
        void this.loadModels();
        void this.chat.checkLlmConfig();
      }
    } catch (err) {
      this.llmError.show(errorText(err, 'Failed to save LLM config.'), 8_000);
    } finally {
      this.llmSaving.set(false);
    }
  }

  async removeTier(tier: TierDef): Promise<void> {
    this.llmSuccess.clear();
    this.llmError.clear();
    try {
      const answer = await this.models.clearTier(tier.id);
      if (answer?.status === 'cleared') {
        this.llmSuccess.show(`${tier.label} tier cleared.`, 3_000);
        void this.loadModels();
      }
    } catch (err) {
      this.llmError.show(`Failed to clear ${tier.label} tier: ${errorText(err, String(err))}`);
    }
  }

  async testTier(tier: TierId): Promise<void> {
    const state = this.tiers()[tier];
    this.testState.set({ ...this.testState(), [tier]: 'testing' });
    this.testMsg.set({ ...this.testMsg(), [tier]: '' });
    let result: TestState;
    let msg: string;
    try {
      const answer = await this.models.test({
        provider: state.provider,
        model: testModel(tier, state),
        api_key: this.keys()[tier].key,
        base_url: this.llmBaseUrl || null,
      });
      if (answer?.success === false || answer?.error) {
        result = 'fail';
        msg = answer?.error || 'Connection failed';
      } else {
        result = 'ok';
        msg = answer?.model || 'Connected';
      }
    } catch (err) {
      result = 'fail';
      msg = errorText(err, 'Connection failed');
    }
    this.testState.set({ ...this.testState(), [tier]: result });
    this.testMsg.set({ ...this.testMsg(), [tier]: msg });
    setTimeout(() => {
      this.testState.set({ ...this.testState(), [tier]: 'idle' });
      this.testMsg.set({ ...this.testMsg(), [tier]: '' });
    }, 6_000);
  }

  currentHardwareTier() {
    return HARDWARE_TIERS.find((t) => t.id === this.selectedTier()) ?? HARDWARE_TIERS[1];
  }

  async applyHardwareTier(): Promise<void> {
    this.modelApplying.set(true);
    this.modelSuccess.clear();
    this.modelError.clear();
    const t = this.currentHardwareTier();
    const answer = (await this.models.applyTier({ tier: this.selectedTier(), agent_model: t.agent, advisor_model: t.advisor })) as {
      error?: string;
    } | null;
    if (answer && typeof answer === 'object' && answer.error) this.modelError.show(answer.error);
    else this.modelSuccess.show('Model tier applied successfully.', 5_000);
    this.modelApplying.set(false);
  }

  // ---- passphrase

  async savePassphrase(): Promise<void> {
    const value = this.passphrase().trim();
    if (value.length < 4) {
      this.securityError.show('Passphrase must be at least 4 characters.');
      return;
    }
    this.securitySaving.set(true);
    this.securitySuccess.clear();
    this.securityError.clear();
    try {
      await this.security.setPassphrase(value);
      this.hasPassphrase.set(true);
      this.passphrase.set('');
      this.editingPassphrase.set(false);
      this.securitySuccess.show('Passphrase saved.', 4_000);
    } catch (err) {
      this.securityError.show(errorText(err, 'Failed to save passphrase.'));
    } finally {
      this.securitySaving.set(false);
    }
  }

  // ---- the vault's passphrase

  async unlockVault(): Promise<void> {
    const value = this.vaultPassphrase();
    if (!value) {
      this.vaultError.show('Enter your vault passphrase.');
      return;
    }
    this.vaultBusy.set(true);
    this.vaultSuccess.clear();
    this.vaultError.clear();
    try {
      await this.security.unlockVault(value);
      this.vaultPassphrase.set('');
      this.vaultState.set('unlocked');
      this.vaultSuccess.show('Vault unlocked.', 4_000);
      await this.loadPassphraseState();
    } catch (err) {
      this.vaultError.show(errorText(err, 'Unlock failed.'));
    } finally {
      this.vaultBusy.set(false);
    }
  }

  /** Only from the confirmation: the vault's keys, connections and profile are deleted for good. */
  async resetVault(): Promise<void> {
    this.vaultConfirmingReset.set(false);
    if (this.vaultBusy()) return;
    this.vaultBusy.set(true);
    this.vaultSuccess.clear();
    this.vaultError.clear();
    try {
      await this.security.resetVault();
      this.vaultPassphrase.set('');
      this.vaultState.set('unlocked');
      this.vaultSuccess.show(VAULT_RESET_TEXT, 8_000);
      await this.loadPassphraseState();
    } catch (err) {
      this.vaultError.show(errorText(err, 'The vault was not reset.'));
    } finally {
      this.vaultBusy.set(false);
    }
  }

  async setVaultPassphrase(): Promise<void> {
    const value = this.vaultPassphrase();
    if (value.trim().length < 4) {
      this.vaultError.show('Passphrase must be at least 4 characters.');
      return;
    }
    this.vaultBusy.set(true);
    this.vaultSuccess.clear();
    this.vaultError.clear();
    try {
      await this.security.setVaultPassphrase(value);
      this.vaultPassphrase.set('');
      this.vaultSuccess.show('Vault passphrase changed. Kelo unlocks the vault with it from now on.', 6_000);
    } catch (err) {
      this.vaultError.show(errorText(err, 'Failed to change the vault passphrase.'));
    } finally {
      this.vaultBusy.set(false);
    }
  }

  // ---- firewall

  private takeFirewall(s: FirewallSettings): void {
    this.fwEnabled.set(s.enabled);
    this.fwMode.set(s.mode);
    this.fwAllowlist.set(s.allowlist);
    this.fwBlocklist.set(s.blocklist);
    this.fwAlwaysAllow.set(s.always_allow);
    this.fwSavedRules.set(this.fwRules());
  }

  async loadFirewall(): Promise<void> {
    try {
      this.takeFirewall(await this.firewall.load());
    } catch {
      this.fwError.show('Failed to load firewall config.', 5_000);
    }
  }

  activeList(): string[] {
    return this.fwMode() === 'allowlist' ? this.fwAllowlist() : this.fwBlocklist();
  }

  private setActiveList(list: string[]): void {
    (this.fwMode() === 'allowlist' ? this.fwAllowlist : this.fwBlocklist).set(list);
  }

  addDomain(): void {
    const d = this.fwNewDomain().trim().toLowerCase();
    if (!d) return;
    if (!this.activeList().includes(d)) this.setActiveList([...this.activeList(), d]);
    this.fwNewDomain.set('');
  }

  removeDomain(d: string): void {
    this.setActiveList(this.activeList().filter((x) => x !== d));
  }

  async testDomain(): Promise<void> {
    const d = this.fwTestDomain().trim().toLowerCase();
    if (!d) return;
    this.fwTestResult.set(null);
    const unsaved = this.fwUnsaved();
    try {
      this.fwTestResult.set(await this.firewall.check(d));
      this.fwTestedUnsaved.set(unsaved);
    } catch {
      this.fwError.show('Failed to test domain.', 5_000);
    }
  }

  async saveFirewall(): Promise<void> {
    this.fwSaving.set(true);
    try {
      const sent = this.fwRules();
      await this.firewall.save({ enabled: this.fwEnabled(), mode: this.fwMode(), allowlist: this.fwAllowlist(), blocklist: this.fwBlocklist() });
      this.fwSavedRules.set(sent);
      this.fwSuccess.show('Firewall settings saved.', 5_000);
    } catch {
      this.fwError.show('Failed to save firewall config.', 5_000);
    } finally {
      this.fwSaving.set(false);
    }
  }

  async resetFirewall(): Promise<void> {
    try {
      this.takeFirewall(await this.firewall.reset());
      this.fwSuccess.show('Firewall reset to defaults.', 5_000);
    } catch {
      this.fwError.show('Failed to reset firewall.', 5_000);
    }
  }

  async refreshLog(): Promise<void> {
    try {
      this.fwLog.set(await this.firewall.log());
    } catch {
      // a failed refresh keeps the list shown
    }
  }

  async clearLog(): Promise<void> {
    try {
      await this.firewall.clearLog();
      this.fwLog.set([]);
    } catch {
      // a failed clear keeps the list shown
    }
  }

  // ---- remote access, appearance, profile, help

  async toggleMobile(): Promise<void> {
    this.mobileSuccess.clear();
    this.mobileError.clear();
    this.mobileLoading.set(true);
    const enabled = !this.mobileEnabled();
    try {
      await this.relay.setMobileAccess(enabled);
      this.mobileEnabled.set(enabled);
      this.mobileSuccess.show(enabled ? 'Remote access enabled.' : 'Remote access disabled.', 4_000);
    } catch (err) {
      this.mobileError.show(typeof err === 'string' && err ? err : 'Failed to toggle mobile access.', 8_000);
    } finally {
      this.mobileLoading.set(false);
    }
  }

  chooseTheme(mode: 'light' | 'dark' | 'system'): void {
    this.themeMode.set(mode);
    localStorage.setItem('kelo_theme_mode', mode);
    const theme = mode === 'system' ? (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light') : mode;
    this.theme.setTheme(theme);
  }

  /** A profile field the user never stored shows the signed-in account's value until they change it. */
  private prefillProfile(): void {
    const account = this.cloud.account();
    const name = account?.['display_name'];
    const email = account?.email;
    if (!localStorage.getItem('kelo_user_name') && !this.userName() && typeof name === 'string') this.userName.set(name.trim());
    if (!localStorage.getItem('kelo_user_email') && !this.userEmail() && typeof email === 'string') this.userEmail.set(email.trim());
  }

  saveGeneral(text: string): void {
    localStorage.setItem('kelo_user_name', this.userName().trim());
    localStorage.setItem('kelo_user_email', this.userEmail().trim());
    this.userName.set(this.userName().trim());
    this.userEmail.set(this.userEmail().trim());
    this.generalSaved.show(text, 3_000);
  }

  setPhoto(dataUrl: string): void {
    this.profileImage.set(dataUrl);
    storePhoto(dataUrl);
  }

  photoLetter(): string {
    return photoLetter(this.userName(), this.userEmail());
  }

  openLogs(): void {
    const dir = this.logDir();
    if (dir) this.relay.openLogFolder(dir).catch(() => undefined);
  }

  rerunSetup(): void {
    localStorage.removeItem(ONBOARDING_KEY);
    void this.router.navigateByUrl('/setup');
  }
}
