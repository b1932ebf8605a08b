import { DEFAULT_MODELS } from './onboarding.data';

/** The arguments of `configure_llm` for one provider and key, all three tiers on its default models. */
export function wizardConfigureArgs(provider: string, key: string) {
  const row = DEFAULT_MODELS[provider] ?? DEFAULT_MODELS['anthropic'];
  const trimmed = key.trim();
  return {
    provider,
    api_key: trimmed,
    model: row.power,
    base_url: '',
    tiers: {
      power: { provider, model: row.power },
      balanced: { provider, model: row.balanced },
      vision: { provider, model: row.vision },
    },
    provider_keys: trimmed ? { [provider]: trimmed } : {},
  };
}
