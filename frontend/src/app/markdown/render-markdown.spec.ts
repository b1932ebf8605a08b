import { normalizeMarkdownTables } from './normalize-tables';
import { renderMarkdown } from './render-markdown';

describe('normalizeMarkdownTables', () => {
  it.each([
    ['one-line table after a sentence', 'Here is the data: | a | b ||---|---|| 1 | 2 |', 'Here is the data:\n\n| a | b |\n|---|---|\n| 1 | 2 |'],
    ['text glued on both ends', 'Intro | a | b |\n|---|---|\n| 1 | 2 | outro', 'Intro\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\noutro'],
    ['header and separator joined by bar, blank, bar', '| a | b | |---|---|', '| a | b | |---|---|'],
    ['table directly under and above a sentence', 'Totals:\n| a |\n|---|\nDone.', 'Totals:\n\n| a |\n|---|\n\nDone.'],
    ['blank lines inside a table removed, after it kept', '| a |\n\n|---|\n\n| 1 |\n\nafter', '| a |\n|---|\n| 1 |\n\nafter'],
    ['row with an empty cell', '| a | | b |', '| a |\n| b |'],
    ['Windows line ends', 'x\r\n| a |\r\n|---|', 'x\n\n| a |\n|---|'],
    ['plain text untouched', 'no tables here\nat all', 'no tables here\nat all'],
  ])('%s', (_name, input, output) => {
    expect(normalizeMarkdownTables(input)).toBe(output);
  });
});

describe('renderMarkdown', () => {
  it('gives an empty text for empty input', () => {
    expect(renderMarkdown('')).toBe('');
    expect(renderMarkdown(undefined)).toBe('');
  });

  it('renders a glued table inside the sideways-scrolling wrapper', () => {
    const html = renderMarkdown('Here is the data: | a | b ||---|---|| 1 | 2 |');
    const doc = new DOMParser().parseFromString(html, 'text/html');
    const table = doc.querySelector('table')!;
    expect(table).not.toBeNull();
    expect(table.parentElement!.tagName).toBe('DIV');
    expect(table.parentElement!.getAttribute('style')).toBe('overflow-x:auto');
    expect([...table.querySelectorAll('th')].map((th) => th.textContent)).toEqual(['a', 'b']);
    expect([...table.querySelectorAll('td')].map((td) => td.textContent)).toEqual(['1', '2']);
    expect(doc.querySelector('p')!.textContent).toBe('Here is the data:');
  });

  it('keeps single line breaks as soft breaks', () => {
    expect(renderMarkdown('one\ntwo')).not.toContain('<br');
  });

  it.each([
    ['script element', 'hi <script>window.bad = 1</script>'],
    ['event handler', '<img src="x.png" onerror="window.bad = 1">'],
    ['script link in Markdown', '[click](javascript:window.bad=1)'],
    ['script link in HTML', '<a href="javascript:window.bad=1">x</a>'],
    ['svg handler', '<svg><circle onload="window.bad=1"></circle></svg>'],
    ['style of its own', '<div style="position:fixed;inset:0">cover</div><style>body{display:none}</style>'],
    ['forged wrapper around no table', '<div style="overflow-x:auto">x</div>'],
  ])('strips what could run or restyle the page: %s', (_name, input) => {
    const html = renderMarkdown(input);
    expect(html).not.toMatch(/<script|onerror|onload|javascript:|<style|position:fixed/i);
    expect(html).not.toContain('style=');
  });

  // Over a thousand sanitised renderings on jsdom: seconds on a busy two-core machine, so the
  // limit is the test's own, well past the runner's default of five seconds.
  it('gives the same clean HTML for a text rendered again, also after many other texts', { timeout: 60_000 }, () => {
    const unsafe = 'hi <img src="x.png" onerror="window.bad = 1"> **{n}**';
    const texts = Array.from({ length: 520 }, (_, i) => unsafe.replace('{n}', String(i)));
    const first = texts.map((t) => renderMarkdown(t));
    texts.forEach((t, i) => expect(renderMarkdown(t)).toBe(first[i]));
    for (const html of first.slice(0, 3)) expect(html).not.toMatch(/onerror/);
    expect(first[5]).toContain('<strong>5</strong>');
  });

  it('keeps ordinary markup', () => {
    const html = renderMarkdown('**bold** and `code` and [link](https://example.com)\n\n> quote');
    expect(html).toContain('<strong>bold</strong>');
    expect(html).toContain('<code>code</code>');
    expect(html).toContain('href="https://example.com"');
    expect(html).toContain('<blockquote>');
  });
});
