import DOMPurify from 'dompurify';
import { Marked } from 'marked';
import { normalizeMarkdownTables } from './normalize-tables';

const TABLE_WRAPPER_STYLE = 'overflow-x:auto';

const marked = new Marked({ gfm: true, breaks: false, async: false });

// Model output is outside input shown in a window that can call every command: it may
// keep ordinary markup but no script, no handlers, no script URLs and no styling of its own.
let purifier: ReturnType<typeof DOMPurify> | undefined;
function sanitizer(): ReturnType<typeof DOMPurify> {
  if (!purifier) {
    purifier = DOMPurify(window);
    purifier.addHook('uponSanitizeAttribute', (node, data) => {
      if (data.attrName !== 'style') return;
      const isWrapper =
        node.nodeName === 'DIV' && data.attrValue === TABLE_WRAPPER_STYLE && node.firstElementChild?.nodeName === 'TABLE';
      if (!isWrapper) data.keepAttr = false;
    });
  }
  return purifier;
}

// Each opening of the chat page shows the whole conversation again. The HTML
// depends on the text alone, so that of the most recent texts is kept.
const KEPT_RENDERINGS = 500;
const kept = new Map<string, string>();

/** Model Markdown to HTML that is safe to insert into the page. */
export function renderMarkdown(text: string | null | undefined): string {
  if (!text) return '';
  const hit = kept.get(text);
  if (hit !== undefined) {
    kept.delete(text);
    kept.set(text, hit);
    return hit;
  }
  const html = render(text);
  kept.set(text, html);
  if (kept.size > KEPT_RENDERINGS) kept.delete(kept.keys().next().value as string);
  return html;
}

function render(text: string): string {
  const html = marked.parse(normalizeMarkdownTables(text)) as string;
  const wrapped = html
    .split('<table>')
    .join(`<div style="${TABLE_WRAPPER_STYLE}"><table>`)
    .split('</table>')
    .join('</table></div>');
  return sanitizer().sanitize(wrapped, {
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select'],
  });
}
