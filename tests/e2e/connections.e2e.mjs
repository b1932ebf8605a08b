// The Connections page and its bank and brokerage dialogs in the real kelo
// window, signed in, against the fake gateway and the fake services program
// with its connection fakes: one tool provider (authorization server and MCP
// endpoint), the bank API over mutual TLS with a throwaway CA, and the
// brokerage API. A recording browser stands in for the system's. One launch:
// the catalogue with the test providers and live statuses; the relay card
// following the gateway's extension status; an OAuth connect completed
// through the cloud relay's poll; a typed key that ends connected with the
// server's tools listed (each tool's switch and Test button named with the
// tool, as a screen reader computes the names, and the dialog with its
// "Connected" pill passing the WCAG 2.1 A and AA rules in both themes) and a
// tool test from the panel answering; a local server whose exact command is
// shown for approval before it runs, then connected with its tools listed
// and tested the same way; the bank
// dialog importing the certificate zip through the real file chooser and
// listing the enrollment the harness completes as the Connect page would;
// the brokerage dialog listing the fake's authorization and switching
// auto-trade. Screenshots at 900 x 600 and 1920 x 1080 as artifacts, no
// horizontal scroll at either size, and measurements.json with the search's
// keystroke-to-paint times.
//   node connections.e2e.mjs <kelo> <kelo_fake_gateway> <kelo_fake_services> <artifact folder>
import { Key } from 'selenium-webdriver';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, invoke, open, recordingBrowser, removeFolders, shots as shotsAt, sleep, startServices, startSignedIn,
  stopSession, text, typeIntoFileChooser, until, windowsOf,
  pageArguments, reportMeasurements, stopServices,
} from './harness.mjs';
import { checkAudit } from './dialogs.mjs';

const { kelo, fakeGateway, fakeServices, artifacts } = pageArguments('connections.e2e.mjs');

const USER = { email: 'e2e-connections@example.com', password: 'e2e-password-2', name: 'Connections Tester' };
// The key the user types for the keyed provider, and the one stored ahead.
const TYPED_KEY = 'e2e-typed-key-7Q';
const READY_KEY = 'e2e-ready-key-3F';
const BANK = { token: 'token_e2e_bank', enrollment: 'enr_e2e_1', institution: 'Chase',
  accounts: [{ id: 'acc_e2e_1', name: 'Everyday Checking', last_four: '4321', subtype: 'checking', institution: 'Chase' },
    { id: 'acc_e2e_2', name: 'Rainy Day', last_four: '8765', subtype: 'savings', institution: 'Chase' }] };
const BROKER = {
  authorizations: [{ id: 'auth-e2e-1', brokerage: { slug: 'ALPACA', name: 'Alpaca' }, created_date: '2026-01-02' }],
  accounts: [{ id: 'acc-b1', name: 'Paper Margin', number: '111', type: 'margin', institution_name: 'Alpaca Securities',
    brokerage: { slug: 'ALPACA', name: 'Alpaca' }, brokerage_authorization: { id: 'auth-e2e-1' }, currency: { code: 'USD' } }],
};

const measurements = {};
const shots = (session, name) => shotsAt(session, name, artifacts);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const exists = (driver, selector) => driver.executeScript('return !!document.querySelector(arguments[0])', selector);
const click = (driver, selector) => driver.executeScript(
  'const e = document.querySelector(arguments[0]); if (e) e.click(); return !!e;', selector);
const card = (id) => `.card[data-id="${id}"]`;
const cardConnected = async (driver, id) => (await text(driver, `${card(id)} .status-connected`)).includes('Connected');
// A link as the loopback listeners see it: they listen on 127.0.0.1.
const loopback = (link) => link.replace('://localhost:', '://127.0.0.1:');

// The contrast ratio of each element's text against the background it sits
// on (the first ancestor with one), by WCAG's relative luminance.
const contrasts = (driver, selector) => driver.executeScript(`
  // Any CSS colour (oklch, color-mix …) as sRGB bytes and alpha, through a canvas.
  const ctx = Object.assign(document.createElement('canvas'), { width: 1, height: 1 }).getContext('2d');
  const rgb = (c) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = '#000';
    ctx.fillStyle = c;
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const lum = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const back = (e) => {
    for (; e; e = e.parentElement) {
      const c = rgb(getComputedStyle(e).backgroundColor);
      if (c[3] > 0.5) return c;
    }
    return [255, 255, 255];
  };
  return [...document.querySelectorAll(arguments[0])].filter((e) => e.innerText.trim()).map((e) => {
    const a = lum(rgb(getComputedStyle(e).color)), b = lum(back(e));
    return { text: e.innerText.trim().slice(0, 40), ratio: Number(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)).toFixed(2)) };
  });`, selector);

// Text a user must read stands out from its background (3:1 at least).
async function legible(driver, selector, what) {
  const all = await contrasts(driver, selector);
  const low = all.filter((c) => c.ratio < 3);
  const least = all.length ? Math.min(...all.map((c) => c.ratio)) : 0;
  check(low.length === 0, `${what} is legible (${low.length ? JSON.stringify(low.slice(0, 3)) : `the least contrast is ${least}:1`})`);
}

// The test's providers, as the user's own catalogue file adds them.
function catalogue(services) {
  const remote = (id, name, description, auth) => ({
    providerId: id, displayName: name, description, category: 'productivity', iconSlug: id, auth,
    transport: 'remote_http', mcpUrl: services.provider_mcp, tier: 1, isOfficial: true, tags: ['e2e'],
  });
  return [
    remote('e2e-notes', 'E2E Notes', 'Notes kept by the test provider, connected by OAuth.', {
      authType: 'oauth2', authUrl: `${services.provider}/authorize`, tokenUrl: `${services.provider}/token`,
      scopes: ['notes.read'], clientId: 'catalogue-client', clientSecret: 'catalogue-secret' }),
    remote('e2e-keyed', 'E2E Keys', 'A test provider that takes an API key.', { authType: 'apiKey', scopes: [] }),
    remote('e2e-ready', 'E2E Ready', 'A test provider whose key is stored before the page opens.', { authType: 'apiKey', scopes: [] }),
    // A local server: the fake services' stdio MCP server, run by this Node.js.
    { providerId: 'e2e-local', displayName: 'E2E Local', description: 'A local test server started on approval.',
      category: 'developer', iconSlug: 'e2e-local', auth: { authType: 'none', scopes: [] }, transport: 'stdio',
      command: process.execPath, commandArgs: [services.stdio_mcp], tier: 3, isOfficial: false, tags: ['e2e'] },
  ];
}

// The user's policy lets the panel's tool tests run without asking.
function permissions() {
  return { consent_overrides: { 'e2e-keyed.search': 'observe', 'e2e-local.echo': 'observe' } };
}

// The tools panel of the open dialog lists the server's tools, and a tool
// test from it answers with the server's own reply.
async function toolPanel(driver, count, args, answer, what) {
  const rows = await until(async () => {
    const n = await driver.executeScript('return document.querySelectorAll(".tool-row").length');
    return n > 0 ? n : null;
  }, 30000, `${what}: the tools panel lists tools`);
  check(rows === count, `${what}: the tools panel lists the server's ${count} tools (${rows})`);
  // Each control of a tool's row names the tool: which tool runs without asking, which is tested.
  const unnamed = [];
  let switches = 0;
  for (const row of await driver.findElements({ css: '.tool-row' })) {
    const tool = (await row.findElement({ css: '.font-mono' }).getText()).trim();
    const controls = [...await row.findElements({ css: '.run-freely' }), ...await row.findElements({ css: '.test-tool' })];
    switches += (await row.findElements({ css: '.run-freely' })).length;
    for (const c of controls) {
      const name = await c.getAccessibleName();
      if (!name.includes(tool)) unnamed.push(`"${name}" in the row of ${tool}`);
    }
  }
  check(unnamed.length === 0 && switches > 0,
    `${what}: each tool's run-freely switch (${switches}) and Test button is named with its tool${unnamed.length ? ` (not: ${unnamed.join(', ')})` : ''}`);
  await checkAudit(driver, '/kelo-connections', `tools-${what.replace(/\W+/g, '-')}`, artifacts);
  await click(driver, '.test-tool');
  await until(() => exists(driver, '.tool-args'), 10000, `${what}: the tool test opened`);
  await driver.executeScript(`const a = document.querySelector('.tool-args'); a.value = arguments[0];
    a.dispatchEvent(new Event('input', { bubbles: true }));`, JSON.stringify(args));
  await click(driver, '.run-test');
  const shown = await until(async () => (await text(driver, '.tool-result')) || (await text(driver, '.tool-error')) || null,
    30000, `${what}: the tool test answered`);
  check(shown.includes(answer), `${what}: the tool test shows the server's answer ("${shown.slice(0, 80)}")`);
}

async function localConnect(session, services) {
  const { driver } = session;
  await click(driver, '.tab-community');
  const input = await driver.findElement({ css: 'input.search' });
  await input.clear();
  await input.sendKeys('E2E Local');
  await until(() => exists(driver, `${card('e2e-local')} .connect`), 30000, 'the local server\'s card shows');
  await click(driver, `${card('e2e-local')} .connect`);
  const shown = await until(async () => (await text(driver, '.command-line')) || null, 20000, 'the approval step shows');
  check(shown.trim() === `${process.execPath} ${services.stdio_mcp}`, `the approval shows the exact command ("${shown.trim()}")`);
  // The server notes each start in its working folder, the user's home.
  const started = path.join(session.folders.env.HOME, 'fake_mcp_started');
  check(!fs.existsSync(started), 'nothing ran before the approval');
  await click(driver, '.approve');
  await until(() => cardConnected(driver, 'e2e-local'), 30000, 'the local server\'s card shows "Connected"');
  check(fs.existsSync(started), 'the approved local server started in the user\'s home and connected');
  await toolPanel(driver, 8, { text: 'from the window' }, 'echo: from the window', 'the local server');
  await click(driver, '.done') || await click(driver, '.close');
  // Back to the whole official list for the dialogs that follow.
  await click(driver, '.tab-official');
  await until(() => exists(driver, card('teller-chase')), 10000, 'the official tab is back');
}

async function catalogueAndStatuses(session, services) {
  const { driver } = session;
  await open(driver, '/kelo-connections', card('e2e-notes'));
  const counts = await until(async () => {
    const c = await driver.executeScript(`return { cards: document.querySelectorAll('.card').length,
      total: (document.querySelector('.total-count') || {}).innerText || '' }`);
    return c.cards > 100 ? c : null;
  }, 30000, 'the catalogue filled the page');
  check(true, `the page lists the catalogue (${counts.cards} cards, "${counts.total}")`);
  for (const id of ['e2e-notes', 'e2e-keyed', 'browser-relay', 'snaptrade', 'snaptrade-alpaca', 'teller-chase', 'teller-citizens']) {
    check(await exists(driver, card(id)), `the catalogue shows the ${id} card`);
  }
  const title = await driver.getTitle();
  check(title === 'Connections | Kelo App', `the window title is "${title}"`);
  await legible(driver, '.category-row span, .card .name, .card .description', 'the catalogue\'s text');
  await shots(session, 'connections');

  // A key stored before the page opens shows as connected once it loads.
  const saved = await invoke(driver, 'mcp_save_api_key', { name: 'e2e-ready', api_key: READY_KEY });
  check(saved.ok, `a key stored through the back end (${JSON.stringify(saved)})`);
  await open(driver, '/kelo-chat', '#chat-input');
  await open(driver, '/kelo-connections', card('e2e-ready'));
  await until(() => cardConnected(driver, 'e2e-ready'), 20000, 'the stored key\'s card shows "Connected"');
  check(true, 'the card of a stored connection shows "Connected" from the live statuses');
  check(!(await cardConnected(driver, 'e2e-keyed')), 'a provider without a connection shows unconnected');
  const connectedText = await text(driver, '.connected-count');
  check(/\d+ connected/.test(connectedText), `the header counts the connected ones ("${connectedText.trim()}")`);
  await searchTiming(session);
}

// Keystrokes in the search field on the full catalogue: the time from each
// key to the next frame after the list changed, as a report.
async function searchTiming(session) {
  const { driver } = session;
  const all = await driver.executeScript('return document.querySelectorAll(".card").length');
  await driver.executeScript(`
    const t = window.__e2eSearch = { samples: [], pending: null };
    document.addEventListener('keydown', (e) => { if (e.target.matches('input.search')) t.pending = performance.now(); }, true);
    new MutationObserver(() => {
      if (t.pending === null) return;
      const start = t.pending;
      t.pending = null;
      requestAnimationFrame(() => t.samples.push(performance.now() - start));
    }).observe(document.querySelector('section'), { childList: true, subtree: true });`);
  const input = await driver.findElement({ css: 'input.search' });
  // Each key changes the list: a letter narrows it, Backspace restores it.
  const keys = [];
  for (const letter of 'sgmtcrbw') keys.push(letter, Key.BACK_SPACE);
  for (let i = 0; i < keys.length; i++) {
    await input.sendKeys(keys[i]);
    await until(async () => (await driver.executeScript('return window.__e2eSearch.samples.length')) > i, 10000,
      `the list repainted after keystroke ${i + 1}`);
  }
  const samples = await driver.executeScript('return window.__e2eSearch.samples');
  measurements.search_cards = all;
  measurements.search_keystrokes = samples.length;
  measurements.search_keystroke_to_list_painted_ms_median = Number(median(samples).toFixed(1));
  measurements.search_keystroke_to_list_painted_ms_max = Number(Math.max(...samples).toFixed(1));
  // A letter narrows the list, a Backspace rebuilds the full one.
  measurements.search_narrowing_ms_median = Number(median(samples.filter((_, i) => i % 2 === 0)).toFixed(1));
  measurements.search_restoring_ms_median = Number(median(samples.filter((_, i) => i % 2 === 1)).toFixed(1));
  measurements.search_target_ms = 16;
  check(await driver.executeScript('return document.querySelectorAll(".card").length') === all,
    'the full list is back after the last Backspace');
  await input.sendKeys('bank');
  const banks = await until(async () => {
    const ids = await driver.executeScript('return [...document.querySelectorAll(".card")].map((c) => c.dataset.id)');
    return ids.length < all ? ids : null;
  }, 10000, 'the search narrowed the list');
  check(banks.filter((id) => id.startsWith('teller-')).length === 18, `"bank" finds all 18 bank cards (${banks.length} cards)`);
  await click(driver, '.clear-search');
  await until(async () => (await driver.executeScript('return document.querySelectorAll(".card").length')) === all,
    10000, 'clearing the search shows every card again');
}

async function oauthConnect(session, services, browser) {
  const { driver } = session;
  const before = browser.links().length;
  await click(driver, `${card('e2e-notes')} .connect`);
  const authUrl = await until(() => browser.links().slice(before).find((l) => l.startsWith(`${services.provider}/authorize`)),
    30000, 'the authorization page opened in the browser');
  const state = new URL(authUrl).searchParams.get('state');
  check(!!state, 'the authorization address carries a state');
  // The page asks the relay, which has nothing for this state yet (404).
  await until(async () => (await services.control.send({ cmd: 'cloud_requests' })).requests
    .some((r) => r.method === 'GET' && r.target.startsWith('/oauth/poll?') && new URLSearchParams(r.target.split('?')[1]).get('state') === state),
  30000, 'the page polled the cloud relay for the state');
  check(!(await cardConnected(driver, 'e2e-notes')), 'while the relay answers 404 the card waits unconnected');
  // The user signs in at the provider, which sends the browser to the relay.
  const authorized = await fetch(authUrl, { redirect: 'manual' });
  const back = new URL(authorized.headers.get('location') || 'http://none/');
  const code = back.searchParams.get('code');
  check(authorized.status === 302 && !!code && back.searchParams.get('state') === state,
    `the provider redirects to the relay with a code and the state (${authorized.status} ${back.origin}${back.pathname})`);
  await services.control.send({ cmd: 'cloud_oauth', state, code });
  await until(() => cardConnected(driver, 'e2e-notes'), 30000, 'the OAuth card turned "Connected"');
  check(true, 'the poll\'s {code, state} completed the authorization and the card shows "Connected"');
  const provider = (await services.control.send({ cmd: 'provider_requests' })).requests;
  const exchange = provider.find((r) => r.method === 'POST' && r.target === '/token');
  check(!!exchange && new URLSearchParams(exchange.body).get('code') === code, 'the back end exchanged the code at the provider');
  const status = await invoke(driver, 'connections_status');
  check(status.ok && status.value.connections['e2e-notes'] === true, 'connections_status lists the OAuth connection');
}

async function keyConnect(session, services) {
  const { driver } = session;
  await click(driver, `${card('e2e-keyed')} .connect`);
  await until(() => exists(driver, '.env-input'), 20000, 'the key dialog opened');
  const placeholder = await driver.executeScript('return document.querySelector(".env-input").placeholder');
  check(placeholder === 'Enter your E2E Keys API key', `the key field asks for the provider's key ("${placeholder}")`);
  check(await driver.executeScript('return document.querySelector(".confirm-connect").disabled'), 'Connect waits for a key');
  await driver.findElement({ css: '.env-input' }).sendKeys(`  ${TYPED_KEY} `);
  await until(async () => !(await driver.executeScript('return document.querySelector(".confirm-connect").disabled')), 10000,
    'Connect is enabled once a key is typed');
  await click(driver, '.confirm-connect');
  await until(async () => {
    const s = await invoke(driver, 'connections_status');
    return s.ok && s.value.connections['e2e-keyed'] === true;
  }, 30000, 'the typed key reached mcp_save_api_key');
  check(true, 'the typed key reached mcp_save_api_key (connections_status lists e2e-keyed)');
  await until(async () => !(await driver.executeScript('return document.querySelector(".confirm-connect")?.innerText === "Connecting…"')),
    30000, 'the connect attempt ended');
  const shown = await text(driver, '.dialog-error');
  check(!shown, `the key connect ended without an error (${shown || 'none'})`);
  await until(() => cardConnected(driver, 'e2e-keyed'), 30000, 'the keyed card shows "Connected"');
  await toolPanel(driver, 3, { q: 'plans' }, 'search {\\"q\\":\\"plans\\"}', 'the keyed provider');
  // The key the provider is called with is the typed one, trimmed.
  const keyed = (await services.control.send({ cmd: 'provider_requests' })).requests
    .filter((r) => typeof r.authorization === 'string' && r.authorization.includes(TYPED_KEY));
  check(keyed.length > 0 && keyed.every((r) => r.authorization === `Bearer ${TYPED_KEY}`),
    `the provider is called with the typed key, trimmed (${JSON.stringify(keyed.map((r) => r.authorization))})`);
  await click(driver, '.cancel') || await click(driver, '.done') || await click(driver, '.close');
  await until(async () => !(await exists(driver, '.env-input')), 10000, 'the key dialog closed');
}

async function relayCard(session) {
  const { driver } = session;
  await until(async () => exists(driver, card('browser-relay')), 20000, 'the relay card shows');
  check(!(await cardConnected(driver, 'browser-relay')), 'the relay card starts unconnected');
  for (const connected of [true, false]) {
    const t0 = Date.now();
    await session.executor.send({ cmd: 'relay', connected });
    await until(async () => (await cardConnected(driver, 'browser-relay')) === connected, 30000,
      `the relay card followed the extension to ${connected ? 'connected' : 'disconnected'}`);
    measurements[`relay_card_${connected ? 'connected' : 'disconnected'}_after_ms`] = Date.now() - t0;
    check(true, `the relay card follows the extension to ${connected ? '"Connected"' : 'unconnected'} with no user action`);
  }
}

async function bankDialog(session, services, browser, files) {
  const { driver } = session;
  await click(driver, card('teller-chase'));
  await until(() => exists(driver, 'app-teller-setup .zip-drop'), 20000, 'the bank dialog opens at its first step');
  const heading = await text(driver, 'app-teller-setup');
  check(heading.includes('Chase — Teller') && heading.includes('Step 1 of 3'), 'the bank dialog names the bank and its step');
  await legible(driver, 'app-teller-setup .step-1 p, app-teller-setup .step-1 label', 'the bank dialog\'s text');
  await shots(session, 'bank-dialog-credentials');
  // The certificate zip, picked in the program's own file chooser.
  const before = windowsOf(session.pid);
  await click(driver, 'app-teller-setup .zip-drop');
  await typeIntoFileChooser(session, before, path.join(files, 'teller.zip'));
  await until(async () => (await text(driver, 'app-teller-setup .zip-drop')).trim() === 'teller.zip', 20000,
    'the chosen file name shows in the drop area');
  check(true, 'the file chooser picked teller.zip');
  await driver.findElement({ css: 'app-teller-setup .app-id' }).sendKeys('app_e2e_0123456789');
  await click(driver, 'app-teller-setup .next');
  await until(() => exists(driver, 'app-teller-setup .connect'), 30000, 'the credentials saved and step 2 shows');
  const step2 = await text(driver, 'app-teller-setup .step-2');
  check(step2.includes('Link Chase') && step2.includes('Select Chase and log in.'), 'step 2 offers to link the chosen bank');

  // Teller Connect in the browser: the launcher page, then its callback.
  await services.control.send({ cmd: 'teller_login', token: BANK.token, accounts: BANK.accounts });
  const opened = browser.links().length;
  await click(driver, 'app-teller-setup .connect');
  const start = await until(() => browser.links().slice(opened).find((l) => /^http:\/\/localhost:\d+\/teller\/start\?state=/.test(l)),
    30000, 'Teller Connect opened in the browser');
  await until(async () => (await text(driver, 'app-teller-setup')).includes('Waiting for bank connection…'), 10000,
    'the dialog waits for the bank connection');
  const page = await fetch(loopback(start));
  const html = await page.text();
  check(page.ok && html.includes(`${services.teller_connect}/connect/connect.js`), 'the launcher page loads the Connect script');
  const startUrl = new URL(loopback(start));
  const form = new URLSearchParams({ state: startUrl.searchParams.get('state'), accessToken: BANK.token, enrollmentId: BANK.enrollment });
  const posted = await fetch(`${startUrl.origin}/teller/callback`, { method: 'POST', body: form,
    headers: { 'content-type': 'application/x-www-form-urlencoded' } });
  check(posted.ok, `the callback listener took the enrollment (${posted.status})`);
  await until(async () => (await text(driver, 'app-teller-setup .enrollment')).includes(BANK.institution), 30000,
    'the dialog lists the linked bank');
  const listed = await text(driver, 'app-teller-setup .step-3');
  check(listed.includes('1 bank linked') && listed.includes('2 accounts'), `step 3 counts the bank and its accounts`);
  check(listed.includes('Everyday Checking (checking) ····4321') && listed.includes('Rainy Day (savings) ····8765'),
    'step 3 lists each account with its subtype and last four digits');
  const bank = (await services.control.send({ cmd: 'teller_requests' })).requests;
  check(bank.some((r) => r.path === '/accounts' && r.subject.includes('CN=')),
    `the back end listed the accounts over mutual TLS with the imported certificate (${bank.map((r) => r.subject).join(', ')})`);
  await shots(session, 'bank-dialog-linked');
  await click(driver, 'app-teller-setup .done');
  await until(async () => !(await exists(driver, 'app-teller-setup')), 10000, 'Done closed the bank dialog');
  await until(() => cardConnected(driver, 'teller-chase'), 20000, 'the Chase card shows the enrollment as connected');
  check(true, 'the Chase card shows "Connected" after the dialog closed');
}

async function brokerageDialog(session, services, browser) {
  const { driver } = session;
  await services.control.send({ cmd: 'snaptrade_authorizations', ...BROKER });
  await click(driver, card('snaptrade'));
  await until(() => exists(driver, 'app-snaptrade-setup .client-id'), 20000, 'the brokerage dialog opens at its first step');
  check((await text(driver, 'app-snaptrade-setup')).includes('Broker Account — SnapTrade'), 'the brokerage dialog names itself');
  await driver.findElement({ css: 'app-snaptrade-setup .client-id' }).sendKeys('KELO');
  await driver.findElement({ css: 'app-snaptrade-setup .consumer-key' }).sendKeys('consumer-key');
  await shots(session, 'brokerage-dialog-keys');
  await click(driver, 'app-snaptrade-setup .next');
  await until(() => exists(driver, 'app-snaptrade-setup .connect'), 30000, 'the keys saved and step 2 shows');
  check((await text(driver, 'app-snaptrade-setup .preview')).includes('API keys: KELO…'), 'step 2 shows the key preview');
  const opened = browser.links().length;
  await click(driver, 'app-snaptrade-setup .connect');
  const portal = await until(() => browser.links().slice(opened).find((l) => l.includes('/portal/')), 30000,
    'the broker portal opened in the browser');
  const body = (await services.control.send({ cmd: 'snaptrade_requests' })).requests
    .filter((r) => r.method === 'POST' && r.target.startsWith('/api/v1/snapTrade/login')).pop();
  check(body && body.body && !('broker' in body.body), 'the portal request from the SnapTrade card names no broker');
  // The broker login ends with the portal sending the browser back to the program.
  const back = await fetch(portal, { redirect: 'manual' });
  const callback = back.headers.get('location') || '';
  check(back.status === 302 && /^http:\/\/localhost:\d+\/snaptrade\/callback\//.test(callback), 'the portal returns to the program\'s listener');
  const returned = await fetch(loopback(callback));
  check(returned.ok, `the program's listener took the authorization (${returned.status})`);
  await until(async () => (await text(driver, 'app-snaptrade-setup .authorization')).includes('Alpaca'), 30000,
    'the dialog lists the connected broker');
  const listed = await text(driver, 'app-snaptrade-setup .step-3');
  check(listed.includes('1 broker connected') && listed.includes('1 account') && listed.includes('Paper Margin (margin) · USD'),
    'step 3 lists the authorization with its account');
  const sw = 'app-snaptrade-setup .auto-trade';
  const pressed = () => driver.executeScript('return document.querySelector(arguments[0]).getAttribute("aria-pressed")', sw);
  check(await pressed() === 'false', 'auto-trade starts off');
  check((await driver.executeScript('return document.querySelector(arguments[0]).title', sw)) ===
    'Ask before trading — click to enable auto-trade', 'the switch says it asks before trading');
  await click(driver, sw);
  await until(async () => (await pressed()) === 'true', 20000, 'the switch turned on');
  const stored = await invoke(driver, 'snaptrade_get_auto_trade', { broker_slug: 'ALPACA' });
  check(stored.ok && stored.value.enabled === true, 'the back end stores auto-trade on for ALPACA');
  await legible(driver, 'app-snaptrade-setup .step-3 p', 'the brokerage dialog\'s text');
  await shots(session, 'brokerage-dialog-connected');
  await click(driver, 'app-snaptrade-setup .done');
  await until(async () => !(await exists(driver, 'app-snaptrade-setup')), 10000, 'Done closed the brokerage dialog');
  // The page reads the brokerage status anew: broker cards connected, the
  // Alpaca card's switch on.
  await until(async () => driver.executeScript('return document.querySelector(arguments[0])?.getAttribute("aria-pressed") === "true"',
    `${card('snaptrade-alpaca')} .auto-trade`), 20000, 'the Alpaca card shows auto-trade on');
  check((await text(driver, `${card('snaptrade-alpaca')} .status-connected`)).includes('Accessible via SnapTrade'),
    'the broker cards show "Accessible via SnapTrade"');
  await click(driver, `${card('snaptrade-alpaca')} .auto-trade`);
  await until(async () => {
    const s = await invoke(driver, 'snaptrade_get_auto_trade', { broker_slug: 'ALPACA' });
    return s.ok && s.value.enabled === false;
  }, 20000, 'the card\'s switch turned auto-trade off');
  check(true, 'the card\'s switch turns auto-trade off again');
}

let exitCode = 0;
let services;
let session;
let failed = true;
const files = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-e2e-files-'));
try {
  services = await startServices(fakeServices, process.env, ['--files', files]);
  await services.control.send({ cmd: 'cloud_user', ...USER });
  // The provider's MCP endpoint takes the tokens it issues and the typed keys.
  for (const token of ['access-1', 'access-2', 'access-3', TYPED_KEY, READY_KEY]) {
    await services.control.send({ cmd: 'provider_accept_token', token });
  }
  let browser;
  session = await startSignedIn(kelo, fakeGateway, services, {
    user: USER, route: '/kelo-connections',
    seed: (home) => {
      fs.writeFileSync(path.join(home, 'mcp_providers.json'), JSON.stringify(catalogue(services)));
      fs.writeFileSync(path.join(home, 'permissions.json'), JSON.stringify(permissions()));
    },
    env: (folders) => {
      browser = recordingBrowser(folders);
      // Nothing leaves the machine: logos, icons and sign-up pages go to the fake cloud.
      return {
        KELO_LOGO_ORIGIN: `${services.cloud}/logos`, KELO_ICON_ORIGIN: `${services.cloud}/icons`,
        KELO_TELLER_SIGNUP_URL: `${services.cloud}/teller-signup`, KELO_SNAPTRADE_DOCS_URL: `${services.cloud}/snaptrade-docs`,
        KELO_TELLER_API_URL: services.teller, KELO_TELLER_CONNECT_HOST: services.teller_connect,
        KELO_TELLER_CA_FILE: path.join(files, 'teller-ca.pem'), KELO_SNAPTRADE_URL: services.snaptrade,
      };
    },
  });
  await catalogueAndStatuses(session, services);
  // Before the connects: each restarts the gateways, and the executor's
  // control with them.
  await relayCard(session);
  await oauthConnect(session, services, browser);
  await keyConnect(session, services);
  await localConnect(session, services);
  await bankDialog(session, services, browser, files);
  await brokerageDialog(session, services, browser);
  failed = false;
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
} finally {
  await stopSession(session, failed);
  stopServices(services);
  removeFolders(files);
  reportMeasurements(artifacts, 'connections', measurements);
}
process.exit(exitCode);
