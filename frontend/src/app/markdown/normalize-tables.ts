// Models often glue a table onto the sentence before it or squeeze rows onto one line;
// this puts every row back on a line of its own and gives the table a block of its own.

const isTableLine = (line: string): boolean => line.trimStart().startsWith('|');
const isBlank = (line: string): boolean => line.trimStart() === '';

function splitAroundTable(line: string): string[] {
  const first = line.indexOf('|');
  const last = line.lastIndexOf('|');
  const bars = line.split('|').length - 1;
  if (bars < 3 || last <= first) return [line];
  const before = line.slice(0, first).replace(/[ \t]+$/, '');
  const table = line.slice(first, last + 1);
  const after = line.slice(last + 1).replace(/^[ \t]+/, '');
  if (before === '' && after === '') return [line];
  return [before, table, after].filter((part) => part !== '');
}

export function normalizeMarkdownTables(text: string): string {
  const lines = text.replace(/\r\n/g, '\n').split('\n').flatMap(splitAroundTable);
  const joined = lines
    .join('\n')
    // header row glued to its separator row: "| a ||---|"
    .replace(/\|\|(?=[ \t:]*-{2,})/g, '|\n|')
    // separator row glued to the first body row: "|---|---|| 1 |"
    .replace(/(\|(?:[ \t:]*-{2,}[ \t:]*\|)+)[ \t]*(?=\|)/g, '$1\n')
    // two rows glued together (or a row split at an empty cell): "| 1 || 2 |"
    .replace(/\|[ \t]*\|[ \t]*(?=[^|\-\s])/g, '|\n| ');

  const source = joined.split('\n');
  const out: string[] = [];
  const nextNonBlankIsTable = (from: number): boolean => {
    for (let i = from; i < source.length; i++) {
      if (!isBlank(source[i])) return isTableLine(source[i]);
    }
    return false;
  };
  for (let i = 0; i < source.length; i++) {
    const line = source[i];
    const last = out.length > 0 ? out[out.length - 1] : undefined;
    if (isBlank(line)) {
      if (last !== undefined && isTableLine(last) && nextNonBlankIsTable(i + 1)) continue;
      out.push(line);
      continue;
    }
    if (isTableLine(line)) {
      if (last !== undefined && !isTableLine(last) && !isBlank(last)) out.push('');
    } else if (last !== undefined && isTableLine(last)) {
      out.push('');
    }
    out.push(line);
  }
  return out.join('\n');
}
