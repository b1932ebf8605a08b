#!/usr/bin/env node
// The provider catalogue's local servers, vetted: a package runs on one click
// only at a version whose registry entry was checked, published from the
// provider's own repository or the official MCP reference servers', and with
// its whole dependency tree fixed by a lock file shipped beside the record,
// so the code that was checked is the code that runs.
//
//   node scripts/catalogue/vet.mjs record <npm package>@<version>...
//       asks the npm registry about the packages named (one `npm view` and
//       one lock resolution each: never the whole catalogue) and writes the
//       answers into resources/providers/vetted_packages.json and each one's
//       package.json and package-lock.json into resources/providers/locks/;
//       the catalogue entry's npmPackage is then pinned by hand to the
//       version recorded.
//   node scripts/catalogue/vet.mjs check [catalog.json] [vetted_packages.json]
//       offline: every way an entry can run a package (npmPackage,
//       pypiPackage, a command that is a package runner) names a package
//       recorded at that version, from a trusted repository, with a lock
//       that fixes every dependency; prints what is vetted and how many
//       entries are not available for one-click connection.
//   node scripts/catalogue/vet.mjs install <npm package>@<version> <folder>
//       installs a vetted package into the folder with `npm ci` from its
//       shipped lock (install scripts not run) and prints the program to run.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const defaultCatalog = join(root, 'resources', 'providers', 'catalog.json');
const defaultRecord = join(root, 'resources', 'providers', 'vetted_packages.json');
const npmRegistry = 'https://registry.npmjs.org/';

// "@scope/name@1.2.3" → { name: "@scope/name", version: "1.2.3" }; no version: null.
export function npmPin(spec) {
  const at = spec.lastIndexOf('@');
  if (at <= 0) return { name: spec, version: null };
  return { name: spec.slice(0, at), version: spec.slice(at + 1) };
}

function exactVersion(v) {
  return typeof v === 'string' && /^\d+\.\d+\.\d+([-+][0-9A-Za-z.-]+)?$/.test(v);
}

// The programs that fetch a package and run it, by the words that start the
// fetch: the registry it comes from, and the options that name more packages
// or another source (never allowed in a vetted run).
const runners = {
  npx: { registry: 'npm', words: [] },
  pnpx: { registry: 'npm', words: [] },
  bunx: { registry: 'npm', words: [] },
  npm: { registry: 'npm', words: [['exec'], ['x']] },
  pnpm: { registry: 'npm', words: [['dlx'], ['exec']] },
  yarn: { registry: 'npm', words: [['dlx']] },
  bun: { registry: 'npm', words: [['x']] },
  uvx: { registry: 'PyPI', words: [] },
  uv: { registry: 'PyPI', words: [['tool', 'run'], ['x']] },
  pipx: { registry: 'PyPI', words: [['run']] },
};
// Options a vetted run may carry: they only skip the runner's question.
const harmlessOptions = new Set(['-y', '--yes', '-q', '--quiet', '--silent']);
const shells = new Set(['sh', 'bash', 'dash', 'zsh', 'ksh', 'fish', 'cmd', 'powershell', 'pwsh']);
const runnerWord = /(^|[^A-Za-z0-9_.-])(npx|pnpx|bunx|uvx|pipx|npm|pnpm|yarn|bun|uv|pip|pip3)([^A-Za-z0-9_.-]|$)/;

// What a command with its arguments runs of a package registry: null when it
// runs no package runner; { runner, registry, spec } for the package it
// fetches; { runner, problem } when it cannot be vetted as written.
export function runnerPackage(command, args = []) {
  if (typeof command !== 'string' || command === '') return null;
  // The program's own name, whichever separator its folder is written with.
  const program = command.split(/[\\/]/).pop().replace(/\.(cmd|exe|ps1|bat)$/i, '').toLowerCase();
  if (program === 'env') {
    // "env [-i] [NAME=value]... program args...": what it starts.
    let i = 0;
    while (i < args.length && (args[i].startsWith('-') || /^[A-Za-z_][A-Za-z0-9_]*=/.test(args[i]))) i++;
    return i < args.length ? runnerPackage(args[i], args.slice(i + 1)) : null;
  }
  if (shells.has(program)) {
    const script = args.find((a, i) => i > 0 && /^(-c|\/c|-command)$/i.test(args[i - 1]));
    if (script !== undefined && runnerWord.test(script)) {
      return { runner: program, problem: `runs a package runner inside a ${program} script, which cannot be vetted` };
    }
    return null;
  }
  const runner = runners[program];
  if (!runner) return null;
  let rest = args;
  if (runner.words.length) {
    const words = runner.words.find((w) => w.every((word, i) => rest[i] === word));
    if (!words) return null;
    rest = rest.slice(words.length);
  }
  const spec = rest.find((a) => !a.startsWith('-'));
  const options = rest.slice(0, spec === undefined ? rest.length : rest.indexOf(spec)).filter((a) => a.startsWith('-'));
  const odd = options.find((o) => !harmlessOptions.has(o));
  if (odd) return { runner: program, problem: `${program} runs with the option ${odd}, which a vetted run does not carry` };
  if (spec === undefined) return { runner: program, problem: `${program} names no package` };
  return { runner: program, registry: runner.registry, spec };
}

// What is wrong with a vetted package's lock folder (package.json and
// package-lock.json): it must depend on exactly that package at that
// version, and fix every package of the tree at an exact version with its
// sha512 integrity from the npm registry. Empty when it holds.
export function lockProblems(name, version, folder) {
  const problems = [];
  const read = (file) => {
    try {
      return JSON.parse(readFileSync(join(folder, file), 'utf8'));
    } catch {
      problems.push(`${name}: no readable ${file} in ${folder}`);
      return null;
    }
  };
  const manifest = read('package.json');
  const lock = read('package-lock.json');
  if (!manifest || !lock) return problems;
  const wanted = JSON.stringify({ [name]: version });
  if (JSON.stringify(manifest.dependencies ?? {}) !== wanted || manifest.devDependencies || manifest.optionalDependencies) {
    problems.push(`${name}: package.json must depend on ${name}@${version} alone`);
  }
  if (!(lock.lockfileVersion >= 2) || !lock.packages) problems.push(`${name}: the lock is not a lockfileVersion 2 or 3 lock`);
  const packages = lock.packages ?? {};
  if (JSON.stringify(packages['']?.dependencies ?? {}) !== wanted) problems.push(`${name}: the lock's root is not ${name}@${version} alone`);
  if (packages[`node_modules/${name}`]?.version !== version) problems.push(`${name}: the lock does not install ${name}@${version}`);
  for (const [path, entry] of Object.entries(packages)) {
    if (path === '') continue;
    if (entry.link || !exactVersion(entry.version)) problems.push(`${name}: ${path} is not fixed at an exact version`);
    else if (!/^sha512-[A-Za-z0-9+/]+=*$/.test(entry.integrity ?? '')) problems.push(`${name}: ${path} has no sha512 integrity`);
    else if (entry.resolved !== undefined && !entry.resolved.startsWith(npmRegistry)) {
      problems.push(`${name}: ${path} comes from ${entry.resolved}, not the npm registry`);
    }
  }
  return problems;
}

// Why an npm package at a version may not run, or null when it is vetted;
// `folder` is where the record file lies (its locks are below it).
function npmProblem(id, spec, record, folder) {
  const trusted = record.trustedRepositories ?? {};
  const { name, version } = npmPin(spec);
  const seen = record.npm?.[name];
  if (!exactVersion(version)) return `${id}: ${spec} is not pinned to an exact version`;
  if (!seen) return `${id}: ${name} was never checked against its registry`;
  if (seen.view?.version !== version) return `${id}: ${name} was checked at ${seen.view?.version}, the catalogue runs ${version}`;
  if (!trusted[seen.view?.['repository.url']]) return `${id}: ${name} comes from ${seen.view?.['repository.url']}, not a trusted repository`;
  if (typeof seen.lock !== 'string' || seen.lock === '') return `${id}: ${name} has no lock file to fix its dependencies`;
  const problems = lockProblems(name, version, join(folder, seen.lock));
  if (problems.length) return `${id}: ${problems.join('; ')}`;
  return null;
}

export function check(catalog, record, folder = dirname(defaultRecord)) {
  const problems = [];
  const vetted = [];
  let unavailable = 0;
  const trusted = record.trustedRepositories ?? {};
  for (const entry of catalog) {
    const id = entry.providerId;
    // Every way the entry can run a package: its npm package, its PyPI
    // package and its command; each must hold.
    const runs = [];
    if (entry.npmPackage) runs.push({ registry: 'npm', spec: entry.npmPackage, field: true });
    if (entry.pypiPackage) runs.push({ registry: 'PyPI', spec: entry.pypiPackage, field: true });
    const byCommand = runnerPackage(entry.command, entry.commandArgs ?? []);
    if (byCommand?.problem) {
      problems.push(`${id}: ${byCommand.problem}`);
      continue;
    }
    if (byCommand) runs.push({ registry: byCommand.registry, spec: byCommand.spec, field: false, runner: byCommand.runner });
    if (runs.length === 0) continue;
    const before = problems.length;
    let pinned = false;
    for (const run of runs) {
      if (run.registry === 'PyPI') {
        // No PyPI package is vetted: a pinned one, or one a command fetches,
        // would run unchecked.
        if (!run.field) problems.push(`${id}: ${entry.command} fetches ${run.spec} from PyPI, where no package is vetted`);
        else if (run.spec.includes('==')) problems.push(`${id}: ${run.spec} is pinned but no PyPI package is vetted`);
        continue;
      }
      const { version } = npmPin(run.spec);
      // An npm package the catalogue leaves unpinned is only not offered;
      // a command runs as written, so it must name a vetted pin.
      if (run.field && version === null) continue;
      const problem = npmProblem(id, run.spec, record, folder);
      if (problem) problems.push(problem);
      // Kelo installs a vetted package from its lock in place of npx alone;
      // another runner would resolve the dependencies itself.
      else if (run.runner && run.runner !== 'npx') {
        problems.push(`${id}: ${run.runner} would fetch ${run.spec} with its own resolution; a vetted package runs only as npx runs it, from its lock`);
      } else pinned = true;
    }
    if (problems.length > before) continue;
    if (!pinned) {
      unavailable++;
      continue;
    }
    for (const run of runs) {
      const { name, version } = npmPin(run.spec);
      const seen = record.npm[name];
      vetted.push(`${id}: ${name}@${version} (${trusted[seen.view['repository.url']]}, ${seen.lock})`);
    }
  }
  return { problems, vetted, unavailable };
}

// How a vetted npm package is installed: the lock folder whose package.json
// and package-lock.json are copied into the target folder, the `npm ci`
// that installs exactly that tree there (no install scripts, no audit), and
// the program it then runs, relative to the target; throws for a package
// that is not vetted.
export function installPlan(spec, record, folder = dirname(defaultRecord)) {
  const problem = npmProblem('install', spec, record, folder);
  if (problem) throw new Error(problem);
  const { name, version } = npmPin(spec);
  const lockFolder = join(folder, record.npm[name].lock);
  const lock = JSON.parse(readFileSync(join(lockFolder, 'package-lock.json'), 'utf8'));
  const bin = lock.packages[`node_modules/${name}`].bin;
  const program = typeof bin === 'string' ? bin : bin && Object.values(bin)[0];
  if (!program) throw new Error(`${name}@${version} has no program to run`);
  return {
    lockFolder,
    command: ['npm', 'ci', '--ignore-scripts', '--no-audit', '--no-fund'],
    program: join('node_modules', name, program),
  };
}

// Copies the lock folder's two files into `target` and runs `npm ci` there
// (with `extraArgs` after its own); the installed package must be the
// version the lock names. Returns the program to run, inside `target`.
export function installLocked(lockFolder, name, version, target, command, program, extraArgs = []) {
  mkdirSync(target, { recursive: true });
  for (const file of ['package.json', 'package-lock.json']) copyFileSync(join(lockFolder, file), join(target, file));
  execFileSync(command[0], [...command.slice(1), ...extraArgs], { cwd: target, stdio: ['ignore', 'ignore', 'inherit'] });
  const installed = JSON.parse(readFileSync(join(target, 'node_modules', name, 'package.json'), 'utf8'));
  if (installed.version !== version) throw new Error(`${name}: installed ${installed.version}, the lock names ${version}`);
  return join(target, program);
}

function main(argv) {
  const [command, ...rest] = argv;
  if (command === 'record') {
    if (rest.length === 0) throw new Error('name the packages to check, each as <name>@<version>');
    const record = JSON.parse(readFileSync(defaultRecord, 'utf8'));
    record.npm ??= {};
    for (const spec of rest) {
      const { name, version } = npmPin(spec);
      if (!exactVersion(version)) throw new Error(`${spec}: name the exact version to vet`);
      const out = execFileSync('npm', ['view', `${name}@${version}`, 'version', 'repository.url', 'maintainers', '--json'], {
        encoding: 'utf8',
      });
      // The tree as the registry resolves it today, fixed from now on.
      const lock = join('locks', name.split('/').pop());
      const lockFolder = join(dirname(defaultRecord), lock);
      mkdirSync(lockFolder, { recursive: true });
      const manifest = { name: `kelo-vetted-${name.split('/').pop()}`, private: true, dependencies: { [name]: version } };
      writeFileSync(join(lockFolder, 'package.json'), JSON.stringify(manifest, null, 2) + '\n');
      execFileSync('npm', ['install', '--package-lock-only', '--ignore-scripts', '--no-audit', '--no-fund'], {
        cwd: lockFolder,
        stdio: 'inherit',
      });
      record.npm[name] = { checked: new Date().toISOString().slice(0, 10), view: JSON.parse(out), lock };
      console.log(`${name}: ${out.trim()}`);
    }
    writeFileSync(defaultRecord, JSON.stringify(record, null, 2) + '\n');
    return 0;
  }
  if (command === 'check') {
    const recordFile = rest[1] ?? defaultRecord;
    const catalog = JSON.parse(readFileSync(rest[0] ?? defaultCatalog, 'utf8'));
    const record = JSON.parse(readFileSync(recordFile, 'utf8'));
    const { problems, vetted, unavailable } = check(catalog, record, dirname(recordFile));
    for (const v of vetted) console.log(`vetted  ${v}`);
    for (const p of problems) console.log(`REFUSED ${p}`);
    console.log(`${vetted.length} package entries vetted, ${unavailable} not available for one-click connection, ${problems.length} refused`);
    return problems.length === 0 ? 0 : 1;
  }
  if (command === 'install' && rest.length === 2) {
    const record = JSON.parse(readFileSync(defaultRecord, 'utf8'));
    const plan = installPlan(rest[0], record);
    const { name, version } = npmPin(rest[0]);
    console.log(installLocked(plan.lockFolder, name, version, rest[1], plan.command, plan.program));
    return 0;
  }
  console.error(
    'usage: vet.mjs record <npm package>@<version>... | vet.mjs check [catalog.json] [vetted_packages.json] | ' +
      'vet.mjs install <npm package>@<version> <folder>',
  );
  return 2;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) process.exit(main(process.argv.slice(2)));
