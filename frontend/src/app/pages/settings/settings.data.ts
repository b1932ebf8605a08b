/** Fixed tables of the settings page. */

export interface NavItem {
  id: string;
  label: string;
  icon: string;
  path: string;
}

export const NAV_GROUPS: readonly { label: string; items: readonly NavItem[] }[] = [
  { label: '', items: [{ id: 'appearance', label: 'Appearance', icon: 'palette', path: '/kelo-settings/appearance' }] },
  { label: 'AI', items: [{ id: 'llm', label: 'AI Models', icon: 'cpu', path: '/kelo-settings' }] },
  {
    label: 'Personal',
    items: [
      { id: 'account', label: 'Account', icon: 'user', path: '/kelo-settings/account' },
      { id: 'my-info', label: 'Identity & Data', icon: 'user', path: '/kelo-settings/my-info' },
      { id: 'profile', label: 'Profile', icon: 'circle-user', path: '/kelo-settings/profile' },
    ],
  },
  {
    label: 'Security',
    items: [
      { id: 'security', label: 'Passphrase', icon: 'lock', path: '/kelo-settings/security' },
      { id: 'relay', label: 'Remote Access', icon: 'globe', path: '/kelo-settings/relay' },
      { id: 'firewall', label: 'Firewall', icon: 'shield', path: '/kelo-settings/firewall' },
    ],
  },
  { label: 'Help', items: [{ id: 'help', label: 'Help & Setup', icon: 'help-circle', path: '/kelo-settings/help' }] },
];

export const SECTION_TITLES: Record<string, string> = {
  llm: 'AI Models',
  relay: 'Remote Access',
  firewall: 'Network Firewall',
  appearance: 'Appearance',
  profile: 'Profile',
  security: 'Security',
  help: 'Help & Setup',
};

export const LLM_PROVIDERS: readonly { id: string; label: string }[] = [
  { id: 'anthropic', label: 'Anthropic' },
  { id: 'openai', label: 'OpenAI' },
  { id: 'openrouter', label: 'OpenRouter' },
  { id: 'ollama', label: 'Ollama' },
];

export interface TierDef {
  id: 'power' | 'balanced' | 'vision';
  label: string;
  description: string;
}

export const TIERS3: readonly TierDef[] = [
  { id: 'power', label: 'Power', description: 'Planning, complex reasoning, multi-step tasks' },
  { id: 'balanced', label: 'Balanced', description: 'Standard tasks, simple tool calls, quick lookups' },
  { id: 'vision', label: 'Vision', description: 'Screen automation (WhatsApp, browsers, desktop apps)' },
];

export interface ModelOption {
  id: string;
  name: string;
}

export const PROVIDER_MODELS: Record<string, readonly ModelOption[]> = {
  anthropic: [
    { id: 'claude-sonnet-4-20250514', name: 'Claude Sonnet 4' },
    { id: 'claude-haiku-4-5-20251001', name: 'Claude Haiku 4.5' },
    { id: 'claude-opus-4-20250514', name: 'Claude Opus 4' },
  ],
  openai: [
    { id: 'gpt-4o', name: 'GPT-4o' },
    { id: 'gpt-4o-mini', name: 'GPT-4o Mini' },
  ],
  ollama: [
    { id: 'llava:13b', name: 'LLaVA 13B' },
    { id: 'llava:7b', name: 'LLaVA 7B' },
    { id: 'llama3.2-vision:11b', name: 'Llama 3.2 Vision 11B' },
    { id: 'moondream:1.8b', name: 'Moondream 1.8B' },
  ],
  openrouter: [
    { id: 'google/gemini-2.0-flash-exp:free', name: 'Gemini 2.0 Flash (Free)' },
    { id: 'google/gemini-pro-vision:free', name: 'Gemini Pro Vision (Free)' },
    { id: 'meta-llama/llama-3.2-11b-vision-instruct:free', name: 'Llama 3.2 Vision 11B (Free)' },
    { id: 'qwen/qwen2-vl-7b-instruct:free', name: 'Qwen2-VL 7B (Free)' },
  ],
};

export const VISION_MODELS: Record<string, readonly ModelOption[]> = {
  anthropic: [
    { id: 'claude-haiku-4-5-20251001', name: 'Claude Haiku 4.5' },
    { id: 'claude-sonnet-4-20250514', name: 'Claude Sonnet 4' },
    { id: 'claude-opus-4-20250514', name: 'Claude Opus 4' },
  ],
  openai: [
    { id: 'gpt-4o-mini', name: 'GPT-4o Mini' },
    { id: 'gpt-4o', name: 'GPT-4o' },
  ],
  ollama: [
    { id: 'moondream:1.8b', name: 'Moondream 1.8B' },
    { id: 'llava:7b', name: 'LLaVA 7B' },
    { id: 'llama3.2-vision:11b', name: 'Llama 3.2 Vision 11B' },
  ],
  openrouter: [{ id: 'google/gemini-2.0-flash-exp:free', name: 'Gemini 2.0 Flash (Free)' }],
};

export interface HardwareTier {
  id: string;
  label: string;
  agent: string;
  advisor: string;
  size: string;
}

export const HARDWARE_TIERS: readonly HardwareTier[] = [
  { id: 'lite', label: 'Lite (8 GB RAM)', agent: 'moondream:1.8b', advisor: 'moondream:1.8b', size: '1.8' },
  { id: 'standard', label: 'Standard (16 GB RAM)', agent: 'llava:7b', advisor: 'moondream:1.8b', size: '5.5' },
  { id: 'performance', label: 'Performance (32 GB+ RAM)', agent: 'llama3.2-vision:11b', advisor: 'llava:7b', size: '9' },
];
