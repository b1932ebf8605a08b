// The marketplace and the skills catalogue in the real kelo window, signed
// in, against the fake gateway and the fake services program (model, cloud,
// skill hub and an image server for logos), each scripted through its
// control port. One launch: the marketplace browses and searches the hub,
// gets a free skill with its progress lines (and reports a download the hub
// refuses), lists it in My Skills and uninstalls it after asking (the
// question, opened by keys, holds Tab and Shift+Tab, passes the WCAG 2.1 A and
// AA rules in both themes and closes on Escape), the files on disk following; a provider logo the image server refuses falls back to the
// default image; the skills catalogue shows, filters and launches.
// Screenshots at 900 x 600 and 1920 x 1080 as artifacts, no horizontal scroll
// at either size, and measurements.json with the search's timings.
//   node marketplace.e2e.mjs <kelo> <kelo_fake_gateway> <kelo_fake_services> <artifact folder>
import { Key } from 'selenium-webdriver';
import fs from 'node:fs';
import path from 'node:path';
import { checkAudit, keyboardRound, keys, waitForFocus } from './dialogs.mjs';
import {
  ORIGIN, USER, check, invoke, open, screenshot, shots as harnessShots, startServices, startSignedIn, stopSession, text,
  until,
  pageArguments, reportMeasurements, stopServices,
} from './harness.mjs';

const { kelo, fakeGateway, fakeServices, artifacts } = pageArguments('marketplace.e2e.mjs');

const measurements = {};
const shots = (session, name) => harnessShots(session, name, artifacts);

const SKILL_MD = [
  '---', 'name: weather-report', 'description: Reads the weather forecast for a city.', '---',
  '# Weather Report', '', 'Ask for a city and report tomorrow\'s forecast in two sentences.', ''].join('\n');
// Two hub skills: the one that installs, and one whose download the hub refuses.
const GOOD = { slug: 'weather-report', name: 'Weather Report', summary: 'Tomorrow\'s forecast for any city.' };
const REFUSED = { slug: 'weather-radar', name: 'Weather Radar', summary: 'Rain radar pictures on request.' };

const card = (slug) => `.skill-card[data-id="${slug}"]`;
const exists = (driver, selector) => driver.executeScript('return !!document.querySelector(arguments[0])', selector);
// One input event with the whole text, as a paste gives it (clear() alone
// sends none).
const setText = (driver, selector, value) => driver.executeScript(`const i = document.querySelector(arguments[0]);
  i.value = arguments[1]; i.dispatchEvent(new Event('input', { bubbles: true }));`, selector, value);
const oneLine = (s) => String(s).replace(/\s+/g, ' ').trim();
const cardIds = (driver) => driver.executeScript('return [...document.querySelectorAll(".skill-card")].map((c) => c.dataset.id)');

async function scriptHub(services) {
  const c = services.control;
  for (const s of [GOOD, REFUSED]) {
    await c.send({ cmd: 'hub_skill', ...s, downloads: 1200, files: { 'SKILL.md': SKILL_MD.replaceAll('weather-report', s.slug) } });
  }
  await c.send({ cmd: 'hub_search', results: [GOOD, REFUSED].map((s) => ({
    slug: s.slug, displayName: s.name, summary: s.summary, version: '1.2.0', score: 3.5 })) });
  // The first download waits long enough for its progress line to be seen;
  // the second is refused.
  await c.send({ cmd: 'hub_script', path: '/api/v1/download', package: GOOD.slug, delay_ms: 2500 });
  await c.send({ cmd: 'hub_script', path: '/api/v1/download', status: 403, body: { error: 'not for you' } });
}

const hubAsked = async (services, prefix) =>
  (await services.control.send({ cmd: 'hub_requests' })).requests.filter((r) => r.target.startsWith(prefix));

// A search typed into the page: the times of the typing, of the last page task
// before the answer's cards went into the page (the answer's arrival, within
// one task), of the cards in the page and of the frame after they painted.
async function timedSearch(driver, query, expected) {
  await driver.executeScript(`
    const expected = arguments[0];
    const seen = window.__e2eSearch = { t: {} };
    // A task every turn of the page's loop while the search runs: the last
    // one before the cards changed shows when the page last was idle. They
    // stop once the cards are in, so as not to hold up the frame.
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { seen.lastTick = performance.now(); if (!seen.t.dom) channel.port2.postMessage(0); };
    seen.start = () => { seen.t.typed = performance.now(); channel.port2.postMessage(0); };
    const observer = new MutationObserver(() => {
      const ids = [...document.querySelectorAll('.skill-card')].map((c) => c.dataset.id);
      if (seen.t.dom || !seen.t.typed || ids.join(' ') !== expected.join(' ')) return;
      seen.t.dom = performance.now();
      seen.t.answer = seen.lastTick;
      observer.disconnect();
      requestAnimationFrame(() => {
        const after = new MessageChannel();
        after.port1.onmessage = () => { seen.t.painted = performance.now(); };
        after.port2.postMessage(0);
      });
    });
    observer.observe(document.body, { childList: true, subtree: true });`, expected);
  // The whole text in one input event, so that no search of a part of it
  // runs first, then Enter.
  await driver.executeScript('window.__e2eSearch.start()');
  await setText(driver, '.search', query);
  await driver.findElement({ css: '.search' }).sendKeys(Key.ENTER);
  try {
    return await until(async () => {
      const s = await driver.executeScript('return window.__e2eSearch');
      return s.t.painted ? s.t : null;
    }, 30000, '');
  } catch {
    throw new Error(`the search for ${query} painted ${expected.join(', ')} (cards: ${(await cardIds(driver)).join(', ')}; `
      + `page: ${await text(driver, 'app-banner')})`);
  }
}

async function marketplace(session, services) {
  const { driver } = session;
  const { HOME, KELO_HOME } = session.folders.env;
  const skillDir = (slug) => path.join(HOME, '.openclaw', 'skills', slug);
  const installedFile = path.join(KELO_HOME, 'installed_skills.json');
  const installedSlugs = () => {
    try { return Object.keys(JSON.parse(fs.readFileSync(installedFile, 'utf8'))); } catch { return []; }
  };

  // Browse: the hub's list beside the built-in featured skills.
  await open(driver, '/kelo-marketplace', '.search');
  await until(async () => (await exists(driver, card(GOOD.slug))) && exists(driver, card('featured_home_assistant')), 30000,
    'the marketplace lists the hub\'s skills and the featured ones');
  check((await hubAsked(services, '/api/v1/skills?')).length >= 1, 'browsing asked the hub\'s skill list');
  check((await text(driver, `${card(GOOD.slug)} .card-name`)) === GOOD.name, `a hub card shows its name (${GOOD.name})`);
  await shots(session, 'marketplace');

  // Search: the hub's search answer replaces the list.
  const t = await timedSearch(driver, 'weather', [GOOD.slug, REFUSED.slug]);
  const asked = await hubAsked(services, '/api/v1/search?');
  check(asked.some((r) => /[?&]q=weather(&|$)/.test(r.target)), `the search reached the hub (${asked.map((r) => r.target).join(', ')})`);
  check((await text(driver, '.skill-count')) === '2 skills', `the count says 2 skills (${await text(driver, '.skill-count')})`);
  measurements.search_answer_to_cards_painted_ms = Number((t.painted - t.answer).toFixed(1));
  measurements.search_cards_in_page_to_painted_ms = Number((t.painted - t.dom).toFixed(1));
  measurements.search_typed_to_cards_painted_ms = Number((t.painted - t.typed).toFixed(1));
  measurements.search_answer_to_cards_painted_target_ms = 100;

  // Get Free: the install's progress lines, then Installed, and the files on disk.
  await driver.executeScript(`
    const seen = window.__e2eInstall = { events: [], lines: [] };
    window.__KELO_SHELL__.listen('clawhub_install_progress', (e) => seen.events.push(e.payload));
    new MutationObserver(() => {
      const line = document.querySelector(arguments[0] + ' .progress');
      if (line && seen.lines[seen.lines.length - 1] !== line.innerText) seen.lines.push(line.innerText);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });`, card(GOOD.slug));
  check((await text(driver, `${card(GOOD.slug)} .card-action`)) === 'Get Free', 'a free hub skill offers Get Free');
  await driver.findElement({ css: `${card(GOOD.slug)} .card-action` }).click();
  await until(async () => exists(driver, `${card(GOOD.slug)} .card-action-installed`), 60000, 'the card says Installed');
  const install = await driver.executeScript('return window.__e2eInstall');
  const steps = install.events.filter((e) => e.slug === GOOD.slug).map((e) => e.step);
  check(steps.join(' ').endsWith('scanning extracting done') && steps[0] === 'downloading',
    `the install reported its steps in order (${steps.join(', ')})`);
  check(install.lines.includes('Downloading skill package...'),
    `the card showed the progress lines (${install.lines.join(' | ')})`);
  const banner = await until(async () => text(driver, '.success-banner'), 10000, 'the success banner shows');
  check(banner.includes('Installed:'), `the banner says so (${oneLine(banner)})`);
  check(fs.readFileSync(path.join(skillDir(GOOD.slug), 'SKILL.md'), 'utf8') === SKILL_MD, 'the package went into the skills folder');
  check(installedSlugs().includes(GOOD.slug), 'installed_skills.json records it');
  const registered = (await services.control.send({ cmd: 'cloud_requests' })).requests
    .filter((r) => r.target === '/marketplace/install' && r.method === 'POST');
  check(registered.some((r) => r.body && r.body.listing_id === GOOD.slug), 'the acquisition was recorded with the cloud service');

  // A download the hub refuses: the error shows and the card can be tried again.
  await driver.findElement({ css: `${card(REFUSED.slug)} .card-action` }).click();
  const error = await until(async () => text(driver, '.error-banner'), 30000, 'the error banner shows');
  check(error.includes(`Download failed for '${REFUSED.slug}'`) && error.includes('403'),
    `a refused download is reported (${oneLine(error)})`);
  await until(async () => driver.executeScript(
    'const b = document.querySelector(arguments[0]); return !!b && !b.disabled && b.innerText === "Get Free"', `${card(REFUSED.slug)} .card-action`),
  10000, 'the refused card offers Get Free again');
  check(!fs.existsSync(skillDir(REFUSED.slug)) && !installedSlugs().includes(REFUSED.slug), 'nothing of the refused skill was installed');
  await shots(session, 'marketplace-search');

  // My Skills lists it as Installed; Uninstall asks first, and only the yes uninstalls it.
  await open(driver, '/kelo-marketplace/my-skills', '.purchase-row');
  const row = `.purchase-row[data-e2e="${GOOD.slug}"]`;
  await driver.executeScript(`for (const r of document.querySelectorAll('.purchase-row'))
    if (r.innerText.includes(arguments[0])) r.dataset.e2e = arguments[0];`, GOOD.slug);
  check(await exists(driver, row), `My Skills lists ${GOOD.slug} (${oneLine(await text(driver, row))})`);
  check((await text(driver, `${row} .installed-mark`)) === 'Installed' && (await text(driver, `${row} .uninstall`)) === 'Uninstall',
    `it reads Installed, with an Uninstall button (${oneLine(await text(driver, row))})`);
  await shots(session, 'my-skills');
  const ask = async () => {
    await driver.findElement({ css: `${row} .uninstall` }).click();
    return until(async () => text(driver, 'app-confirm-dialog'), 10000, 'Uninstall asks first');
  };
  // By keys: Enter on Uninstall asks, Tab and Shift+Tab stay in the question,
  // which passes the rules in both themes, and Escape keeps the skill with the
  // focus back on Uninstall.
  await driver.executeScript('document.querySelector(arguments[0]).focus()', `${row} .uninstall`);
  await keys(driver, Key.ENTER);
  await until(async () => exists(driver, 'app-confirm-dialog [role="dialog"]'), 10000, 'Enter on Uninstall asks first');
  await waitForFocus(driver, 'app-confirm-dialog .btn-secondary', 'the question takes the focus on Cancel');
  await keyboardRound(driver, 'app-confirm-dialog [role="dialog"]', 'the uninstall question');
  await checkAudit(driver, '/kelo-marketplace/my-skills', 'uninstall-question', artifacts);
  await keys(driver, Key.ESCAPE);
  await until(async () => !(await exists(driver, 'app-confirm-dialog')), 10000, 'Escape closes the question');
  await waitForFocus(driver, `${row} .uninstall`, 'Escape closes the question and the focus is back on Uninstall');
  check(await exists(driver, row) && fs.existsSync(skillDir(GOOD.slug)), 'Escape keeps the skill, on the page and on disk');
  const question = await ask();
  check(question.includes(`Uninstall "${GOOD.name}"?`) || question.includes(`Uninstall "${GOOD.slug}"?`), `Uninstall asks first (${oneLine(question)})`);
  await driver.findElement({ css: 'app-confirm-dialog .btn-secondary' }).click();
  await until(async () => !(await exists(driver, 'app-confirm-dialog')), 10000, 'Cancel closes the question');
  check(await exists(driver, row) && fs.existsSync(skillDir(GOOD.slug)), 'Cancel keeps the skill, on the page and on disk');
  await ask();
  await driver.findElement({ css: 'app-confirm-dialog .btn-danger' }).click();
  await until(async () => !(await text(driver, '.purchase-row')).includes(GOOD.slug), 30000, 'the row is gone after uninstalling');
  await until(async () => (await text(driver, '.success-banner')).includes(`Uninstalled: ${GOOD.slug}`), 10000,
    `the banner says "Uninstalled: ${GOOD.slug}"`);
  check(true, `the banner says "Uninstalled: ${GOOD.slug}"`);
  check(!fs.existsSync(skillDir(GOOD.slug)) && !installedSlugs().includes(GOOD.slug), 'its folder and record are gone');
}

// A provider's logo: the icon service's address and then the brand-logo
// service's, both refused by the image server, give the default image; a
// logo the server gives shows as such.
async function logos(session, services) {
  const { driver } = session;
  const providers = await invoke(driver, 'mcp_list_providers', {});
  const list = Array.isArray(providers.value) ? providers.value : [];
  const github = list.find((p) => p.providerId === 'github');
  const slack = list.find((p) => p.providerId === 'slack');
  // Both are in the built-in catalogue: a list without them is a fault, not a reason to skip.
  check(!!github && !!slack, `the provider list has its github and slack entries (${JSON.stringify(providers).slice(0, 160)})`);
  check(github.logoUrl.startsWith(services.images), `a provider's logo comes from the icon origin setting (${github.logoUrl})`);
  await services.control.send({ cmd: 'image_refuse', path: new URL(github.logoUrl).pathname });
  await services.control.send({ cmd: 'image_refuse', path: '/logos/domain/github.com' });
  await open(driver, '/kelo-connections', '[data-id="github"] img.logo');
  const img = (id) => driver.executeScript(`const i = document.querySelector('[data-id="' + arguments[0] + '"] img.logo');
    return i && { src: i.src, done: i.complete, width: i.naturalWidth };`, id);
  let last;
  try {
    await until(async () => {
      last = await img('github');
      return last && last.src.endsWith('/images/icons/mcp-default.png') && last.done && last.width > 0;
    }, 30000, '');
  } catch {
    throw new Error(`the refused logo fell back to the default image (now ${JSON.stringify(last)})`);
  }
  check(true, `the refused logo fell back to the default image (${last.src})`);
  const tried = (await services.control.send({ cmd: 'image_requests' })).requests.map((r) => r.target);
  check(tried.includes(new URL(github.logoUrl).pathname) && tried.some((t) => t.startsWith('/logos/domain/github.com')),
    'the icon and brand-logo addresses were tried first');
  const served = await until(async () => {
    const s = await img('slack');
    return s && s.done && s.width === 24 ? s : null;
  }, 30000, 'a logo the server gives loads');
  check(served.src.startsWith(services.images), `a logo the server gives shows (${served.src})`);
  await screenshot(driver, path.join(artifacts, 'connections-logos.png'));
}

// The skills catalogue: six skills, category and search filters, the address's
// search text, and Launch into the chat with the skill chosen.
async function skillsCatalogue(session) {
  const { driver } = session;
  const rows = async () => driver.executeScript('return document.querySelectorAll(".skill-row").length');
  await open(driver, '/kelo-skills', '.skill-row');
  check((await rows()) === 6 && (await text(driver, '.count')) === '6 skills', `the catalogue shows its six skills (${await text(driver, '.count')})`);
  await shots(session, 'skills');
  const input = await driver.findElement({ css: '.search' });
  // The category ids are searched, their labels are not.
  for (const [query, count] of [['documents', 2], ['Documents & Forms', 0], ['EMAIL', 2]]) {
    await setText(driver, '.search', '');
    await input.sendKeys(query);
    await until(async () => (await rows()) === count, 10000, `searching "${query}" shows ${count} skills`);
    check(true, `searching "${query}" shows ${count} skills`);
    if (count === 0) check((await text(driver, '.empty')).includes('No skills found'), 'an empty result says "No skills found"');
  }
  await setText(driver, '.search', '');
  await until(async () => (await rows()) === 6, 10000, 'an empty search shows every skill');
  await driver.executeScript(`for (const b of document.querySelectorAll('.category'))
    if (b.innerText.startsWith('Documents & Forms')) b.click();`);
  await until(async () => (await rows()) === 2, 10000, 'the Documents & Forms category shows its 2 skills');
  check(true, 'the Documents & Forms category shows its 2 skills');
  await driver.get(`${ORIGIN}/kelo-skills?q=email`);
  await until(async () => (await rows()) === 2, 30000, 'the address\'s q=email filters to the 2 e-mail skills');
  check(true, 'the address\'s q=email filters the catalogue');
  await until(async () => driver.executeScript('return !!document.querySelector(".skill-row .launch:not([disabled])")'), 30000,
    'Launch is enabled while connected');
  await driver.findElement({ css: '.skill-row .launch' }).click();
  const where = await until(async () => {
    const u = new URL(await driver.getCurrentUrl());
    return u.pathname === '/kelo-chat' ? u : null;
  }, 20000, 'Launch opens the chat');
  check(where.searchParams.get('skill') === 'email_triage' && where.searchParams.get('skillName') === 'Email Triage',
    `Launch opens the chat with the skill chosen (${where.search})`);
}

let exitCode = 0;
let services;
let session;
let failed = true;
try {
  services = await startServices(fakeServices, process.env);
  await services.control.send({ cmd: 'cloud_user', ...USER });
  await scriptHub(services);
  session = await startSignedIn(kelo, fakeGateway, services, {
    env: {
      KELO_SKILL_HUB_URL: services.hub,
      KELO_ICON_ORIGIN: `${services.images}/icons`,
      KELO_LOGO_ORIGIN: `${services.images}/logos`,
      KELO_LOGO_CLIENT_ID: 'e2e-logo-client',
    },
  });
  await marketplace(session, services);
  await logos(session, services);
  await skillsCatalogue(session);
  failed = false;
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
} finally {
  await stopSession(session, failed);
  stopServices(services);
  reportMeasurements(artifacts, 'marketplace', measurements);
}
process.exit(exitCode);
