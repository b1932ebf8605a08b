/** Fixed tables of the setup wizard. */

export const ONBOARDING_PROVIDERS: readonly { id: string; label: string }[] = [
  { id: 'anthropic', label: 'Anthropic' },
  { id: 'openai', label: 'OpenAI' },
  { id: 'openrouter', label: 'OpenRouter' },
  { id: 'ollama', label: 'Ollama (local)' },
];

export interface DefaultModels {
  power: string;
  balanced: string;
  vision: string;
}

export const DEFAULT_MODELS: Record<string, DefaultModels> = {
  anthropic: { power: 'claude-sonnet-4-20250514', balanced: 'claude-sonnet-4-20250514', vision: 'claude-haiku-4-5-20251001' },
  openai: { power: 'gpt-4o', balanced: 'gpt-4o', vision: 'gpt-4o-mini' },
  openrouter: {
    power: 'google/gemini-2.0-flash-exp:free',
    balanced: 'google/gemini-2.0-flash-exp:free',
    vision: 'google/gemini-2.0-flash-exp:free',
  },
  ollama: { power: 'llava:7b', balanced: 'llava:7b', vision: 'moondream:1.8b' },
};

export const WELCOME_TILES = [
  { icon: 'bot', name: 'Chat', caption: 'Ask anything, get answers fast' },
  { icon: 'plug', name: 'Connections', caption: 'Link banking, brokerage & email' },
  { icon: 'globe', name: 'Browser', caption: 'Automate Chrome with a relay' },
  { icon: 'calendar', name: 'Scheduler', caption: 'Run tasks on a schedule' },
  { icon: 'store', name: 'Marketplace', caption: 'Pre-built agent skills' },
] as const;

export const SERVICE_TILES = [
  { name: 'Banking', caption: 'via Teller' },
  { name: 'Brokerage', caption: 'via SnapTrade' },
  { name: 'Email', caption: 'Gmail & Outlook' },
  { name: 'Calendar', caption: 'Google Calendar' },
  { name: 'Messaging', caption: 'WhatsApp (browser)' },
  { name: 'More coming', caption: 'Marketplace skills' },
] as const;

export const STEP_TITLES = ['Welcome to Kelo', 'Connect an AI Model', 'Connect Your Services', 'Install Browser Relay', "You're All Set"];
