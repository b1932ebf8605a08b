export interface SkillPermission {
  resource: string;
  scope: string;
  limit: number;
  duration: string;
}

export interface CatalogSkill {
  id: string;
  name: string;
  description: string;
  icon: string;
  category: string;
  version: string;
  permissions: SkillPermission[];
  consent_highlight: string;
}

/** "30m" below an hour, else hours ("1.5h"). */
export function durationText(minutes: number): string {
  return minutes < 60 ? `${minutes}m` : `${minutes / 60}h`;
}

const perm = (resource: string, scope: string, limit: number, minutes: number): SkillPermission => ({ resource, scope, limit, duration: durationText(minutes) });

export const SKILL_CATALOG: readonly CatalogSkill[] = [
  {
    id: 'email_triage',
    name: 'Email Triage',
    description: 'Reads inbox, highlights important messages, drafts replies, unsubscribes from spam.',
    icon: 'mail',
    category: 'communication',
    version: '1.2.0',
    permissions: [perm('gmail', 'draft', 100, 30), perm('llm', 'execute', 500, 30)],
    consent_highlight: 'Reads auto · Sends need approval',
  },
  {
    id: 'email_composer',
    name: 'Email Composer',
    description: 'Composes and sends emails from brief instructions. Adjusts tone, length, formality.',
    icon: 'send',
    category: 'communication',
    version: '1.2.0',
    permissions: [perm('gmail', 'send', 30, 20), perm('llm', 'execute', 200, 20)],
    consent_highlight: 'Composes and sends emails',
  },
  {
    id: 'whatsapp_messenger',
    name: 'WhatsApp Messenger',
    description: 'Send WhatsApp messages to contacts via WhatsApp Web. Opens browser, finds contacts, sends messages.',
    icon: 'message-square',
    category: 'communication',
    version: '1.0.0',
    permissions: [perm('browser', 'execute', 50, 30), perm('llm', 'execute', 300, 30)],
    consent_highlight: 'Reads auto · Sends need approval',
  },
  {
    id: 'form_filler',
    name: 'Smart Form Fill',
    description: 'Fills web forms using your saved profile data.',
    icon: 'file-text',
    category: 'documents',
    version: '2.0.0',
    permissions: [perm('browser', 'execute', 50, 15), perm('vault', 'read', 100, 15), perm('llm', 'execute', 200, 15)],
    consent_highlight: 'Fills auto · Submits need approval',
  },
  {
    id: 'doc_summarizer',
    name: 'Document Summarizer',
    description: 'Reads PDFs, Word docs, web pages — concise summaries.',
    icon: 'align-left',
    category: 'documents',
    version: '1.0.0',
    permissions: [perm('filesystem', 'read', 20, 20), perm('llm', 'execute', 500, 20)],
    consent_highlight: 'Read-only · No changes',
  },
  {
    id: 'app_launcher',
    name: 'App Launcher',
    description: 'Manages desktop windows, screenshots, clipboard, and interacts with native apps via mouse, keyboard, and drag.',
    icon: 'monitor',
    category: 'automation',
    version: '1.1.0',
    permissions: [perm('desktop', 'execute', 200, 60), perm('llm', 'execute', 300, 60)],
    consent_highlight: 'Reads auto · Clicks/typing/drag/clipboard-write need approval',
  },
];

export const SKILL_CATEGORIES: Readonly<Record<string, { label: string; icon: string }>> = {
  communication: { label: 'Email & Comms', icon: 'mail' },
  documents: { label: 'Documents & Forms', icon: 'file-text' },
  automation: { label: 'Data & Automation', icon: 'bot' },
};

/** Icons with a glyph of their own in a skill's tile; every other icon shows a generic one. */
export const TILE_ICONS = ['mail', 'calendar', 'search', 'file-text', 'dollar-sign', 'check-square', 'code', 'share-2', 'shield', 'lock'];
