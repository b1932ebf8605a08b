// The sign-in page, the Account page, Identity & Data and Analytics in the
// real kelo window against the fake gateway (run by a fake `node`) and the
// fake model and cloud services, each a program of its own scripted through
// its control port. Two launches on one set of folders:
//  1. a fresh profile lands on the sign-in page; a forged sign-in link handed
//     over by a second start of the program leaves it there and never reaches
//     the cloud; the e-mail sign-in reaches the start route; Identity & Data
//     saves a profile, shows it masked and reads it back from the vault after
//     a reload; Account shows the developer's balance with Withdraw disabled
//     under $50; Logout returns to the sign-in page;
//  2. over a task database seeded with finished runs and their usage,
//     Analytics shows their counts and cost, and Runs lists them a page at
//     a time as the list scrolls.
// Screenshots at 900 x 600 and 1920 x 1080 as artifacts, no horizontal scroll
// at either size, and measurements.json with the sign-in's timing.
//   node account.e2e.mjs <kelo> <kelo_fake_gateway> <kelo_fake_services> <artifact folder>
import { Key } from 'selenium-webdriver';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  ORIGIN, backendReady, check, cloudSignIn, installFakeGateway, invoke, launch, markOnboarded, open, portHolders,
  portsFree, privateFolders, quit, removeFolders, secondLaunch, shots as shotsAt, showLogs, startServices, text, until,
  pageArguments, reportMeasurements, stopServices,
} from './harness.mjs';

const { kelo, fakeGateway, fakeServices, artifacts } = pageArguments('account.e2e.mjs');

// The program's own gateway ports.
const GATEWAY_PORTS = [18789, 18790];
// A developer who sells skills: $49.99 available, one payout made before.
const USER = { email: 'dana@example.com', password: 'e2e-password-2', name: 'Dana Developer' };
const DEVELOPER = { user_id: 'usr_dana', display_name: 'Dana Developer', is_developer: true };
const BALANCE = {
  available_cents: 4999, held_cents: 1250, paid_out_cents: 25000, stripe_connect_status: 'active',
  stripe_available_cents: 0, stripe_pending_cents: 0, charges_enabled: true,
};
const PAYOUT = { payout_id: 'po_earlier', amount_cents: 25000, created_at: '2026-11-02T10:00:00Z', status: 'completed' };
const FORGED = { access: 'forged-access-token-e2e', refresh: 'forged-refresh-token-e2e' };

const shots = (session, name) => shotsAt(session, name, artifacts);
const measurements = {};
const pathname = (driver) => driver.executeScript('return location.pathname');

// A launch that is ended again when its back end does not come up.
async function start(folders) {
  await portsFree();
  const session = await launch(kelo, folders);
  session.folders = folders;
  try {
    await backendReady(session.driver);
  } catch (e) {
    console.error(`[e2e] the program's ports: ${portHolders()}`);
    await quit(session);
    showLogs(folders.logDir);
    throw e;
  }
  return session;
}

async function onSignInPage(driver, message) {
  try {
    await until(async () => driver.executeScript(
      'return location.pathname === "/login" && !!document.querySelector(".submit-login")'), 30000, '');
  } catch {
    const where = await driver.executeScript('return location.pathname + ": " + document.body.innerText.slice(0, 300)');
    throw new Error(`${message} (at ${where})`);
  }
  check(true, message);
}

const signedIn = async (driver) => {
  const status = await invoke(driver, 'cloud_account_status');
  return status.ok && status.value && status.value.authenticated === true;
};

// A `kelo://auth/callback` link that no sign-in of this program asked for,
// handed over by a second start of the program as the desktop does for a
// link: the page sees it and stays on the sign-in page, and its token never
// goes to the cloud. The back end refuses it too when asked directly.
async function forgedCallback(session, services) {
  const { driver } = session;
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__e2eLinks = [];
    window.__KELO_SHELL__.listen('kelo_protocol', (e) => window.__e2eLinks.push(e.payload && e.payload.action)).then(done, done);`);
  const link = `kelo://auth/callback?access_token=${FORGED.access}&refresh_token=${FORGED.refresh}`;
  const code = await secondLaunch(kelo, session.folders, [link]);
  check(code === 0, `the second start hands the link over and ends (${code})`);
  await until(async () => (await driver.executeScript('return window.__e2eLinks')).includes('auth/callback'), 30000,
    'the running program passes the link to the page');
  check(true, 'the running program passes the forged link to the page');
  const direct = await invoke(driver, 'cloud_oauth_login', { access_token: FORGED.access, refresh_token: FORGED.refresh });
  check(!direct.ok, `cloud_oauth_login without a browser sign-in is refused (${direct.value})`);
  check((await pathname(driver)) === '/login', 'the forged link leaves the sign-in page showing');
  check(!(await driver.executeScript('return !!document.querySelector(".oauth-success, .redirecting")')),
    'the sign-in page shows no success for the forged link');
  check(!(await signedIn(driver)), 'the forged link signs nobody in');
  await forgedNeverSent(services);
}

async function forgedNeverSent(services) {
  const me = (await services.control.send({ cmd: 'cloud_bearers', path: '/auth/me' })).tokens;
  const any = (await services.control.send({ cmd: 'cloud_bearers', path: '' })).tokens;
  check(!me.includes(FORGED.access) && !any.includes(FORGED.access),
    `the cloud saw no request with the forged token (${me.length} /auth/me requests in all)`);
}

// E-mail sign-in on the page, timed from the click on "Sign In" to the
// start route painted.
async function emailSignIn(session) {
  const { driver } = session;
  await markOnboarded(driver);
  await driver.findElement({ css: '.login-email' }).sendKeys(USER.email);
  await driver.findElement({ css: '.login-password' }).sendKeys(USER.password);
  await driver.executeScript(`
    const seen = window.__e2eSignIn = {};
    document.addEventListener('click', (e) => {
      if (!seen.click && e.target.closest('.submit-login')) seen.click = performance.now();
    }, true);
    const painted = () => {
      if (seen.click && location.pathname === '/' && document.querySelector('#chat-input') && !seen.asked) {
        seen.asked = true;
        requestAnimationFrame(() => { seen.painted = performance.now(); });
      }
    };
    new MutationObserver(painted).observe(document.body, { childList: true, subtree: true });`);
  await driver.findElement({ css: '.submit-login' }).click();
  let seen;
  try {
    seen = await until(async () => {
      const s = await driver.executeScript('return window.__e2eSignIn');
      return s.painted ? s : null;
    }, 30000, '');
  } catch {
    const where = await driver.executeScript('return location.pathname + ": " + document.body.innerText.slice(0, 300)');
    throw new Error(`the e-mail sign-in reached the start route (at ${where})`);
  }
  check((await pathname(driver)) === '/', 'the e-mail sign-in against the fake cloud reaches the start route');
  check(await signedIn(driver), 'the back end holds the signed-in account');
  measurements.sign_in_click_to_start_route_painted_ms = Number((seen.painted - seen.click).toFixed(1));
  measurements.sign_in_target_ms = 300;
}

// Sets an input's value as typing does, for fields WebDriver cannot type
// into in every locale (the date field).
const setInput = (driver, selector, value) => driver.executeScript(`
  const el = document.querySelector(arguments[0]);
  el.value = arguments[1];
  el.dispatchEvent(new Event('input', { bubbles: true }));`, selector, value);

const PROFILE_TYPED = {
  first_name: 'ada', last_name: 'LOVELACE', email: 'ada@example.com', phone: '555.867.5309',
  street_address: '12 analytical engine rd', city: '  london ', state: 'ca', zip_code: '94105', country: 'united kingdom',
  ssn: '123-45-6789', drivers_license: 'D1234567',
};
const BIRTH_DATE = '1815-12-10';

async function viewRows(driver) {
  return driver.executeScript(`
    const rows = {};
    for (const r of document.querySelectorAll('.view-card .view-row')) rows[r.dataset.field] = r.querySelector('dd').innerText.trim();
    return rows;`);
}

function checkMasked(rows, when) {
  check(rows.name === 'Ada Lovelace' && rows.phone === '(555) 867-5309' && rows.email === 'ada@example.com',
    `${when}: the view shows the normalised name, e-mail and phone (${rows.name}, ${rows.email}, ${rows.phone})`);
  check(rows.address === '12 Analytical Engine Rd\nLondon, CA 94105' && rows.country === 'United Kingdom',
    `${when}: the view shows the address (${JSON.stringify(rows.address)}, ${rows.country})`);
  check(rows.date_of_birth === '**/**/1815' && rows.ssn === '***-**-6789' && rows.drivers_license === '****4567',
    `${when}: the sensitive fields show masked (${rows.date_of_birth}, ${rows.ssn}, ${rows.drivers_license})`);
}

async function identity(session) {
  const { driver } = session;
  await open(driver, '/kelo-settings/my-info', '.edit-card .sensitive-fields');
  check(true, 'Identity & Data opens in the edit mode with the sensitive fields open (no passphrase set)');
  for (const [key, value] of Object.entries(PROFILE_TYPED)) {
    await driver.findElement({ css: `.edit-card .field-${key}` }).sendKeys(value);
  }
  await setInput(driver, '.field-date_of_birth', BIRTH_DATE);
  await driver.findElement({ css: '.save-profile' }).click();
  try {
    await until(async () => driver.executeScript('return !!document.querySelector(".view-card")'), 20000, '');
  } catch {
    throw new Error(`Save Profile switched to the view mode (the page says: ${await text(driver, 'app-banner')})`);
  }
  check((await text(driver, 'app-banner')).includes('Profile saved and encrypted in vault.'), 'Save Profile says the profile is saved');
  checkMasked(await viewRows(driver), 'after saving');
  const body = await text(driver, 'body');
  check(!body.includes('123-45-6789') && !body.includes('D1234567') && !body.includes('12/10'),
    'the clear sensitive values are nowhere on the page');
  const stored = await invoke(driver, 'vault_get', { field_path: 'user_profile' });
  const value = stored.value && stored.value.value;
  check(stored.ok && value && value.city === 'London' && value.state === 'CA' && value.ssn === '123-45-6789' &&
    value.date_of_birth === BIRTH_DATE, `the vault holds the normalised profile (${stored.ok ? Object.keys(value || {}).join(',') : stored.value})`);

  // A reload with the view mode of the session forgotten: what shows comes
  // from the vault.
  await driver.executeScript('sessionStorage.clear()');
  await driver.navigate().refresh();
  await backendReady(driver);
  await until(async () => driver.executeScript(
    'return location.pathname === "/kelo-settings/my-info" && !!document.querySelector(".view-card .view-row")'), 30000,
  'Identity & Data shows the stored profile after a reload');
  checkMasked(await viewRows(driver), 'after a reload');
  await shots(session, 'identity');
}

async function account(session, services) {
  const { driver } = session;
  await open(driver, '/kelo-settings/account', '.account-card');
  await until(async () => (await text(driver, '.amount-available')) === '$49.99', 20000, 'Available shows $49.99');
  check(true, 'Account shows the developer\'s available balance of $49.99');
  check((await text(driver, '.account-name')) === DEVELOPER.display_name && (await text(driver, '.account-email')) === USER.email,
    `Account shows the signed-in account (${await text(driver, '.account-name')}, ${await text(driver, '.account-email')})`);
  check((await text(driver, '.amount-held')) === '$12.50' && (await text(driver, '.amount-paid')) === '$250.00',
    'In Escrow and Withdrawn show the fake\'s balance');
  check((await text(driver, '.connect-badge')).trim() === 'Active', 'the payout account shows Active');
  const withdraw = await driver.findElement({ css: '.withdraw' });
  check(!(await withdraw.isEnabled()) && (await withdraw.getText()).trim() === 'Withdraw $49.99',
    `Withdraw is disabled under $50 and names the balance (${await withdraw.getText()})`);
  await until(async () => (await text(driver, '.payout-row')).includes('$250.00'), 20000, 'Recent Payouts lists the payout');
  check((await text(driver, '.payout-row')).includes('completed'), 'Recent Payouts shows the payout completed');
  await until(async () => driver.executeScript('return !!document.querySelector(".save-dev-profile")'), 20000,
    'the developer profile loads');
  await shots(session, 'account');
  // A click on the disabled button (which the driver may refuse) asks for nothing.
  await withdraw.click().catch(() => {});
  const withdrawals = (await services.control.send({ cmd: 'cloud_requests' })).requests.filter((r) => r.target === '/developer/withdraw');
  check(withdrawals.length === 0, 'no withdrawal was asked for');

  await driver.findElement({ css: '.logout' }).click();
  await onSignInPage(driver, 'Logout returns to the sign-in page');
  await until(async () => !(await signedIn(driver)), 20000, 'the back end signed out');
  check(true, 'the back end holds no account after Logout');
}

// Finished runs and their usage, in the tables the program made on its
// first launch. Usage counts for a run by the run's id; a usage row of no
// run in the queue is left out of the totals.
const NOW = Math.floor(Date.now() / 1000);
const RUNS = [
  { id: 'e2e-run-1', status: 'completed', ago: 3600, seconds: 20, tokens: 1000, cost: 0.25 },
  { id: 'e2e-run-2', status: 'completed', ago: 7200, seconds: 40, tokens: 2000, cost: 0.5 },
  { id: 'e2e-run-3', status: 'completed', ago: 86400 + 3600, seconds: 60, tokens: 3000, cost: 1.0 },
  { id: 'e2e-run-4', status: 'failed', ago: 86400 + 7200, seconds: null, tokens: 500, cost: 0.05 },
];
const ORPHAN_USAGE = { id: 'e2e-no-such-run', tokens: 90000, cost: 5.0 };
// Older runs, added once Analytics is checked, that take the Runs page past its first page.
const OLD_RUNS = 70;

function seedRuns(dataDir) {
  const db = path.join(dataDir, 'kelo.db');
  const q = (s) => `'${String(s).replace(/'/g, "''")}'`;
  const sql = ['BEGIN;'];
  for (const r of RUNS) {
    const created = NOW - r.ago;
    const done = r.seconds === null ? 'NULL' : created + 5 + r.seconds;
    sql.push(`INSERT INTO task_queue (id, instruction, status, created_at, started_at, completed_at, error) VALUES (${q(r.id)}, ${q(`Seeded run ${r.id}`)}, ${q(r.status)}, ${created}, ${created + 5}, ${done}, ${r.status === 'failed' ? q('seeded failure') : 'NULL'});`);
    sql.push(`INSERT INTO task_usage (task_id, prompt_tokens, completion_tokens, total_tokens, cost_usd, model, provider, created_at) VALUES (${q(r.id)}, ${r.tokens / 2}, ${r.tokens / 2}, ${r.tokens}, ${r.cost}, 'gpt-fake', 'openai', ${created});`);
  }
  sql.push(`INSERT INTO task_usage (task_id, total_tokens, cost_usd, created_at) VALUES (${q(ORPHAN_USAGE.id)}, ${ORPHAN_USAGE.tokens}, ${ORPHAN_USAGE.cost}, ${NOW});`);
  sql.push('COMMIT;');
  execFileSync('sqlite3', [db], { input: sql.join('\n') });
}

const haveSqlite = () => {
  try {
    execFileSync('sqlite3', ['-version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};

async function analytics(session) {
  const { driver } = session;
  await open(driver, '/kelo-settings/analytics', '.summary-cards, .analytics-empty');
  await until(async () => driver.executeScript('return !document.querySelector(".analytics-loading")'), 20000, 'Analytics loads');
  const card = async (name) => (await text(driver, `.card-${name} .value`)).trim();
  const note = async (name) => (await text(driver, `.card-${name} .note`)).trim();
  check(!!(await driver.executeScript('return document.querySelector(".summary-cards")')),
    `Analytics shows the seeded runs (${(await text(driver, 'main')).replace(/\s+/g, ' ').slice(0, 160)})`);
  check((await card('tasks')) === '3' && (await note('tasks')) === '4 total, 1 failed',
    `Tasks Completed counts the runs (${await card('tasks')}, ${await note('tasks')})`);
  check((await card('cost')) === '$1.80' && (await note('cost')) === 'across 4 tasks',
    `Total Cost adds the runs' usage, not usage of no run (${await card('cost')}, ${await note('cost')})`);
  check((await card('duration')) === '40s', `Avg Duration averages the finished runs (${await card('duration')})`);
  check((await card('tokens')) === '6.5K', `Total Tokens adds the runs' tokens (${await card('tokens')})`);
  const skills = await text(driver, '.skill-row');
  check(skills.includes('chat') && skills.includes('$1.80'), `Per-Skill Breakdown lists the runs under chat (${skills.replace(/\s+/g, ' ')})`);
  const days = new Set(RUNS.map((r) => new Date((NOW - r.ago) * 1000).toISOString().slice(0, 10))).size;
  const rows = await driver.executeScript('return document.querySelectorAll(".day-row").length');
  check(rows === days, `Daily Activity has one line a day (${rows} of ${days})`);
  await shots(session, 'analytics');
}

// Runs shows the newest page at once and the older runs as its end scrolls
// into view, each run once, until every seeded run is listed.
async function runPages(session, dataDir) {
  const { driver } = session;
  const sql = ['BEGIN;'];
  for (let i = 0; i < OLD_RUNS; i++) {
    const created = NOW - 30 * 86400 - i * 3600;
    sql.push(`INSERT INTO task_queue (id, instruction, status, created_at, started_at, completed_at) VALUES ('e2e-old-${i}', 'Older run ${i}', 'completed', ${created}, ${created + 1}, ${created + 2});`);
  }
  sql.push('COMMIT;');
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', path.join(dataDir, 'kelo.db')], { input: sql.join('\n') });
  await open(driver, '/kelo-tasks/history', '.runs-table');
  const ids = () => driver.executeScript(
    'return [...document.querySelectorAll(".runs-table .run-row td:first-child")].map((td) => td.innerText.trim())');
  const total = RUNS.length + OLD_RUNS;
  await until(async () => (await ids()).length >= 50, 20000, 'Runs shows its first page');
  const first = await ids();
  check(first.length === 50 && first[0] === 'e2e-run-1', `the first page holds the newest fifty runs (${first.length}, ${first[0]})`);
  await until(async () => {
    await driver.executeScript('document.querySelector(".load-more")?.scrollIntoView({ block: "end" })');
    return (await ids()).length >= total;
  }, 30000, `scrolling down lists all ${total} runs`);
  const all = await ids();
  check(all.length === total && new Set(all).size === total, `every run is listed once (${all.length}, ${new Set(all).size} distinct)`);
  check(all[total - 1] === `e2e-old-${OLD_RUNS - 1}`, `the oldest run comes last (${all[total - 1]})`);
  check(!(await driver.executeScript('return !!document.querySelector(".load-more")')), 'no more runs are offered after the last');
}

async function firstLaunch(services, folders) {
  let session;
  let failed = true;
  try {
    session = await start(folders);
    const { driver } = session;
    await onSignInPage(driver, 'a fresh profile lands on the sign-in page');
    check((await driver.getTitle()) === 'Sign In | Kelo App', `the sign-in page has its title (${await driver.getTitle()})`);
    await shots(session, 'sign-in');
    await forgedCallback(session, services);
    await emailSignIn(session);
    await identity(session);
    await account(session, services);
    await forgedNeverSent(services);
    failed = false;
  } finally {
    await quit(session);
    if (failed) showLogs(folders.logDir);
  }
}

async function secondStart(folders) {
  let session;
  let failed = true;
  try {
    session = await start(folders);
    const { driver } = session;
    await onSignInPage(driver, 'after Logout the next launch starts signed out');
    await cloudSignIn(driver, USER);
    await driver.get(`${ORIGIN}/kelo-settings/analytics`);
    await backendReady(driver);
    await analytics(session);
    await runPages(session, folders.env.KELO_HOME);
    const kept = await invoke(driver, 'vault_get', { field_path: 'user_profile' });
    check(kept.ok && kept.value && kept.value.value && kept.value.value.first_name === 'Ada',
      'the vault keeps the profile across launches');
    failed = false;
  } finally {
    await quit(session);
    if (failed) showLogs(folders.logDir);
  }
}

let exitCode = 0;
let services;
let folders;
try {
  services = await startServices(fakeServices, process.env);
  await services.control.send({ cmd: 'cloud_user', ...USER });
  const dev = await services.control.send({ cmd: 'cloud_account_fields', email: USER.email, fields: DEVELOPER });
  if (!dev.ok) throw new Error(`the fake cloud made the developer (${JSON.stringify(dev)})`);
  await services.control.send({ cmd: 'cloud_balance', balance: BALANCE });
  await services.control.send({ cmd: 'cloud_payout', payout: PAYOUT });

  folders = privateFolders();
  folders.env.KELO_CLOUD_URL = services.cloud;
  await installFakeGateway(fakeGateway, folders.env.KELO_HOME, GATEWAY_PORTS);
  await firstLaunch(services, folders);
  const db = path.join(folders.env.KELO_HOME, 'kelo.db');
  if (!haveSqlite()) {
    console.log('# skip - Analytics and Runs over seeded runs: the sqlite3 program is not installed');
  } else if (!fs.existsSync(db)) {
    throw new Error(`the first launch made ${db}`);
  } else {
    seedRuns(folders.env.KELO_HOME);
    await secondStart(folders);
  }
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
} finally {
  stopServices(services);
  if (folders) removeFolders(folders.root);
  reportMeasurements(artifacts, 'account', measurements);
}
process.exit(exitCode);
