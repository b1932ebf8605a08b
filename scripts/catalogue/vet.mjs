#!/usr/bin/env node
// The provider catalogue's local servers, vetted: a package runs on one click
// only at a version whose registry entry was checked, published from the
// provider's own repository or the official MCP reference servers'.
//
//   node scripts/catalogue/vet.mjs record <npm package>...
//       asks the npm registry about the packages named (one `npm view` each:
//       never the whole catalogue) and writes the answers into
//       resources/providers/vetted_packages.json; the catalogue entry's
//       npmPackage is then pinned by hand to the version recorded.
//   node scripts/catalogue/vet.mjs check [catalog.json] [vetted_packages.json]
//       offline: every pinned package of the catalogue has a record of that
//       version from a trusted repository; prints what is vetted and how
//       many entries are not available for one-click connection.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const defaultCatalog = join(root, 'resources', 'providers', 'catalog.json');
const defaultRecord = join(root, 'resources', 'providers', 'vetted_packages.json');

// "@scope/name@1.2.3" → { name: "@scope/name", version: "1.2.3" }; no version: null.
export function npmPin(spec) {
  const at = spec.lastIndexOf('@');
  if (at <= 0) return { name: spec, version: null };
  return { name: spec.slice(0, at), version: spec.slice(at + 1) };
}

function exactVersion(v) {
  return typeof v === 'string' && /^\d+\.\d+\.\d+([-+][0-9A-Za-z.-]+)?$/.test(v);
}

export function check(catalog, record) {
  const problems = [];
  const vetted = [];
  let unavailable = 0;
  const trusted = record.trustedRepositories ?? {};
  for (const entry of catalog) {
    const id = entry.providerId;
    if (entry.pypiPackage) {
      // No PyPI package is vetted: a pinned one would run unchecked.
      if (entry.pypiPackage.includes('==')) problems.push(`${id}: ${entry.pypiPackage} is pinned but no PyPI package is vetted`);
      else unavailable++;
      continue;
    }
    if (!entry.npmPackage) continue;
    const { name, version } = npmPin(entry.npmPackage);
    if (version === null) {
      unavailable++;
      continue;
    }
    const seen = record.npm?.[name];
    if (!exactVersion(version)) problems.push(`${id}: ${entry.npmPackage} is not pinned to an exact version`);
    else if (!seen) problems.push(`${id}: ${name} was never checked against its registry`);
    else if (seen.view?.version !== version) problems.push(`${id}: ${name} was checked at ${seen.view?.version}, the catalogue runs ${version}`);
    else if (!trusted[seen.view?.['repository.url']]) problems.push(`${id}: ${name} comes from ${seen.view?.['repository.url']}, not a trusted repository`);
    else vetted.push(`${id}: ${name}@${version} (${trusted[seen.view['repository.url']]})`);
  }
  return { problems, vetted, unavailable };
}

function main(argv) {
  const [command, ...rest] = argv;
  if (command === 'record') {
    if (rest.length === 0) throw new Error('name the packages to check');
    const record = JSON.parse(readFileSync(defaultRecord, 'utf8'));
    record.npm ??= {};
    for (const name of rest) {
      const out = execFileSync('npm', ['view', name, 'version', 'repository.url', 'maintainers', '--json'], { encoding: 'utf8' });
      record.npm[name] = { checked: new Date().toISOString().slice(0, 10), view: JSON.parse(out) };
      console.log(`${name}: ${out.trim()}`);
    }
    writeFileSync(defaultRecord, JSON.stringify(record, null, 2) + '\n');
    return 0;
  }
  if (command === 'check') {
    const catalog = JSON.parse(readFileSync(rest[0] ?? defaultCatalog, 'utf8'));
    const record = JSON.parse(readFileSync(rest[1] ?? defaultRecord, 'utf8'));
    const { problems, vetted, unavailable } = check(catalog, record);
    for (const v of vetted) console.log(`vetted  ${v}`);
    for (const p of problems) console.log(`REFUSED ${p}`);
    console.log(`${vetted.length} package entries vetted, ${unavailable} not available for one-click connection, ${problems.length} refused`);
    return problems.length === 0 ? 0 : 1;
  }
  console.error('usage: vet.mjs record <npm package>... | vet.mjs check [catalog.json] [vetted_packages.json]');
  return 2;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) process.exit(main(process.argv.slice(2)));
