// A dialog with the keys alone, and a state of the window audited in both
// themes: what the keyboard, walk, marketplace and notices files share.
//  - `keyboardRound`: the dialog is open with the focus inside; Tab goes
//    round every control inside it and back to where it started without ever
//    leaving it, and Shift+Tab goes the same way back.
//  - `auditThemes`: axe's WCAG 2.1 A and AA rules (axe.mjs) on the window as
//    it is, in the dark and the light theme, with a screenshot of each, and
//    the ids and references of its markup (`referenceFaults`).
import { Key } from 'selenium-webdriver';
import path from 'node:path';
import { check, fail, screenshot, until } from './harness.mjs';
import { accessibilityFaults } from './axe.mjs';

export const keys = (driver, ...k) => driver.actions().sendKeys(...k).perform();

// A prompt takes no answering key (Enter, Space, Escape) until the keys have
// rested a second since it showed and since the last key. `markKeys` has the
// page note when each key reaches it; `restKeys` waits, on the page's own
// clock, until a second has passed since the later of that and `since`.
export const KEY_REST_MS = 1000;
export const markKeys = (driver) => driver.executeScript(`
  if (!window.__keysMarked) {
    window.__keysMarked = true;
    document.addEventListener('keydown', () => { window.__lastKeyAt = Date.now(); }, true);
  }
  return Date.now();`);
export const restKeys = (driver, since) => driver.executeAsyncScript(`
  const done = arguments[arguments.length - 1];
  const [since, rest] = arguments;
  const wait = () => {
    const left = Math.max(window.__lastKeyAt || 0, since) + rest - Date.now();
    if (left <= 0) done(); else setTimeout(wait, left);
  };
  wait();`, since, KEY_REST_MS + 100);

// The focused element, as a text a failure message can show.
export const focused = (driver) => driver.executeScript(`const a = document.activeElement;
  if (!a || a === document.body) return 'the page (body)';
  return a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') + [...a.classList].slice(0, 2).map((c) => '.' + c).join('')
    + ' "' + (a.innerText || a.value || a.getAttribute('aria-label') || '').trim().slice(0, 30) + '"';`);

// Whether the focus is on an element `selector` matches, or (`inside`)
// anywhere inside one.
export const focusOn = (driver, selector, inside = true) => driver.executeScript(
  'const a = document.activeElement; return !!a && a !== document.body && (arguments[1] ? !!a.closest(arguments[0]) : a.matches(arguments[0]))',
  selector, inside);

export async function waitForFocus(driver, selector, what, { inside = true, limitMs = 10000 } = {}) {
  try {
    await until(() => focusOn(driver, selector, inside), limitMs, '');
  } catch {
    fail(`${what} (the focus is on ${await focused(driver)})`);
  }
  check(true, what);
}

// Marks the focused element with a number of its own (once), and tells it
// with whether it is inside `dialog`.
const MARK = `const a = document.activeElement;
  const box = document.querySelector(arguments[0]);
  if (!a || a === document.body) return { id: 0, inside: false };
  if (!a.dataset.e2eStop) a.dataset.e2eStop = String(window.__e2eStops = (window.__e2eStops || 0) + 1);
  return { id: Number(a.dataset.e2eStop), inside: !!box && box.contains(a) };`;

// Tab round the open dialog `dialog` (a selector of its box) and back with
// Shift+Tab; `what` names it. Returns the number of stops in the round.
export async function keyboardRound(driver, dialog, what) {
  const start = await driver.executeScript(MARK, dialog);
  if (!start.inside) fail(`${what}: the focus is inside the dialog when it opens (it is on ${await focused(driver)})`);
  const round = [start.id];
  for (let i = 0; ; i++) {
    if (i > 40) fail(`${what}: Tab came back to where it started within 40 presses`);
    await keys(driver, Key.TAB);
    const at = await driver.executeScript(MARK, dialog);
    if (!at.inside) fail(`${what}: Tab ${i + 1} left the dialog for ${await focused(driver)}`);
    if (at.id === start.id) break;
    round.push(at.id);
  }
  const back = [];
  for (let i = 0; i < round.length; i++) {
    await driver.actions().keyDown(Key.SHIFT).keyDown(Key.TAB).keyUp(Key.TAB).keyUp(Key.SHIFT).perform();
    const at = await driver.executeScript(MARK, dialog);
    if (!at.inside) fail(`${what}: Shift+Tab ${i + 1} left the dialog for ${await focused(driver)}`);
    back.push(at.id);
  }
  const expected = [...round.slice(1).reverse(), round[0]];
  if (JSON.stringify(back) !== JSON.stringify(expected)) fail(`${what}: Shift+Tab goes back the way Tab came (${back} after ${round})`);
  check(true,
    `${what}: Tab goes round its ${round.length} controls inside it and Shift+Tab goes back the same way`);
  return round.length;
}

// What the page's markup gets wrong that a screen reader or the browser's
// form filling trips on: an id used twice, an ARIA reference to an id not in
// the page, a one-line field that asks for a multi-line address.
const REFERENCES = `
  const faults = [];
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + [...el.classList].slice(0, 2).map((c) => '.' + c).join('');
  const ids = new Map();
  for (const el of document.querySelectorAll('[id]')) ids.set(el.id, (ids.get(el.id) || 0) + 1);
  const twice = [...ids].filter(([, n]) => n > 1).map(([id]) => id);
  if (twice.length) faults.push('ids used twice: ' + twice.slice(0, 5).join(', '));
  for (const attr of ['aria-controls', 'aria-labelledby', 'aria-describedby', 'aria-owns', 'aria-activedescendant']) {
    for (const el of document.querySelectorAll('[' + attr + ']')) {
      const missing = el.getAttribute(attr).trim().split(/\\s+/).filter((id) => id && !document.getElementById(id));
      if (missing.length) faults.push(attr + ' of ' + name(el) + ' names ' + missing.join(', ') + ', not in the page');
    }
  }
  for (const el of document.querySelectorAll('input[autocomplete~="street-address"]')) {
    faults.push('the one-line field ' + name(el) + ' asks for a street address of several lines');
  }
  return faults;`;

export const referenceFaults = (driver) => driver.executeScript(REFERENCES);

// Sets the theme as the page's own switch does (class and stored choice).
export async function setTheme(driver, dark) {
  await driver.executeScript(`const t = arguments[0] ? 'dark' : 'light';
    localStorage.setItem('kelo_theme_mode', t); localStorage.setItem('theme', t);
    document.documentElement.classList.toggle('dark', arguments[0]);`, dark);
}

// The window's failures of the rules in both themes (the route `route` for
// the exceptions file), each theme's screenshot as `<name>-<theme>.png` in
// `artifacts`, and the theme left as it was. Resolves to the failures, each
// prefixed with its theme and `name`.
export async function auditThemes(driver, route, name, artifacts) {
  const wasDark = await driver.executeScript('return document.documentElement.classList.contains("dark")');
  const faults = (await referenceFaults(driver)).map((f) => `${name}: ${f}`);
  for (const dark of [true, false]) {
    const theme = dark ? 'dark' : 'light';
    await setTheme(driver, dark);
    await driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    for (const f of await accessibilityFaults(driver, route)) faults.push(`${theme} ${name}: ${f}`);
    if (artifacts) await screenshot(driver, path.join(artifacts, `${name}-${theme}.png`));
  }
  await setTheme(driver, wasDark);
  return faults;
}

// auditThemes, checked: no failure in either theme.
export async function checkAudit(driver, route, name, artifacts) {
  const faults = await auditThemes(driver, route, name, artifacts);
  for (const f of faults) console.log(`# fault - ${f}`);
  check(faults.length === 0, `${name} passes the WCAG 2.1 A and AA rules in both themes (${faults.length} failures)`);
}
