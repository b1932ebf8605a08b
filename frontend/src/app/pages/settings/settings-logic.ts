/** Rules of the model settings: key checks, the save's arguments and the connection test's model. */
import { ConfigureArgs, LlmConfig } from '../../services/models.service';
import { PROVIDER_MODELS, TIERS3, TierDef, VISION_MODELS } from './settings.data';

export interface TierKey {
  key: string;
  hasKey: boolean;
  masked: string;
  visible: boolean;
}

export interface TierState {
  provider: string;
  model: string;
}

export type Tiers = Record<TierDef['id'], TierState>;
export type TierKeys = Record<TierDef['id'], TierKey>;

export const needsKey = (provider: string): boolean => provider !== 'ollama';

export const emptyKey = (): TierKey => ({ key: '', hasKey: false, masked: '', visible: false });

export function initialTiers(): Tiers {
  return { power: { provider: 'anthropic', model: '' }, balanced: { provider: 'anthropic', model: '' }, vision: { provider: 'anthropic', model: '' } };
}

export function initialKeys(): TierKeys {
  return { power: emptyKey(), balanced: emptyKey(), vision: emptyKey() };
}

/** The models a tier offers: the vision list for the Vision tier, else the provider's list. */
export function modelsFor(tier: TierDef['id'], provider: string) {
  return (tier === 'vision' ? VISION_MODELS : PROVIDER_MODELS)[provider] ?? [];
}

/** The first provider that needs a key and has none typed or stored on any of its tiers; none when all pass. */
export function missingKeyProvider(tiers: Tiers, keys: TierKeys): string | null {
  const checked = new Set<string>();
  for (const t of TIERS3) {
    const provider = tiers[t.id].provider;
    if (!needsKey(provider) || checked.has(provider)) continue;
    checked.add(provider);
    const ok = TIERS3.some((o) => tiers[o.id].provider === provider && (keys[o.id].key.trim() !== '' || keys[o.id].hasKey));
    if (!ok) return provider;
  }
  return null;
}

/** The typed keys by provider; a later tier overrides an earlier one of the same provider. */
export function collectKeys(tiers: Tiers, keys: TierKeys): Record<string, string> {
  const out: Record<string, string> = {};
  for (const t of TIERS3) if (keys[t.id].key !== '') out[tiers[t.id].provider] = keys[t.id].key;
  return out;
}

export function configureArgs(tiers: Tiers, keys: TierKeys, baseUrl: string): ConfigureArgs {
  const provider_keys = collectKeys(tiers, keys);
  const power = tiers.power;
  return {
    provider: power.provider,
    api_key: provider_keys[power.provider] ?? '',
    model: power.model,
    base_url: baseUrl || '',
    tiers: {
      power: { ...tiers.power },
      balanced: { ...tiers.balanced },
      vision: { ...tiers.vision },
    },
    provider_keys,
  };
}

/** The model a connection test uses: the chosen one, else the tier list's first, else none. */
export function testModel(tier: TierDef['id'], state: TierState): string {
  return state.model || modelsFor(tier, state.provider)[0]?.id || '';
}

/** The loaded configuration as tiers and key states. */
export function fromConfig(config: LlmConfig, previous: Tiers): { tiers: Tiers; keys: TierKeys; baseUrl: string } {
  const tiers = { ...previous };
  if (config.tiers && typeof config.tiers === 'object') {
    for (const t of TIERS3) {
      const entry = config.tiers[t.id] ?? {};
      tiers[t.id] = { provider: entry?.provider || 'anthropic', model: entry?.model || '' };
    }
  }
  const keys = initialKeys();
  for (const t of TIERS3) {
    const status = config.provider_keys_status?.[tiers[t.id].provider];
    keys[t.id] = { key: '', hasKey: status?.has_key === true, masked: status?.masked ?? '', visible: false };
  }
  return { tiers, keys, baseUrl: typeof config.base_url === 'string' ? config.base_url : '' };
}
