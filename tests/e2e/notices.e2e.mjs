// What the back end reports about itself, shown in the real kelo window
// against the fake gateway (run by a fake `node`) and the fake services with
// their connection fakes. Three launches on one set of folders, then one of
// its own:
//  1. signed in: the executor gateway killed under the running program turns
//     the status to "Agent restarting…" and then "Connected" again; a provider
//     connection is stored whose refresh token the provider does not know;
//  2. the token refresh at start-up asks the provider, which refuses the
//     refresh (held until the page listens): the Connections page shows the
//     revoked connection's notice; the vault's passphrase is then changed
//     behind the program's saved one;
//  3. the vault stays locked: its notice shows, a wrong passphrase is refused
//     in it and the right one unlocks the vault;
//  4. the saved passphrase file is damaged: start-up still comes up, the
//     notice names the file and leads to the security settings, where Reset
//     Vault asks first (by keys, its question holds the focus and passes the
//     rules in both themes; Escape keeps the vault), and the vault unlocks
//     and takes a new passphrase, which the next start uses;
//  5. a gateway that cannot start: the start-up overlay shows the phase and
//     the reason and offers to try again, is the page's main landmark, and
//     passes the WCAG 2.1 A and AA rules in both themes; "Try again" ends the
//     program and a new one comes up on the same folders (the gateway now
//     starts);
//  6. a data folder that cannot be written (a read-only mount, or a folder
//     closed to its user where the account is not root): the window opens on
//     the failure screen with the system's words and what to do, and the
//     program opens nothing of the folder.
// Screenshots as artifacts, and measurements.json with the time from the
// failure event to the overlay showing it.
//   node notices.e2e.mjs <kelo> <kelo_fake_gateway> <kelo_fake_services> <artifact folder>
import { Key } from 'selenium-webdriver';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checkAudit, keyboardRound, keys, waitForFocus } from './dialogs.mjs';
import {
  alive, backendReady, check, installFakeGateway, invoke, launch, markOnboarded, open, pageArguments, portsFree,
  privateFolders, processTable, quit, removeFolders, reportMeasurements, screenshot, shots as shotsAt, showLogs,
  sleep, startServices, startSignedIn, stopServices, text, until,
} from './harness.mjs';

const { kelo, fakeGateway, fakeServices, artifacts } = pageArguments('notices.e2e.mjs');

const USER = { email: 'e2e-notices@example.com', password: 'e2e-password-4', name: 'Notice Reader' };
const PROVIDER = 'e2e-drive';
const VAULT_PASSPHRASE = 'e2e vault passphrase 9';
const measurements = {};
const shots = (session, name) => shotsAt(session, name, artifacts);
const pathname = (driver) => driver.executeScript('return location.pathname');
const exists = (driver, selector) => driver.executeScript('return !!document.querySelector(arguments[0])', selector);
const logsOf = (folders) => (fs.existsSync(folders.logDir)
  ? fs.readdirSync(folders.logDir).map((f) => fs.readFileSync(path.join(folders.logDir, f), 'utf8')).join('\n') : '');

// A provider whose tokens a local program uses (the refresh loop keeps only
// those fresh), connected by OAuth at the fake provider.
function catalogue(services) {
  return [{
    providerId: PROVIDER, displayName: 'E2E Drive', description: 'Files kept by the test provider.', category: 'productivity',
    iconSlug: PROVIDER, transport: 'stdio', tier: 1, isOfficial: true, tags: ['e2e'],
    auth: { authType: 'oauth2', authUrl: `${services.provider}/authorize`, tokenUrl: `${services.provider}/token`,
      scopes: ['files.read'], clientId: 'catalogue-client', clientSecret: 'catalogue-secret' },
  }];
}

const bytes = (text) => [...Buffer.from(text, 'utf8')];

// A launch on kept folders, up to a ready back end.
async function relaunch(folders) {
  await portsFree();
  const session = await launch(kelo, folders);
  session.folders = folders;
  await backendReady(session.driver);
  return session;
}

// Into the main layout at `route`: past the sign-in page when the launch
// starts signed out, without loading the page anew (its listeners stay).
async function intoLayout(driver, route, selector) {
  await markOnboarded(driver);
  if ((await pathname(driver)) === '/login') {
    await driver.findElement({ css: '.login-email' }).sendKeys(USER.email);
    await driver.findElement({ css: '.login-password' }).sendKeys(USER.password);
    await driver.findElement({ css: '.submit-login' }).click();
    await until(async () => (await pathname(driver)) !== '/login', 30000, 'the e-mail sign-in left the sign-in page');
  }
  await open(driver, route, selector);
}

const chip = (driver) => driver.executeScript(`
  const c = document.querySelector('.status-chip');
  return c ? { health: c.dataset.health || '', text: c.innerText.trim() } : null;`);

// 1. The executor gateway dies under the running program: the watchdog's
// restart shows in the status, then "Connected" again.
async function gatewayRestart(session) {
  const { driver } = session;
  await until(async () => (await chip(driver))?.text === 'Connected', 20000, 'the status says "Connected"');
  check(true, 'the status says "Connected" with the gateway running');
  await session.executor.send({ cmd: 'exit', code: 9 }).catch(() => {});  // it ends without answering
  const restarting = await until(async () => {
    const c = await chip(driver);
    return c?.health === 'restarting' ? c : null;
  }, 90000, 'the status showed the restart');
  check(/restarting/i.test(restarting.text), `the status shows the restart ("${restarting.text}")`);
  await screenshot(driver, path.join(artifacts, 'status-restarting.png'));
  await until(async () => (await chip(driver))?.text === 'Connected', 120000, 'the status said "Connected" again');
  check(true, 'after the restart the status says "Connected" again');
  await screenshot(driver, path.join(artifacts, 'status-connected-again.png'));
}

// A connection whose refresh is due, stored as the token vault keeps one.
async function storeConnection(driver) {
  const now = Date.now();
  const record = {
    providerId: PROVIDER, accessTokenBytes: bytes('e2e-access-old'), accessRefreshBytes: bytes('e2e-refresh-unknown'),
    expiresAt: new Date(now + 120000).toISOString(), scopes: ['files.read'], isActive: true,
    createdAt: new Date(now).toISOString(), updatedAt: new Date(now).toISOString(),
  };
  const stored = await invoke(driver, 'vault_set', { field_path: `mcp.connections.${PROVIDER}`, value: record });
  check(stored.ok, `a provider connection is stored (${JSON.stringify(stored)})`);
}

// 2. The refresh at start-up is refused by the provider; its reply is held
// until the page listens, then the notice shows on the Connections page.
async function revokedConnection(folders, services) {
  await services.control.send({ cmd: 'provider_hold', status: 400,
    body: { error: 'invalid_grant', error_description: 'refresh token revoked' } });
  const session = await relaunch(folders);
  try {
    const { driver } = session;
    const refresh = await until(async () => (await services.control.send({ cmd: 'provider_requests' })).requests
      .find((r) => r.method === 'POST' && r.target === '/token'), 60000, 'the refresh loop asked the provider');
    check(new URLSearchParams(refresh.body).get('refresh_token') === 'e2e-refresh-unknown',
      'the refresh loop sends the stored refresh token to the provider');
    // The page has listened since its overlay went; now the provider refuses.
    const released = await services.control.send({ cmd: 'provider_release' });
    check(released.released === 1, `the provider answers the held refresh (${JSON.stringify(released)})`);
    await until(() => logsOf(folders).includes(`Failed to refresh token for ${PROVIDER}`), 30000, 'the refresh failed');
    await intoLayout(driver, '/kelo-connections', `.card[data-id="${PROVIDER}"]`);
    const notice = await until(async () => text(driver, `.revoked-notice[data-id="${PROVIDER}"]`), 20000,
      'the Connections page showed the revoked connection');
    check(notice.includes('E2E Drive was disconnected'), `the notice names the connection ("${notice.split('\n')[0]}")`);
    check(await exists(driver, `.revoked-notice[data-id="${PROVIDER}"] .reconnect`), 'the notice offers to connect it again');
    check(!(await exists(driver, `.card[data-id="${PROVIDER}"] .status-connected`)), 'its card no longer says "Connected"');
    const status = await invoke(driver, 'connections_status');
    check(status.ok && status.value.connections[PROVIDER] === false, 'the back end holds the connection as inactive');
    await shots(session, 'connection-revoked');

    // Behind the program's back, the vault gets a passphrase its saved one is not.
    const saved = path.join(folders.env.KELO_HOME, '.vault_passphrase');
    const machine = fs.readFileSync(saved);
    const changed = await invoke(driver, 'passphrase_set', { new_passphrase: VAULT_PASSPHRASE });
    check(changed.ok, `the vault takes a new passphrase (${JSON.stringify(changed)})`);
    await quit(session);
    fs.writeFileSync(saved, machine, { mode: 0o600 });
  } catch (e) {
    await quit(session);
    throw e;
  }
}

// 3. The saved passphrase does not open the vault: the notice says so and its
// own field unlocks it.
async function lockedVault(folders) {
  const session = await relaunch(folders);
  try {
    const { driver } = session;
    await until(() => exists(driver, '.vault-notice .vault-passphrase'), 30000, 'the locked-vault notice showed');
    const title = await text(driver, '.vault-notice-title');
    check(title === 'Your vault is still locked', `the notice says the vault stayed locked ("${title}")`);
    check((await text(driver, '.vault-notice-text')).includes('If you set a vault passphrase yourself, enter it here'), 'the notice says where to unlock it');
    const locked = await invoke(driver, 'vault_status');
    check(locked.ok && locked.value.unlocked === false, 'the vault is locked');
    await shots(session, 'vault-locked');

    const field = await driver.findElement({ css: '.vault-passphrase' });
    await field.sendKeys('not the passphrase');
    await driver.findElement({ css: '.vault-unlock' }).click();
    const refused = await until(async () => text(driver, '.vault-notice-error'), 30000, 'the wrong passphrase was refused');
    check(refused.length > 0, `a wrong passphrase is refused in the notice ("${refused}")`);
    await field.clear();
    await field.sendKeys(VAULT_PASSPHRASE);
    await driver.findElement({ css: '.vault-unlock' }).click();
    await until(async () => (await text(driver, '.vault-notice-title')) === 'Vault unlocked.', 30000, 'the notice said the vault is unlocked');
    check(true, 'the right passphrase typed in the notice unlocks the vault');
    await screenshot(driver, path.join(artifacts, 'vault-unlocked.png'));
    const unlocked = await invoke(driver, 'vault_status');
    check(unlocked.ok && unlocked.value.unlocked === true, 'the vault is unlocked');
    const kept = await invoke(driver, 'vault_get', { field_path: `mcp.connections.${PROVIDER}` });
    check(kept.ok && kept.value.value && kept.value.value.isActive === false, 'the unlocked vault reads the revoked connection');
    await until(async () => !(await exists(driver, '.vault-notice')), 20000, 'the notice closed');
  } finally {
    await quit(session);
  }
}

// 4. A damaged saved passphrase stops nothing: the notice names the file and
// leads to the settings, where the vault unlocks and takes a new passphrase.
async function damagedPassphraseFile(folders) {
  const saved = path.join(folders.env.KELO_HOME, '.vault_passphrase');
  const junk = Buffer.from([1, ...bytes('junk-junk-junk!'), 0xfe, 0x7f]);
  check(junk.length === 18, 'the damaged file holds 18 bytes');
  fs.writeFileSync(saved, junk, { mode: 0o600 });
  let session = await relaunch(folders);
  try {
    const { driver } = session;
    check(true, 'start-up reaches a ready back end with the damaged passphrase file');
    await intoLayout(driver, '/kelo-chat', '.vault-notice .vault-notice-detail');
    const detail = await text(driver, '.vault-notice-detail');
    const reason = `The vault passphrase file ${saved} is damaged (it holds no sealed passphrase)`;
    check(detail.includes(reason), `the notice names the file and says it is damaged ("${detail}")`);
    check(detail.split(saved).length === 2, 'the notice names the file once');
    check(fs.readFileSync(saved).equals(junk), 'the damaged file is kept as it was');
    const logs = logsOf(folders);
    check(logs.includes(`Vault auto-unlock failed: ${reason} (${saved})`), 'the log names the file');
    await shots(session, 'vault-damaged-notice');

    await driver.findElement({ css: '.vault-notice-settings' }).click();
    await until(async () => (await pathname(driver)) === '/kelo-settings/security', 20000, 'the notice led to the security settings');
    await until(() => exists(driver, '.vault-unlock-input'), 20000, 'the settings offer to unlock the vault');
    check((await text(driver, '.vault-state')).includes('The vault is locked'), 'the settings say the vault is locked');
    check((await text(driver, '.security-locked')).includes('Kelo cannot tell whether a security passphrase is set'),
      'the security passphrase is not claimed unset while the vault is locked');
    check(!(await exists(driver, '.save-passphrase')), 'no "Set Passphrase" while the vault is locked');
    await shots(session, 'vault-settings-locked');
    // Reset Vault asks first; by keys the question holds Tab and Shift+Tab,
    // passes the rules in both themes, and Escape keeps the vault.
    await until(() => exists(driver, '.vault-reset-button'), 20000, 'the locked vault offers Reset Vault');
    await driver.executeScript('document.querySelector(".vault-reset-button").focus()');
    await keys(driver, Key.ENTER);
    await until(() => exists(driver, 'app-confirm-dialog [role="dialog"]'), 10000, 'Enter on Reset Vault asks first');
    await waitForFocus(driver, 'app-confirm-dialog .btn-secondary', 'the reset question takes the focus on Cancel');
    await keyboardRound(driver, 'app-confirm-dialog [role="dialog"]', 'the reset question');
    await checkAudit(driver, '/kelo-settings/security', 'vault-reset-question', artifacts);
    await keys(driver, Key.ESCAPE);
    await until(async () => !(await exists(driver, 'app-confirm-dialog')), 10000, 'Escape closes the reset question');
    await waitForFocus(driver, '.vault-reset-button', 'Escape closes the reset question and the focus is back on Reset Vault');
    check((await text(driver, '.vault-state')).includes('The vault is locked'), 'Escape keeps the vault as it was');

    const field = await driver.findElement({ css: '.vault-unlock-input' });
    await field.sendKeys(VAULT_PASSPHRASE);
    await driver.findElement({ css: '.vault-unlock-button' }).click();
    await until(async () => (await text(driver, '.vault-state')).includes('The vault is unlocked.'), 30000, 'the settings unlocked the vault');
    check(true, 'the vault unlocks from the settings');
    await until(async () => !(await exists(driver, '.vault-notice .vault-passphrase')), 20000, 'the notice took the unlock');
    const kept = await invoke(driver, 'vault_get', { field_path: `mcp.connections.${PROVIDER}` });
    check(kept.ok && kept.value.value && kept.value.value.providerId === PROVIDER, 'the unlocked vault holds its entries');
    await shots(session, 'vault-settings-unlocked');

    const next = 'e2e vault passphrase 10';
    await driver.findElement({ css: '.vault-new-input' }).sendKeys(next);
    await driver.findElement({ css: '.vault-set-button' }).click();
    await until(async () => (await text(driver, '[role="status"]')).includes('Vault passphrase changed.'), 30000,
      'the settings set the new vault passphrase');
    check(!fs.readFileSync(saved).equals(junk), 'the new passphrase replaced the damaged file');
    await shots(session, 'vault-passphrase-set');
    await quit(session);
    session = null;

    // The next start opens the vault with it, and shows no notice.
    session = await relaunch(folders);
    const status = await invoke(session.driver, 'vault_status');
    check(status.ok && status.value.unlocked === true, 'the next start unlocks the vault with the new passphrase');
    const startup = await invoke(session.driver, 'startup_status');
    check(startup.ok && startup.value.vault_unlock_failed === false, 'the next start reports no vault failure');
  } finally {
    if (session) await quit(session);
  }
}

// The kelo processes (not the driver's, which has ended) that run on `folders`.
function programsOn(folders) {
  const program = fs.realpathSync(kelo);
  const found = [];
  for (const pid of processTable().keys()) {
    try {
      if (fs.realpathSync(`/proc/${pid}/exe`) !== program) continue;
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes(`KELO_HOME=${folders.env.KELO_HOME}`)) found.push(pid);
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

async function endProgram(pid) {
  try { process.kill(pid, 'SIGTERM'); } catch { return; }
  for (let i = 0; i < 300 && alive(pid); i++) await sleep(100);
  if (alive(pid)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
  }
}

// 4. A gateway that cannot start: the overlay says where start-up stopped and
// why, and "Try again" starts the program anew.
async function startupFailure(services) {
  const folders = privateFolders('kelo-e2e-fail-');
  folders.env.KELO_CLOUD_URL = services.cloud;
  const flag = path.join(folders.root, 'gateway-fails');
  fs.writeFileSync(flag, '');
  await installFakeGateway(fakeGateway, folders.env.KELO_HOME, [18789, 18790], { failWhile: flag });
  let session;
  let relaunched;
  let failed = true;
  try {
    await portsFree();
    session = await launch(kelo, folders);
    const { driver } = session;
    // When the failure comes after this, the page says when the event came and when the overlay showed it.
    await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const seen = window.__e2eFailure = {};
      new MutationObserver(() => {
        if (!seen.shown && document.querySelector('.startup-failure')) seen.shown = performance.now();
      }).observe(document.body, { childList: true, subtree: true });
      window.__KELO_SHELL__.listen('startup_failed', () => { seen.event = performance.now(); }).then(done, done);`);
    await until(() => exists(driver, '.startup-failure'), 150000, 'the overlay showed the failure');
    const status = await invoke(driver, 'startup_status');
    check(status.ok && status.value.failed && status.value.failed.phase === 'process',
      `the back end reports a failed start in phase "process" (${JSON.stringify(status.value)})`);
    const reason = status.value.failed.reason;
    const phase = await text(driver, '.startup-phase');
    check(phase === 'The agent engine did not start.', `the overlay names the phase in plain words ("${phase}")`);
    const shown = await text(driver, '.startup-reason');
    check(shown.trim() === reason.trim(), `the overlay shows the reason ("${shown.split('\n')[0]}")`);
    check(!(await exists(driver, '.startup-spinner')), 'no spinner turns any more');
    check((await text(driver, '.startup-retry')).trim() === 'Try again', 'the overlay offers to try again');
    check((await text(driver, '.startup-logs')).includes(path.join('kelo', 'logs')), 'the overlay names the log folder');
    const seen = await driver.executeScript('return window.__e2eFailure');
    measurements.startup_failed_event_to_overlay_ms = seen.event && seen.shown ? Number((seen.shown - seen.event).toFixed(1)) : null;
    await shots(session, 'startup-failed');
    await checkAudit(driver, '/', 'startup-failure', artifacts);
    const landmark = await driver.executeScript(`const m = document.querySelectorAll('main');
      return m.length === 1 && !!m[0].closest('.startup-overlay') && !!m[0].querySelector('.startup-failure')`);
    check(landmark, 'the failure screen is the page\'s one main landmark, the failure inside it');
    // Each step's icon says its state in words, not by its colour alone.
    const icons = await driver.executeScript(`return [...document.querySelectorAll('.startup-overlay li[data-status]')]
      .map((li) => li.dataset.status + ':' + (li.querySelector('span > [role="img"]')?.getAttribute('aria-label') || ''))`);
    check(JSON.stringify(icons) === JSON.stringify(['done:done', 'error:failed', 'pending:waiting', 'pending:waiting']),
      `the steps' icons are named done, failed and waiting (${icons.join(', ')})`);

    // The gateway starts from now on; "Try again" starts the program anew.
    fs.rmSync(flag);
    const old = session.pid;
    const retry = await driver.findElement({ css: '.startup-retry' });
    await retry.click().catch(() => {});  // the window may close before the click is answered
    await until(() => !alive(old), 60000, 'the program ended for its relaunch');
    check(true, 'Try again ends the program');
    relaunched = await until(() => programsOn(folders).find((p) => p !== old), 60000, 'a new program started on the same folders');
    await until(() => logsOf(folders).includes('[Setup] Asynchronous initialization complete.'), 120000,
      'the new program came up');
    const logs = logsOf(folders);
    check(!logs.includes('Handed the launch over to the running instance.'), 'the new program is the running instance, not a hand-over');
    check((logs.match(/Kelo starting\./g) || []).length === 2, 'the program started twice on these folders');
    check(true, 'the relaunched program reaches a ready back end');
    failed = false;
  } finally {
    if (relaunched) await endProgram(relaunched);
    for (const p of programsOn(folders)) await endProgram(p);
    await quit(session);
    if (failed) showLogs(folders.logDir);
    removeFolders(folders.root);
  }
}

// 6. A data folder Kelo cannot write: the failure screen, not an exit
// before any window. Root writes through a folder's modes, so for root the
// folder is mounted read-only in a mount namespace of the program's own.
async function readOnlyDataFolder() {
  const folders = privateFolders('kelo-e2e-readonly-');
  const data = folders.env.KELO_HOME;
  if (process.getuid() === 0) {
    folders.execPrefix = `unshare --mount sh -c 'mount --bind -o ro "$KELO_HOME" "$KELO_HOME" && exec "$0" "$@"'`;
  } else {
    fs.chmodSync(data, 0o500);
  }
  let session;
  let failed = true;
  try {
    session = await launch(kelo, folders);
    const { driver } = session;
    await until(() => exists(driver, '.startup-failure'), 60000, 'the window showed the failure screen');
    const status = await invoke(driver, 'startup_status');
    const reason = status.value?.failed?.reason || '';
    check(status.ok && status.value.failed.phase === 'storage' && status.value.ready === false,
      `start-up failed in phase "storage" and is not ready (${JSON.stringify(status.value)})`);
    const lock = path.join(fs.realpathSync(data), '.kelo.lock');
    const words = process.getuid() === 0 ? 'Read-only file system' : 'Permission denied';
    check(reason.includes(`cannot open ${lock}: ${words}`), `the reason is the system's, with the file ("${reason}")`);
    check(reason.includes('then try again'), 'the reason says what to do');
    check((await text(driver, '.startup-phase')) === 'Kelo could not open its saved data.', 'the overlay names the phase');
    check((await text(driver, '.startup-reason')).trim() === reason.trim(), 'the overlay shows the reason');
    check((await text(driver, '.startup-retry')).trim() === 'Try again', 'the overlay offers to try again');
    await shots(session, 'data-folder-read-only');
    const logs = logsOf(folders);
    check(!logs.includes('[Setup] Application home'), 'no back end started on the folder');
    check(fs.readdirSync(data).length === 0, 'nothing was written into the data folder');
    failed = false;
  } finally {
    await quit(session);
    if (failed) showLogs(folders.logDir);
    if (process.getuid() !== 0) fs.chmodSync(data, 0o700);
    removeFolders(folders.root);
  }
}

let exitCode = 0;
let services;
let session;
let folders;
const files = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-e2e-notices-files-'));
try {
  services = await startServices(fakeServices, process.env, ['--files', files]);
  await services.control.send({ cmd: 'cloud_user', ...USER });
  session = await startSignedIn(kelo, fakeGateway, services, {
    user: USER, route: '/kelo-chat',
    seed: (home) => fs.writeFileSync(path.join(home, 'mcp_providers.json'), JSON.stringify(catalogue(services))),
  });
  folders = session.folders;
  await gatewayRestart(session);
  await storeConnection(session.driver);
  session.executor?.close();
  await quit(session);
  session = null;
  await revokedConnection(folders, services);
  await lockedVault(folders);
  await damagedPassphraseFile(folders);
  await startupFailure(services);
  await readOnlyDataFolder();
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
  if (folders) showLogs(folders.logDir);
} finally {
  if (session) {
    session.executor?.close();
    await quit(session);
  }
  stopServices(services);
  if (folders) removeFolders(folders.root);
  removeFolders(files);
  reportMeasurements(artifacts, 'notices', measurements);
}
process.exit(exitCode);
