import { cleanInstruction, detectTrigger, matchSkill, splitSteps } from '../../phrasing/instruction-phrasing';
import { shortDateTime } from '../../shared/format';
import { clockText } from '../tasks/tasks-logic';

export interface SkillInfo {
  id: string;
  label: string;
  icon: string;
  tint: string;
}

export const AUTOMATION_SKILLS: readonly SkillInfo[] = [
  { id: 'email_triage', label: 'Email Triage', icon: 'mail', tint: 'blue' },
  { id: 'email_composer', label: 'Email Composer', icon: 'send', tint: 'indigo' },
  { id: 'doc_summarizer', label: 'Doc Summarizer', icon: 'file-text', tint: 'emerald' },
  { id: 'form_filler', label: 'Form Filler', icon: 'clipboard', tint: 'amber' },
  { id: 'app_launcher', label: 'App Launcher', icon: 'monitor', tint: 'purple' },
];

export function skillInfo(id: string): SkillInfo {
  return AUTOMATION_SKILLS.find((s) => s.id === id) ?? { id, label: id, icon: 'git-branch', tint: 'gray' };
}

export const SCHEDULE_PRESETS: readonly { label: string; cron: string }[] = [
  { label: 'Every morning at 9 AM', cron: '0 9 * * *' },
  { label: 'Every weekday at 9 AM', cron: '0 9 * * 1-5' },
  { label: 'Every Monday at 9 AM', cron: '0 9 * * 1' },
  { label: 'Every hour', cron: '0 * * * *' },
  { label: 'Every 6 hours', cron: '0 */6 * * *' },
  { label: 'Custom', cron: '' },
];
export const DEFAULT_PRESET = '0 9 * * 1-5';

export interface WorkflowTrigger {
  type?: string;
  cron?: string;
}

/** A workflow trigger in short English. */
export function triggerLabel(trigger: WorkflowTrigger | null | undefined): string {
  if (!trigger) return 'Manual';
  if (trigger.type === 'webhook') return 'Webhook';
  if (trigger.type !== 'cron') return 'Manual';
  const cron = (trigger.cron ?? '').trim();
  if (!cron) return 'Scheduled';
  const f = cron.split(/\s+/);
  if (f.length !== 5) return cron;
  const [minute, hour, , , weekday] = f;
  if (hour === '*') return minute === '0' ? 'Every hour' : `Hourly at :${minute.padStart(2, '0')}`;
  const every = /^\*\/(\d+)$/.exec(hour);
  if (every) return `Every ${every[1]}h`;
  const clock = clockText(hour, minute);
  if (!clock) return cron;
  if (weekday === '1-5') return `Weekdays ${clock}`;
  if (weekday === '*') return `Daily ${clock}`;
  return cron;
}

export interface WebhookProposal {
  name: string;
  skill: string;
  instruction_template: string;
}

export const WEBHOOK_PARSE_ERROR =
  'Could not detect a skill. Try mentioning a skill like "email triage", "summarize docs", or "fill form". Or use the manual form below.';
export const WORKFLOW_PARSE_ERROR = 'No skills recognized. Try phrases like "triage email", "summarize docs", or "send email".';

export function proposeWebhook(text: string): WebhookProposal | null {
  const skill = matchSkill(text);
  if (!skill) return null;
  return { name: `${skill.label} Webhook`, skill: skill.id, instruction_template: cleanInstruction(text) };
}

export interface DraftStep {
  skill: string;
  instruction: string;
  outputKey?: string;
  override?: string;
  approval?: boolean;
}

export interface WorkflowProposal {
  name: string;
  trigger: { type: 'manual' | 'cron' | 'webhook'; cron?: string; label: string };
  steps: DraftStep[];
}

export function proposeWorkflow(text: string): WorkflowProposal | null {
  const t = text.trim();
  if (!t) return null;
  const detected = detectTrigger(t);
  const steps: DraftStep[] = [];
  for (const part of splitSteps(t)) {
    const skill = matchSkill(part);
    if (skill) steps.push({ skill: skill.id, instruction: cleanInstruction(part) });
  }
  if (steps.length === 0) return null;
  const trigger = detected.type === 'cron' ? { type: 'cron' as const, cron: detected.cron, label: detected.label } : { type: detected.type, label: detected.label };
  return { name: steps.map((s) => skillInfo(s.skill).label).join(' → '), trigger, steps };
}

/** The steps as the back end takes them; an override that does not parse is left out. */
export function stepRecords(steps: readonly DraftStep[]): Record<string, unknown>[] {
  return steps.map((s, i) => {
    const id = `step_${i + 1}`;
    let input: Record<string, unknown> = s.instruction ? { instruction: s.instruction } : {};
    if (s.override?.trim()) {
      try {
        const extra = JSON.parse(s.override);
        if (extra && typeof extra === 'object' && !Array.isArray(extra)) input = { ...input, ...extra };
      } catch {
        // ignored
      }
    }
    return { id, skill: s.skill, input, output_key: s.outputKey?.trim() || id, approval_gate: s.approval === true };
  });
}

/** A date of these pages: "Mar 5, 9:00 AM", or `empty` when there is none. */
export function automationDate(value: unknown, empty = '--'): string {
  return value === null || value === undefined || value === '' ? empty : shortDateTime(value);
}

export const VERDICTS: Readonly<Record<string, { text: string; tone: 'green' | 'amber' | 'red' | 'grey' }>> = {
  SAFE: { text: 'Allowed', tone: 'green' },
  SUSPICIOUS: { text: 'Blocked', tone: 'amber' },
  MALICIOUS: { text: 'Rejected', tone: 'red' },
};

export function verdict(v: unknown): { text: string; tone: 'green' | 'amber' | 'red' | 'grey' } {
  return VERDICTS[typeof v === 'string' ? v : 'UNKNOWN'] ?? { text: 'Pending', tone: 'grey' };
}
