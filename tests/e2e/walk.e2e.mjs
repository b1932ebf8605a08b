// Every route of the real kelo window, in the dark and the light theme, at
// the window's minimum size (900 x 600), signed in against the fake gateway
// and the fake services, with the skill store out of reach (its address is a
// loopback port nothing listens on). On every page: nothing wider than the
// window, no console error, no uncaught error or unhandled rejection, no
// "undefined", "NaN" or "[object Object]" on screen, no error banner, no
// heading shown twice, one h1 and no heading level skipped, and active
// side-panel items and tier badges legible (4.5:1), no id used twice, every
// id an ARIA reference names in the page, a main landmark, and on the pages
// of the main layout a skip link to it as the first Tab stop. A few pages
// get a check of their own (the offline marketplace, a paused job, the
// wizard's extension folder, every step of the wizard against the rules
// below). At every size (900 x 600, 1280 x 800 and 1920 x 1080), in both
// themes, every route passes the WCAG 2.1 A and AA rules of axe-core but for
// the failures axe-exceptions.json lists with their reasons. A screenshot of
// each route in each theme is an artifact. The part `narrow` walks the
// minimum size, `wide` the two others. The part `access` starts the window
// with GTK's animations off and its high-contrast theme (the web view then
// reports `prefers-reduced-motion: reduce` and `prefers-contrast: more`):
// no animation runs on without end and the greys are raised; Ctrl+plus
// zooms the pages to 200 % of the minimum size, where every route in both
// themes reflows (nothing wider than the window, nothing but a table
// scrolling sideways) and passes the rules; Ctrl+minus, Ctrl with the wheel
// and Ctrl+0 zoom out and back; and a second start keeps the zoom, over the
// desktop's text scaling. What a user opens over the routes is
// audited against the same rules where its file arranges it: every kind of
// dialog and prompt, a chat of ten tasks, an open audit trail and the failed
// sign-in in keyboard.e2e.mjs, the uninstall question in marketplace.e2e.mjs,
// the start-up failure screen and the Reset Vault question in notices.e2e.mjs.
//   node walk.e2e.mjs <kelo> <kelo_fake_gateway> <kelo_fake_services> <artifact folder> [narrow|wide|access]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  USER, backendReady, check, fail, invoke, launch, open, quit, resize, screenshot, sleep, startServices, startSignedIn, stopSession,
  text, until, pageArguments, reportMeasurements, stopServices, windowsOf,
} from './harness.mjs';
import { accessibilityFaults } from './axe.mjs';
import { referenceFaults, setTheme } from './dialogs.mjs';

const { kelo, fakeGateway, fakeServices, artifacts } = pageArguments('walk.e2e.mjs');
const [MIN_W, MIN_H] = [900, 600];
// The walk in two parts that run side by side, each in a window of its own:
// every check and the rules at the minimum size, and the widths and the
// rules again at the two larger sizes, where the side bar stays open beside
// the page.
const part = process.argv[6] || 'narrow';
const PASSES = {
  narrow: [
    { dark: true, size: [MIN_W, MIN_H], full: true, rules: true },
    { dark: false, size: [MIN_W, MIN_H], full: true, rules: true },
  ],
  wide: [
    { dark: false, size: [1280, 800], full: false, rules: true },
    { dark: true, size: [1280, 800], full: false, rules: true },
    { dark: true, size: [1920, 1080], full: false, rules: true },
    { dark: false, size: [1920, 1080], full: false, rules: true },
  ],
  // At the minimum size, zoomed to 200 % (accessWalk sets the zoom).
  access: [
    { dark: true, size: [MIN_W, MIN_H], full: false, rules: true, zoomed: true },
    { dark: false, size: [MIN_W, MIN_H], full: false, rules: true, zoomed: true },
  ],
};
if (!PASSES[part]) {
  console.error(`the walk's part is narrow or wide, not ${part}`);
  process.exit(2);
}

// Every route of the route table with the title it sets; `:job` stands for
// the id of the job made before the walk.
const ROUTES = [
  ['/', 'Kelo'],
  ['/kelo-chat', 'Kelo Agent | Kelo App'],
  ['/kelo-connections', 'Connections | Kelo App'],
  ['/kelo-tasks', 'Runs | Kelo App'],
  ['/kelo-tasks/history', 'Runs | Kelo App'],
  ['/kelo-tasks/jobs', 'Scheduled | Kelo App'],
  ['/kelo-tasks/jobs/:job', 'Job Detail | Kelo App'],
  ['/kelo-tasks/scheduled', 'Scheduled | Kelo App'],
  ['/kelo-tasks/queue', 'Scheduled | Kelo App'],
  ['/kelo-marketplace', 'Marketplace | Kelo App'],
  ['/kelo-marketplace/purchases', 'My Purchases | Kelo App'],
  ['/kelo-marketplace/requests', 'Request Skill | Kelo App'],
  ['/kelo-marketplace/sell', 'Sell a Skill | Kelo App'],
  ['/kelo-marketplace/my-skills', 'My Skills | Kelo App'],
  ['/kelo-marketplace/profile', 'Developer Profile | Kelo App'],
  ['/kelo-marketplace/earnings', 'Earnings | Kelo App'],
  ['/kelo-settings', 'Settings | Kelo App'],
  ['/kelo-settings/appearance', 'Appearance | Kelo App'],
  ['/kelo-settings/profile', 'Profile | Kelo App'],
  ['/kelo-settings/security', 'Security | Kelo App'],
  ['/kelo-settings/help', 'Help & Setup | Kelo App'],
  ['/kelo-settings/general', 'Appearance | Kelo App'],
  ['/kelo-settings/account', 'Account | Kelo App'],
  ['/kelo-settings/my-info', 'Identity & Data | Kelo App'],
  ['/kelo-settings/analytics', 'Analytics | Kelo App'],
  ['/kelo-settings/relay', 'Remote Access | Kelo App'],
  ['/kelo-settings/firewall', 'Firewall | Kelo App'],
  ['/kelo-developer', 'Earnings | Kelo App'],
  ['/kelo-feedback', 'Bugs & Features | Kelo App'],
  ['/kelo-admin', 'Admin | Kelo App'],
  ['/kelo-account', 'Account | Kelo App'],
  ['/kelo-analytics', 'Analytics | Kelo App'],
  ['/kelo-history', 'Runs | Kelo App'],
  ['/kelo-schedules', 'Scheduled | Kelo App'],
  ['/schedules', 'Scheduled | Kelo App'],
  ['/kelo-workflows', 'Workflows | Kelo App'],
  ['/kelo-webhooks', 'Webhooks | Kelo App'],
  ['/kelo-use-cases', 'Templates | Kelo App'],
  ['/kelo-skills', 'Skills | Kelo App'],
  ['/setup', 'Setup | Kelo App'],
  ['/no-such-page', 'Not Found | Kelo App'],
];

// Set once, in the page: what the page reported as failing, whatever route
// was shown.
const HOOKS = `
  if (!window.__walk) {
    const w = window.__walk = { errors: [] };
    const text = (a) => a.map((x) => (x instanceof Error ? x.stack || x.message : typeof x === 'object' ? JSON.stringify(x) : String(x))).join(' ');
    const original = console.error.bind(console);
    console.error = (...a) => { w.errors.push('console.error: ' + text(a)); original(...a); };
    addEventListener('error', (e) => w.errors.push('uncaught: ' + (e.error ? e.error.stack || e.error : e.message)));
    addEventListener('unhandledrejection', (e) => w.errors.push('unhandled rejection: ' + text([e.reason])));
    // The times of the page's history changes, the router's and the walk's.
    w.changes = [];
    for (const m of ['pushState', 'replaceState']) {
      const own = History.prototype[m];
      History.prototype[m] = function (...a) { w.changes.push(performance.now()); return own.apply(this, a); };
    }
  }`;

// The page's faults as a list of texts: run in the page once it has settled.
const PROBE = `
  const WIDTH_ONLY = arguments[0];
  const W = document.documentElement.clientWidth;
  const faults = [];
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    const s = getComputedStyle(el);
    return s.visibility !== 'hidden' && s.display !== 'none' && Number(s.opacity) !== 0;
  };
  const name = (el) => el.tagName.toLowerCase() + (el.className && typeof el.className === 'string'
    ? '.' + el.className.trim().split(/\\s+/).slice(0, 4).join('.') : '') + ' "' + (el.innerText || '').trim().slice(0, 40) + '"';

  // Wider than the window: the document, or an element that sticks out past
  // the right edge with no ancestor inside the window that clips or scrolls it.
  if (document.documentElement.scrollWidth > W) faults.push('the page is ' + document.documentElement.scrollWidth + ' px wide in a ' + W + ' px window');
  const out = [];
  for (const el of document.body.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.right <= W + 1 || r.width === 0 || r.height === 0 || r.left >= W) continue;
    let held = false;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX !== 'visible' && a.getBoundingClientRect().right <= W + 1) {
        // A clipping box that is a scroller shows its overflow as a scroll bar;
        // one that hides it cuts text the user cannot reach.
        held = s.overflowX !== 'hidden' && s.overflowX !== 'clip' ? 'scrolls' : 'cut';
        break;
      }
    }
    if (!held && visible(el)) out.push(name(el) + ' reaches ' + Math.round(r.right) + ' px');
  }
  if (out.length) faults.push('past the right edge: ' + out.slice(0, 5).join('; '));
  for (const el of document.querySelectorAll('main *, app-onboarding *')) {
    const s = getComputedStyle(el);
    if (s.overflowX !== 'auto' && s.overflowX !== 'scroll') continue;
    if (!visible(el) || el.scrollWidth <= el.clientWidth + 1) continue;
    // Tables may scroll sideways in their own box; nothing else does.
    if (!el.querySelector('table')) faults.push('scrolls sideways: ' + name(el) + ' ' + el.scrollWidth + ' > ' + el.clientWidth);
  }
  const widthFaults = faults.length;

  // Texts that only a fault writes.
  const shown = document.body.innerText;
  for (const bad of [/\\bundefined\\b/, /\\bNaN\\b/, /\\[object Object\\]/]) {
    const m = shown.match(bad);
    if (m) faults.push('the page shows "' + m[0] + '": …' + shown.slice(Math.max(0, m.index - 60), m.index + 20).replace(/\\s+/g, ' ') + '…');
  }

  // A page or section title that a heading repeats (two cards may share a
  // name; a title and its card, or a title and its panel, may not).
  const heads = [...document.querySelectorAll('main h1, main h2, main h3, main h4')].filter(visible)
    .map((h) => ({ level: Number(h.tagName[1]), text: h.innerText.trim() })).filter((h) => h.text);
  const twice = heads.filter((h, i) => h.level <= 2 && heads.some((o, j) => j !== i && o.text === h.text));
  if (twice.length) faults.push('headings shown twice: ' + [...new Set(twice.map((h) => h.text))].join(', '));

  // The page's outline: one h1, and no level skipped on the way down (a
  // reply's own Markdown headings are the model's, not the page's).
  const outline = [...document.querySelectorAll('h1, h2, h3, h4, h5, h6')]
    .filter((h) => visible(h) && !h.closest('.kelo-markdown, [aria-hidden="true"]'))
    .map((h) => ({ level: Number(h.tagName[1]), text: (h.innerText || '').trim().slice(0, 40) }));
  const ones = outline.filter((h) => h.level === 1).length;
  if (ones !== 1) faults.push(ones + ' h1 headings: ' + outline.map((h) => 'h' + h.level + ' "' + h.text + '"').slice(0, 6).join(', '));
  outline.forEach((h, i) => {
    const before = outline[i - 1];
    if (before && h.level > before.level + 1) faults.push('h' + h.level + ' "' + h.text + '" follows h' + before.level + ' "' + before.text + '"');
  });

  // Contrast of the active side-panel items and the tier badges.
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const rgba = (css) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = '#000';
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const over = (top, under) => top.slice(0, 3).map((c, i) => c * top[3] + under[i] * (1 - top[3])).concat(1);
  const background = (el) => {
    const layers = [];
    for (let a = el; a; a = a.parentElement) {
      const c = rgba(getComputedStyle(a).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let base = [255, 255, 255, 1];
    for (const c of layers.reverse()) base = over(c, base);
    return base;
  };
  const luminance = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  // Each element that draws some of the text itself (not one only for screen readers).
  const drawsText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())
    && el.getBoundingClientRect().width > 1 && el.getBoundingClientRect().height > 1;
  for (const marked of document.querySelectorAll('main [aria-current]:not([aria-current="false"]), main .tier')) {
    if (!visible(marked)) continue;
    for (const el of [marked, ...marked.querySelectorAll('*')].filter(drawsText)) {
      const bg = background(el);
      const fg = over(rgba(getComputedStyle(el).color), bg);
      const [l1, l2] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
      const ratio = (l1 + 0.05) / (l2 + 0.05);
      if (ratio < 4.5) faults.push('contrast ' + ratio.toFixed(2) + ':1 for ' + name(el));
    }
  }
  // Landmarks: a main on every page, and past the side bar a skip link to it.
  const main = document.querySelector('main');
  if (!main) faults.push('no main landmark');
  if (document.querySelector('app-layout')) {
    const skip = document.querySelector('a.skip-link');
    if (!skip || skip !== [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')].find((e) => e.tabIndex >= 0))
      faults.push('the first thing Tab reaches is not a skip link');
    else if (document.getElementById(skip.getAttribute('href').slice(1)) !== main) faults.push('the skip link does not lead to the main content');
  }
  return WIDTH_ONLY ? faults.slice(0, widthFaults) : faults;`;

// What a page shows while it still loads.
const LOADING = `return [...document.querySelectorAll('[role="status"], .loading, .animate-spin')]
  .some((e) => e.getBoundingClientRect().height > 0 && /^Loading/i.test((e.innerText || '').trim()))`;

async function settle(driver, route) {
  try {
    await until(async () => !(await driver.executeScript(LOADING)), 15000, '');
  } catch {
    fail(`${route} still shows its loading state after 15 s`);
  }
  // Two frames: whatever the last answer changed is laid out and painted.
  await driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
}

// In-page navigation to `route`. The web view refuses more than 100 history
// changes in 10 s, the router's own included: the walk navigates only while
// the page has made fewer than 60 in the last 10 s.
const RECENT_CHANGES = 'const now = performance.now(); return window.__walk.changes.filter((t) => t > now - 10000).length;';
async function go(driver, route) {
  while ((await driver.executeScript(RECENT_CHANGES)) >= 60) await sleep(250);
  await open(driver, route);
}


const slug = (route) => route.replace(/^\//, '').replace(/[/:]/g, '_') || 'root';
const errorsSoFar = (driver) => driver.executeScript('const e = window.__walk.errors.splice(0); return e;');

// Checks of single pages, run in both themes after the common ones.
const EXTRA = {
  // The store is out of reach: one line says so, and a search narrows the
  // list of the skills Kelo holds.
  async '/kelo-marketplace'(driver) {
    const line = await until(async () => text(driver, '.store-offline'), 15000, 'the marketplace says the store is offline');
    check(/offline|cannot be reached/i.test(line), `the marketplace says the store is offline (${line})`);
    const count = () => driver.executeScript('return document.querySelectorAll(".skill-card").length');
    const all = await count();
    await driver.executeScript(`const i = document.querySelector('.search'); i.value = 'json';
      i.dispatchEvent(new Event('input', { bubbles: true }));
      i.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));`);
    const names = await until(async () => {
      const n = await driver.executeScript('return [...document.querySelectorAll(".skill-card .card-name")].map((e) => e.innerText)');
      return n.length > 0 && n.length < all ? n : null;
    }, 15000, `searching "json" offline narrows the ${all} cards`);
    check(names.some((n) => /json/i.test(n)), `searching "json" offline narrows ${all} cards to ${names.join(', ')}`);
    const by = await driver.executeScript('return [...document.querySelectorAll(".skill-card")].map((c) => c.innerText).filter((t) => /\\bby\\s*$/m.test(t)).length');
    check(by === 0, 'no card shows a "by" without an author');
    await driver.executeScript(`const i = document.querySelector('.search'); i.value = '';
      i.dispatchEvent(new Event('input', { bubbles: true }));
      i.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));`);
    await until(async () => (await count()) === all, 15000, 'clearing the search shows every card again');
  },
  // A fresh account's earnings: the empty state, no error.
  async '/kelo-marketplace/earnings'(driver) {
    const banner = (await text(driver, '.error-banner')).trim();
    check(!banner, `a fresh account's Earnings page shows no error (${banner.replace(/\s+/g, ' ')})`);
    check(/No skills published yet/.test(await text(driver, 'main')), 'it shows its empty state');
  },
  // A paused job has no next run.
  async '/kelo-tasks/jobs'(driver) {
    const row = await until(async () => text(driver, 'tbody tr'), 15000, 'the job is listed');
    check(/Paused/.test(row) && !/\d{1,2}:\d\d [AP]M/.test(row.replace(/Last Run.*/, '')),
      `the paused job shows no next run (${row.replace(/\s+/g, ' ')})`);
  },
  // The wizard's fourth step shows the extension folder in the data folder,
  // which exists, and Copy says it copied; the last step points to where
  // "Rerun Setup Wizard" is.
  async '/setup'(driver, session) {
    // Each step as painted, against the rules, before the next one shows.
    const audit = async (step) => {
      const broken = await accessibilityFaults(driver, '/setup');
      if (broken.length) fail(`the wizard's step ${step} fails the rules: ${broken.join('; ')}`);
    };
    for (let i = 0; i < 3; i++) {
      await audit(i + 1);
      await driver.findElement({ css: '.wizard-next' }).click();
    }
    const shown = await until(async () => text(driver, '.extension-path'), 10000, 'step 4 shows the extension folder');
    const expected = path.join(session.folders.env.KELO_HOME, 'browser-relay');
    check(shown === expected, `step 4 shows the folder in the data folder (${shown})`);
    check(fs.existsSync(path.join(expected, 'manifest.json')), 'that folder holds the extension');
    await driver.findElement({ css: '.copy-path' }).click();
    await until(async () => /Copied/.test(await text(driver, '.copy-path')), 5000, 'Copy confirms the copy');
    check(true, 'Copy confirms the copy');
    await audit(4);
    await driver.findElement({ css: '.wizard-next' }).click();
    // The click sets the step; the page shows it at its next render.
    const last = await until(async () => {
      const body = await text(driver, '.step-body');
      return body.includes('chrome://extensions') ? null : body;
    }, 10000, 'the wizard left the extension step');
    check(/Settings → Help & Setup → Rerun Setup Wizard/.test(last), `the last step points to Help & Setup (${last.split('\n').pop()})`);
  },
};

// A loopback port that refuses connections: bound, never listening.
async function refusedPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function walk(session) {
  const { driver } = session;
  // The page loaded anew after the sign-in: its start-up overlay goes first,
  // or the first route would be judged by the overlay over it.
  await backendReady(driver);
  await driver.executeScript(HOOKS);
  // A paused job for the Scheduled and Job Detail pages.
  const made = await invoke(driver, 'job_create', { instruction: 'Check the weather every morning at 8am', cron: '0 8 * * *', name: 'Weather' });
  const jobId = made.ok && made.value && (made.value.id || made.value.job_id);
  if (!jobId) fail(`job_create made a job (${JSON.stringify(made)})`);
  const paused = await invoke(driver, 'job_toggle', { id: jobId, enabled: false });
  check(paused.ok, 'the job is paused');
  const faults = [];
  let pages = 0;
  // Every check in both themes at the minimum size; the widths and the
  // accessibility rules once more, in both themes, at the size where the
  // side bar stays open beside the page.
  const passes = PASSES[part];
  let ruleFaults = 0;
  for (const { dark, size, full, rules, zoomed } of passes) {
    const mode = `${dark ? 'dark' : 'light'} ${size.join(' x ')}${zoomed ? ' at 200 %' : ''}`;
    // The zoomed window has its size already: the page is narrower than it.
    if (!zoomed) await resize(session, ...size);
    await setTheme(driver, dark);
    for (const [pattern, title] of ROUTES) {
      const route = pattern.replace(':job', jobId);
      await go(driver, route);
      try {
        await until(async () => (await driver.getTitle()) === title, 15000, '');
      } catch {
        faults.push(`${mode} ${route}: the title is "${await driver.getTitle()}", not "${title}"`);
        continue;
      }
      await settle(driver, route);
      if (full && EXTRA[pattern]) {
        try {
          await EXTRA[pattern](driver, session);
        } catch (e) {
          faults.push(`${mode} ${route}: ${e.message}`);
        }
        await settle(driver, route);
      }
      const found = [...await driver.executeScript(PROBE, !full), ...await errorsSoFar(driver)];
      if (zoomed) found.push(...await driver.executeScript(ENDLESS));
      if (full) found.push(...await referenceFaults(driver));
      if (rules) {
        const broken = await accessibilityFaults(driver, pattern);
        ruleFaults += broken.length;
        found.push(...broken);
      }
      for (const f of new Set(found)) faults.push(`${mode} ${route}: ${f}`);
      if (full) await screenshot(driver, path.join(artifacts, `${dark ? 'dark' : 'light'}-${slug(pattern)}.png`));
      pages++;
    }
  }
  for (const f of faults) console.log(`# fault - ${f}`);
  const sizes = [...new Set(passes.map((p) => p.size.join(' x ') + (p.zoomed ? ' zoomed to 200 %' : '')))].join(' and ');
  check(faults.length === 0, `${pages} pages (every route in both themes at ${sizes}) show no fault (${faults.length} found, ${ruleFaults} of them against the WCAG 2.1 A and AA rules)`);
  return pages;
}

// Animations that run on without end, as texts (none where less motion is asked for).
const ENDLESS = `return document.getAnimations().filter((a) => a.playState !== 'finished'
  && a.effect && a.effect.getComputedTiming().iterations === Infinity)
  .map((a) => 'an endless animation ' + (a.animationName || a.id || '') + ' on ' + (a.effect.target ? a.effect.target.className : '?'))`;

// One of each endless indicator the pages show (a spinner, a pulse, the
// thinking dots, the start-up logo's glow and spinner), put in the page for
// a moment: the animations they would run.
const INDICATORS = `const box = document.createElement('div');
  box.id = '__e2e-indicators';
  box.innerHTML = '<span class="animate-spin"></span><span class="animate-pulse"></span><span class="animate-bounce"></span>'
    + '<span class="startup-logo"></span><span class="startup-spinner"></span>';
  document.body.appendChild(box);
  const found = ${ENDLESS.replace(/^return /, '')};
  const all = document.getAnimations().filter((a) => a.effect && box.contains(a.effect.target)).length;
  box.remove();
  return { all, found };`;

// The contrast of text in the palette's mid grey on the page's background.
const GREY_CONTRAST = `const el = document.createElement('p');
  el.className = 'text-gray-500 dark:text-gray-400';
  el.textContent = 'grey';
  document.querySelector('main').appendChild(el);
  const c = document.createElement('canvas');
  c.width = c.height = 1;
  const ctx = c.getContext('2d', { willReadFrequently: true });
  const rgb = (css) => { ctx.clearRect(0, 0, 1, 1); ctx.fillStyle = css; ctx.fillRect(0, 0, 1, 1); return [...ctx.getImageData(0, 0, 1, 1).data].slice(0, 3); };
  let bg = 'rgb(255, 255, 255)';
  for (let a = el; a; a = a.parentElement) {
    const b = getComputedStyle(a).backgroundColor;
    if (!/rgba\\(.*, 0\\)$/.test(b) && b !== 'transparent') { bg = b; break; }
  }
  const lum = (v) => { const f = (x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(v[0]) + 0.7152 * f(v[1]) + 0.0722 * f(v[2]); };
  const fg = getComputedStyle(el).color;
  const [l1, l2] = [lum(rgb(fg)), lum(rgb(bg))].sort((a, b) => b - a);
  el.remove();
  return { ratio: (l1 + 0.05) / (l2 + 0.05), fg, bg };`;

// GTK's own settings of the test's desktop: animations off and the
// high-contrast theme.
function desktopSettings(folders) {
  const dir = path.join(folders.env.XDG_CONFIG_HOME, 'gtk-3.0');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'settings.ini'), ['[Settings]', 'gtk-enable-animations=false', 'gtk-theme-name=HighContrast', ''].join('\n'));
}

// The page's width in CSS pixels: the window's over the zoom.
const pageWidth = (driver) => driver.executeScript('return window.innerWidth');
// A key with Ctrl as the desktop sends it, through the X server to the
// focused window: the window takes its zoom keys before the page (the
// driver's own keys go to the page alone).
function ctrlKey(session, key) {
  const [id] = windowsOf(session.pid);
  execFileSync('xdotool', ['windowfocus', '--sync', id, 'key', '--clearmodifiers', `ctrl+${key}`]);
}

// Waits until the page is `width` CSS pixels wide (within a pixel or two of
// rounding); fails with `what`.
async function pageWidthIs(driver, width, what) {
  const seen = await until(async () => {
    const w = await pageWidth(driver);
    return Math.abs(w - width) <= 2 ? w : null;
  }, 10000, `${what} (the page is ${await pageWidth(driver)} px wide, not ${width})`);
  check(true, `${what} (${seen} px)`);
}

// The wheel turned `notches` away from the user (up) or toward (down) with
// Ctrl held, over the window, through the X server.
function ctrlWheel(session, notches, up) {
  const [id] = windowsOf(session.pid);
  execFileSync('xdotool', ['mousemove', '--window', id, '300', '300', 'keydown', 'ctrl',
    ...Array(notches).fill(['click', up ? '4' : '5']).flat(), 'keyup', 'ctrl']);
}

async function accessWalk(session, measurements) {
  const { driver } = session;
  await backendReady(driver);
  await resize(session, MIN_W, MIN_H);
  await open(driver, '/kelo-chat', '#chat-input');
  const media = await driver.executeScript(`return { motion: matchMedia('(prefers-reduced-motion: reduce)').matches,
    contrast: matchMedia('(prefers-contrast: more)').matches }`);
  check(media.motion && media.contrast, `with GTK's animations off and its high-contrast theme the page is asked for less motion and more contrast (${JSON.stringify(media)})`);
  const indicators = await driver.executeScript(INDICATORS);
  check(indicators.all > 0 && indicators.found.length === 0,
    `the spinner, pulse, thinking dots and start-up glow and spinner run no endless animation (${indicators.all} animations: ${indicators.found.join('; ') || 'none endless'})`);
  for (const dark of [false, true]) {
    await setTheme(driver, dark);
    await driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    const { ratio, fg, bg } = await driver.executeScript(GREY_CONTRAST);
    check(ratio >= 7, `more contrast raises the mid grey's text to 7:1 in the ${dark ? 'dark' : 'light'} theme (${fg} on ${bg}: ${ratio.toFixed(2)}:1)`);
  }

  // Zoom by keys: Ctrl+plus until the page is half the window's width.
  const base = await pageWidth(driver);
  check(await driver.executeScript('return window.devicePixelRatio') === 1, 'the window starts at the desktop\'s size');
  let presses = 0;
  for (let w = base; w > base / 2 + 2; presses++) {
    if (presses >= 12) fail(`twelve presses of Ctrl+plus zoom the page to 200 % (it is ${w} px of ${base})`);
    ctrlKey(session, 'plus');
    w = await until(async () => {
      const now = await pageWidth(driver);
      return now < w ? now : null;
    }, 10000, `Ctrl+plus ${presses + 1} zooms the page in (it stays ${w} px wide)`);
  }
  await pageWidthIs(driver, base / 2, `${presses} presses of Ctrl+plus zoom the page to 200 %`);
  measurements.zoom_presses_to_200 = presses;
  measurements.device_pixel_ratio_at_200 = await driver.executeScript('return window.devicePixelRatio');
  ctrlKey(session, 'minus');
  const out = await until(async () => { const w = await pageWidth(driver); return w > base / 2 + 2 ? w : null; }, 10000,
    'Ctrl+minus zooms the page out');
  check(out < base, `Ctrl+minus zooms the page out a step (${out} px)`);
  ctrlWheel(session, 1, true);
  await pageWidthIs(driver, base / 2, 'Ctrl with the wheel turned up zooms it in a step again');
  ctrlWheel(session, 1, false);
  await pageWidthIs(driver, out, 'Ctrl with the wheel turned down zooms it out a step');
  ctrlKey(session, '0');
  await pageWidthIs(driver, base, 'Ctrl+0 brings the page back to the desktop\'s size');
  // Ctrl+= and the keypad's plus are Ctrl+plus too.
  for (let i = 0; i < presses; i++) ctrlKey(session, i % 2 ? 'equal' : 'KP_Add');
  await pageWidthIs(driver, base / 2, 'Ctrl+= and Ctrl with the keypad\'s plus zoom it to 200 % again');

  // Every route at 200 %: the walk's width checks and rules.
  const pages = await walk(session);

  // The zoom is kept: a second start on the same folders, with the desktop's
  // text at 150 %, shows the pages at 200 % of that.
  const { folders } = session;
  await quit(session);
  // The desktop's text scaling as GTK takes it (GNOME's text scaling factor
  // reaches it as gtk-xft-dpi, this as the factor over that).
  folders.env.GDK_DPI_SCALE = '1.5';
  const kept = JSON.parse(fs.readFileSync(path.join(folders.env.KELO_HOME, 'window.json'), 'utf8'));
  check(kept.zoom === 2, `the zoom is kept in the data folder's window.json (${JSON.stringify(kept)})`);
  const again = await launch(session.kelo, folders);
  Object.assign(session, again);
  await backendReady(session.driver);
  // Its window opens at its own default size: the walk's size again (the
  // zoomed page is narrower than the window, which resize() waits for).
  for (const id of windowsOf(session.pid)) execFileSync('xdotool', ['windowsize', id, String(MIN_W), String(MIN_H)]);
  await pageWidthIs(session.driver, base / 3, 'the next start shows the pages at the kept 200 % over the desktop\'s 150 % text');
  ctrlKey(session, '0');
  await pageWidthIs(session.driver, base / 1.5, 'Ctrl+0 there brings them to the desktop\'s text scaling');
  return pages;
}

let exitCode = 0;
let services;
let session;
let failed = true;
const measurements = {};
try {
  services = await startServices(fakeServices, process.env);
  await services.control.send({ cmd: 'cloud_user', ...USER });
  session = await startSignedIn(kelo, fakeGateway, services, {
    // The gateway package's browser extension, as the package ships it.
    seed: (home, folders) => {
      const ext = path.join(home, 'sidecar', 'node_modules', 'openclaw', 'assets', 'chrome-extension');
      fs.mkdirSync(ext, { recursive: true });
      fs.writeFileSync(path.join(ext, 'manifest.json'), JSON.stringify({ manifest_version: 3, name: 'Relay', version: '1.0' }));
      if (part === 'access') desktopSettings(folders);
    },
    env: {
      KELO_SKILL_HUB_URL: `http://127.0.0.1:${await refusedPort()}`,
      KELO_ICON_ORIGIN: `${services.images}/icons`,
      KELO_LOGO_ORIGIN: `${services.images}/logos`,
      KELO_LOGO_CLIENT_ID: 'e2e-logo-client',
    },
  });
  session.kelo = kelo;
  const started = Date.now();
  measurements.pages = part === 'access' ? await accessWalk(session, measurements) : await walk(session);
  measurements.walk_seconds = Math.round((Date.now() - started) / 1000);
  failed = false;
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
} finally {
  await stopSession(session, failed);
  stopServices(services);
  reportMeasurements(artifacts, `walk_${part}`, measurements);
}
process.exit(exitCode);
