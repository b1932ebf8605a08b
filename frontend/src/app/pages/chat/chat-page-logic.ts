/** The chat page's rules for turning typed text and attached files into an instruction. */

export interface AttachedFile {
  name: string;
  path: string;
}

export const PAPERCLIP = '\u{1F4CE}';
export const RERUN_SHOWN_CHARS = 80;

/** The last segment of a path after "/" or "\". */
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

/** Adds the picked paths that are not attached yet. */
export function attach(files: readonly AttachedFile[], paths: readonly string[]): AttachedFile[] {
  const out = [...files];
  for (const path of paths) if (!out.some((f) => f.path === path)) out.push({ name: fileNameOf(path), path });
  return out;
}

/** What is sent to the back end and what the user's bubble shows. */
export function composeInstruction(text: string, files: readonly AttachedFile[]): { instruction: string; shown: string } {
  if (files.length === 0) return { instruction: text, shown: text };
  const paths = files.map((f) => f.path).join('\n');
  const names = `${PAPERCLIP} ${files.map((f) => f.name).join(', ')}`;
  if (text) return { instruction: `${text}\n\nAttached files:\n${paths}`, shown: `${text}\n\n${names}` };
  return { instruction: `Please summarize these documents:\n${paths}`, shown: names };
}

export function rerunNotice(instruction: string): string {
  const shown = instruction.length > RERUN_SHOWN_CHARS ? `${instruction.slice(0, RERUN_SHOWN_CHARS)}...` : instruction;
  return `Re-running previous task: "${shown}"`;
}

export function scheduledGroupText(name: string, label: string, count: unknown): string {
  return `Scheduled "${name}" — ${label}. ${String(count)} tasks per cycle (parallel gather → synthesis).`;
}

export function scheduledText(name: string, label: string): string {
  return `Scheduled: "${name}" — ${label}.`;
}

/** Task states during which the joke line runs. */
export const WORKING_STATES: readonly string[] = ['RUNNING', 'CLASSIFIED', 'READY'];
