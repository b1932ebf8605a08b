// The page's failures of the WCAG 2.1 A and AA rules, as the outside
// accessibility engine axe-core (pinned in package.json) finds them in the
// real window. A failure listed in axe-exceptions.json, with its reason,
// does not count; every listed one needs a reason.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// [{ rule, route?, target?, reason }]: `route` is a path of the route table
// (every route when absent), `target` a text the failing element's selector
// contains (every element when absent).
export const EXCEPTIONS = JSON.parse(fs.readFileSync(path.join(here, 'axe-exceptions.json'), 'utf8'));
for (const e of EXCEPTIONS) {
  if (!e.rule || !e.reason || !String(e.reason).trim()) throw new Error(`axe-exceptions.json: every entry names a rule and its reason (${JSON.stringify(e)})`);
}

export const WCAG21_AA = ['wcag2a', 'wcag21a', 'wcag2aa', 'wcag21aa'];

// Colours are read as painted: a page still fading in (a wizard step, a
// dialog) would fail on half-drawn text, so the finite animations end first
// (within 5 s; endless ones, such as spinners, are left running).
const RUN = `
  const done = arguments[arguments.length - 1];
  const tags = arguments[0];
  const ending = document.getAnimations().filter((a) => a.playState === 'running'
    && Number.isFinite(a.effect && a.effect.getComputedTiming().endTime)).map((a) => a.finished.catch(() => {}));
  Promise.race([Promise.all(ending), new Promise((r) => setTimeout(r, 5000))])
    .then(() => window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }))
    .then((r) => done(r.violations.map((v) => ({
      rule: v.id, help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: (n.failureSummary || '').split('\\n').slice(1, 3).join(' ').trim() })),
    }))), (e) => done([{ rule: 'axe-error', help: String(e && e.stack || e), nodes: [{ target: 'document', summary: '' }] }]));`;

const excused = (route, rule, target) => EXCEPTIONS.some((e) => e.rule === rule
  && (!e.route || e.route === route) && (!e.target || target.includes(e.target)));

// One text per failing element not excused: "rule (help) at selector: summary".
export async function accessibilityFaults(driver, route) {
  if (!(await driver.executeScript('return !!window.axe'))) await driver.executeScript(source);
  const found = await driver.executeAsyncScript(RUN, WCAG21_AA);
  const faults = [];
  for (const v of found) {
    for (const n of v.nodes) {
      if (!excused(route, v.rule, n.target)) faults.push(`${v.rule} (${v.help}) at ${n.target}${n.summary ? ': ' + n.summary : ''}`);
    }
  }
  return faults;
}
