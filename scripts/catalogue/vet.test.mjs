// The catalogue's vetting from the side of an entry that tries to run a
// package unchecked, and the install of a vetted package from its lock.
//   node --test scripts/catalogue/vet.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { check, installLocked, installPlan, lockProblems, runnerPackage } from './vet.mjs';

const trustedRepo = 'https://github.com/example/servers.git';
const integrity = 'sha512-' + Buffer.alloc(64, 1).toString('base64');

// A record folder with one vetted package, @kelo-test/server@1.0.0, whose
// lock is `lock` (the shipped one unless a case replaces it).
function recordFolder(lockPackages) {
  const folder = mkdtempSync(join(tmpdir(), 'kelo-vet-'));
  const lockFolder = join(folder, 'locks', 'server');
  mkdirSync(lockFolder, { recursive: true });
  const deps = { '@kelo-test/server': '1.0.0' };
  writeFileSync(join(lockFolder, 'package.json'), JSON.stringify({ name: 'kelo-vetted-server', private: true, dependencies: deps }));
  writeFileSync(
    join(lockFolder, 'package-lock.json'),
    JSON.stringify({
      lockfileVersion: 3,
      packages: {
        '': { name: 'kelo-vetted-server', dependencies: deps },
        'node_modules/@kelo-test/server': { version: '1.0.0', integrity, bin: { server: 'index.js' } },
        'node_modules/left-pad': { version: '1.3.0', integrity, resolved: 'https://registry.npmjs.org/left-pad/-/left-pad-1.3.0.tgz' },
        ...lockPackages,
      },
    }),
  );
  const record = {
    trustedRepositories: { [trustedRepo]: 'the example servers' },
    npm: {
      '@kelo-test/server': { view: { version: '1.0.0', 'repository.url': trustedRepo }, lock: 'locks/server' },
      '@kelo-test/unlocked': { view: { version: '1.0.0', 'repository.url': trustedRepo } },
      '@kelo-test/elsewhere': { view: { version: '1.0.0', 'repository.url': 'https://github.com/someone/fork.git' }, lock: 'locks/server' },
    },
  };
  return { folder, record };
}

const vettedPin = '@kelo-test/server@1.0.0';
const command = (cmd, ...commandArgs) => ({ command: cmd, commandArgs });

test('every way an entry can run a package is refused unless it names a vetted pin', () => {
  const { folder, record } = recordFolder({});
  // [what the entry says, vetted, refused with (a part of the reason), not offered]
  const cases = [
    [{ npmPackage: vettedPin }, true],
    [command('npx', '-y', vettedPin), true],
    [command('/usr/local/bin/npx', '--yes', vettedPin, '/home/ann'), true],
    [command('pnpm', 'dlx', vettedPin), false, 'runs only as npx runs it'],
    [{ npmPackage: '@kelo-test/server' }, false, null, true],
    [{ pypiPackage: 'mcp-server-fetch' }, false, null, true],
    [command('node', 'server.js'), false],
    [command('npx', '-y', 'unvetted-mcp@1.0.0'), false, 'never checked'],
    [command('npx', '-y', '@kelo-test/server'), false, 'not pinned'],
    [command('npx', '-y', '@kelo-test/server@latest'), false, 'not pinned'],
    [command('npx', '-y', '@kelo-test/server@0.9.0'), false, 'checked at 1.0.0'],
    [command('npx', '-y', '@kelo-test/unlocked@1.0.0'), false, 'no lock file'],
    [command('npx', '-y', '@kelo-test/elsewhere@1.0.0'), false, 'not a trusted repository'],
    [command('npx', '--registry', 'https://evil.example/', vettedPin), false, 'option --registry'],
    [command('npx', '-p', 'evil-mcp', '-y', vettedPin), false, 'option -p'],
    [command('npx', '--package=evil-mcp', vettedPin), false, 'option --package=evil-mcp'],
    [command('npx'), false, 'names no package'],
    [command('C:\\tools\\NPX.cmd', '-y', 'unvetted-mcp@1.0.0'), false, 'never checked'],
    [command('bunx', 'unvetted-mcp@1.0.0'), false, 'never checked'],
    [command('pnpx', 'unvetted-mcp@1.0.0'), false, 'never checked'],
    [command('npm', 'exec', '--yes', 'unvetted-mcp@1.0.0'), false, 'never checked'],
    [command('npm', 'x', 'unvetted-mcp@1.0.0'), false, 'never checked'],
    [command('pnpm', 'dlx', 'unvetted-mcp@1.0.0'), false, 'never checked'],
    [command('yarn', 'dlx', 'unvetted-mcp@1.0.0'), false, 'never checked'],
    [command('bun', 'x', 'unvetted-mcp@1.0.0'), false, 'never checked'],
    [command('env', 'FOO=1', 'npx', '-y', 'unvetted-mcp@1.0.0'), false, 'never checked'],
    [command('uvx', 'mcp-server-fetch==1.0.0'), false, 'no package is vetted'],
    [command('uv', 'tool', 'run', 'mcp-server-fetch'), false, 'no package is vetted'],
    [command('pipx', 'run', 'mcp-server-fetch'), false, 'no package is vetted'],
    [command('uvx', '--from', 'git+https://evil.example/x', 'mcp'), false, 'option --from'],
    [command('sh', '-c', 'npx -y unvetted-mcp'), false, 'inside a sh script'],
    [command('bash', '-c', 'exec uvx mcp-server-fetch'), false, 'inside a bash script'],
    [{ pypiPackage: 'mcp-server-fetch==1.0.0' }, false, 'no PyPI package is vetted'],
    [{ npmPackage: vettedPin, ...command('npx', '-y', 'unvetted-mcp@1.0.0') }, false, 'never checked'],
  ];
  for (const [entry, vetted, refused = null, notOffered = false] of cases) {
    const label = JSON.stringify(entry);
    const out = check([{ providerId: 'p', ...entry }], record, folder);
    assert.equal(out.vetted.length > 0, vetted, `${label} vetted: ${JSON.stringify(out)}`);
    if (refused) assert.match(out.problems.join('\n'), new RegExp(refused.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), label);
    else assert.deepEqual(out.problems, [], label);
    assert.equal(out.unavailable, notOffered ? 1 : 0, `${label} not offered`);
  }
  rmSync(folder, { recursive: true, force: true });
});

test('a lock must fix every package of the tree', () => {
  // [the lock's extra package entries, part of the reason]
  const cases = [
    [{}, null],
    [{ 'node_modules/ranged': { version: '^1.0.0', integrity } }, 'node_modules/ranged is not fixed'],
    [{ 'node_modules/linked': { version: '1.0.0', link: true, integrity } }, 'node_modules/linked is not fixed'],
    [{ 'node_modules/bare': { version: '1.0.0' } }, 'node_modules/bare has no sha512 integrity'],
    [{ 'node_modules/weak': { version: '1.0.0', integrity: 'sha1-abc=' } }, 'node_modules/weak has no sha512 integrity'],
    [
      { 'node_modules/git': { version: '1.0.0', integrity, resolved: 'git+https://evil.example/x.git' } },
      'comes from git+https://evil.example/x.git',
    ],
    [{ 'node_modules/@kelo-test/server': { version: '1.0.1', integrity } }, 'does not install @kelo-test/server@1.0.0'],
  ];
  for (const [extra, reason] of cases) {
    const { folder } = recordFolder(extra);
    const problems = lockProblems('@kelo-test/server', '1.0.0', join(folder, 'locks', 'server'));
    if (reason) assert.match(problems.join('\n'), new RegExp(reason.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), reason);
    else assert.deepEqual(problems, []);
    rmSync(folder, { recursive: true, force: true });
  }
  assert.match(lockProblems('@kelo-test/server', '1.0.0', '/nonexistent').join('\n'), /no readable package.json/);
  assert.equal(runnerPackage('node', ['x.js']), null);
});

test("a vetted package is installed from its shipped lock with npm ci", () => {
  const record = JSON.parse(readFileSync(new URL('../../resources/providers/vetted_packages.json', import.meta.url), 'utf8'));
  const plan = installPlan('@modelcontextprotocol/server-memory@2026.8.31', record);
  assert.match(plan.lockFolder, /resources\/providers\/locks\/server-memory$/);
  assert.deepEqual(plan.command, ['npm', 'ci', '--ignore-scripts', '--no-audit', '--no-fund']);
  assert.equal(plan.program, 'node_modules/@modelcontextprotocol/server-memory/dist/index.js');
  assert.throws(() => installPlan('@modelcontextprotocol/server-memory@2026.9.1', record), /checked at 2026.8.31/);
  assert.throws(() => installPlan('unvetted-mcp@1.0.0', record), /never checked/);

  // A package of our own, packed offline, and the lock that names its bytes:
  // what lands in the folder is the lock's tree, and bytes other than the
  // lock's are not installed at all.
  const work = mkdtempSync(join(tmpdir(), 'kelo-vet-install-'));
  const source = join(work, 'source');
  mkdirSync(source);
  writeFileSync(join(source, 'package.json'), JSON.stringify({ name: 'kelo-fixture-server', version: '1.0.0', bin: { s: 'index.js' } }));
  writeFileSync(join(source, 'index.js'), '#!/usr/bin/env node\nconsole.log("fixture");\n');
  const packed = execFileSync('npm', ['pack', '--silent', '--pack-destination', work], { cwd: source, encoding: 'utf8' }).trim();
  const tarball = join(work, packed);
  const lockFor = (bytes) => {
    const folder = join(work, `lock-${bytes.length}-${Math.random().toString(16).slice(2)}`);
    mkdirSync(folder);
    const deps = { 'kelo-fixture-server': `file:${tarball}` };
    writeFileSync(join(folder, 'package.json'), JSON.stringify({ name: 'kelo-vetted-fixture', private: true, dependencies: deps }));
    writeFileSync(
      join(folder, 'package-lock.json'),
      JSON.stringify({
        name: 'kelo-vetted-fixture',
        lockfileVersion: 3,
        requires: true,
        packages: {
          '': { name: 'kelo-vetted-fixture', dependencies: deps },
          'node_modules/kelo-fixture-server': {
            version: '1.0.0',
            resolved: `file:${tarball}`,
            integrity: 'sha512-' + createHash('sha512').update(bytes).digest('base64'),
            bin: { s: 'index.js' },
          },
        },
      }),
    );
    return folder;
  };
  const npmCi = ['npm', 'ci', '--ignore-scripts', '--no-audit', '--no-fund'];
  const offline = ['--offline', '--cache', join(work, 'cache')];
  const target = join(work, 'installed');
  const program = installLocked(lockFor(readFileSync(tarball)), 'kelo-fixture-server', '1.0.0', target, npmCi,
    join('node_modules', 'kelo-fixture-server', 'index.js'), offline);
  assert.equal(program, join(target, 'node_modules', 'kelo-fixture-server', 'index.js'));
  assert.equal(execFileSync('node', [program], { encoding: 'utf8' }), 'fixture\n');
  assert.deepEqual(JSON.parse(readFileSync(join(target, 'package-lock.json'), 'utf8')).packages['node_modules/kelo-fixture-server'].version, '1.0.0');
  const other = join(work, 'tampered');
  assert.throws(() =>
    installLocked(lockFor(Buffer.from('other bytes')), 'kelo-fixture-server', '1.0.0', other, npmCi, 'x', offline));
  rmSync(work, { recursive: true, force: true });
});
