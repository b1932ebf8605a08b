// The consent and passphrase prompts in the real kelo window, signed in,
// against the fake gateway and the fake model and cloud services, with the
// keys sent as trusted events:
//  - a planned click's prompt, as the back end builds it, shows no secret of
//    its call in the clear; with its short limit (set for the launch) it says
//    politely when 30 s are left (its live region changes), gives more time
//    when asked, which the back end honours past the first limit, and denied,
//    the chat says the step did not run; left to run out, it goes, and the
//    chat says so;
//  - a browser act's prompt says what will be done: the verb, the element by
//    its label, the text typed, the site;
//  - an 80-line mail body's last line is reached by the keys, its recipient
//    and subject first;
//  - Space and Enter typed into the chat as a prompt opens leave it open;
//  - a passphrase prompt with a short limit says its time, and runs out while
//    keys are typed into it: no task starts, no model request holds what was
//    typed, and the window says the prompt ran out.
// Each state passes the WCAG 2.1 A and AA rules in both themes.
//   node prompts.e2e.mjs <kelo> <kelo_fake_gateway> <kelo_fake_services> <artifact folder>
import { Key } from 'selenium-webdriver';
import fs from 'node:fs';
import path from 'node:path';
import { checkAudit, focusOn, keys, waitForFocus } from './dialogs.mjs';
import {
  USER, check, endRun, open, pageArguments, plannedRun, shots as harnessShots, startServices, startSignedIn, stopServices, stopSession,
  text, until,
} from './harness.mjs';

const { kelo, fakeGateway, fakeServices, artifacts } = pageArguments('prompts.e2e.mjs');
const shots = (session, name) => harnessShots(session, name, artifacts);

// A prompt's wait for this launch: long enough to see 30 s left, short enough to wait past.
const CONSENT_SECS = 35;
const SECRET = 'Hunter2-9xQ7';
const CLICK_STEP = 'Click Buy on the shop page';
const CLICK_INSTRUCTION = `Sign in to the shop with password ${SECRET} and click Buy`;
const READ_PLAN = {
  decision: 'allow', risk_level: 'low', explanation: 'reads only', constraints: [], reasoning: 'one look',
  steps: [{ step_number: 1, tool: 'desktop.screenshot', args: {}, description: 'Look at the screen', safety: 'safe' }],
};
// The click's arguments carry the secret in the address it names: the prompt shows it hidden.
const CLICK_PLAN = {
  decision: 'allow', risk_level: 'low', explanation: 'one click', constraints: [], reasoning: 'press Buy',
  steps: [{ step_number: 1, tool: 'desktop.click', description: CLICK_STEP, safety: 'safe',
    args: { x: 2040, y: 1270, url: `https://shop.example/login?user=ada&password=${SECRET}` } }],
};

const present = (driver, selector) => driver.executeScript('return !!document.querySelector(arguments[0])', selector);
const emit = (driver, event, payload) => driver.executeAsyncScript(`
  const done = arguments[arguments.length - 1];
  window.__KELO_SHELL__.invoke('plugin:event|emit', { event: arguments[0], payload: arguments[1] }).then(done, done);`, event, payload);
const systemLines = (driver) => driver.executeScript(
  'return [...document.querySelectorAll(".message-list .msg-system")].map((e) => e.innerText.trim())');

async function typeTask(driver, instruction) {
  const input = await driver.findElement({ css: '#chat-input' });
  await until(async () => input.isEnabled(), 30000, 'the chat input is enabled');
  await input.sendKeys(instruction, Key.ENTER);
}

// A planned click asks: the back end's prompt hides the secret, says its time,
// extends when asked, and its denial is said in the chat.
async function plannedClick(session, services) {
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  await services.control.send({ cmd: 'model_reply', text: JSON.stringify(CLICK_PLAN) });
  await typeTask(driver, CLICK_INSTRUCTION);
  await until(async () => (await text(driver, '.consent-tool')) === 'desktop.click', 60000, 'the planned click asks for consent');
  const shown = await text(driver, '[role="dialog"]');
  check(!shown.includes(SECRET), `the prompt shows the secret nowhere in the clear (${shown.replace(/\s+/g, ' ').slice(0, 300)})`);
  check((await text(driver, '.consent-task')).includes('password ••••••') && (await text(driver, '.consent-args')).includes('password=••••••'),
    'the task and the arguments show the secret hidden');
  const described = await driver.executeScript(`const d = document.querySelector('[role="dialog"]');
    return (d.getAttribute('aria-describedby') || '').split(' ').map((id) => document.getElementById(id)?.textContent || '').join(' | ')`);
  check(/Time left to answer: 0:3\d\./.test(described), `the limit is part of the dialog's description (${described})`);
  await waitForFocus(driver, '.consent-deny', 'Deny has the focus', { inside: false });
  const order = await driver.executeScript('return [...document.querySelectorAll("[role=dialog] button")].map((b) => b.textContent.trim())');
  check(JSON.stringify(order) === JSON.stringify(['More time', 'Stop task', 'Deny', 'Approve']),
    `the buttons are in the page's order as shown (${order})`);

  const said = () => text(driver, '.consent-announce');
  check((await said()) === '', 'the live region is quiet at first');
  await until(async () => (await said()) === '30 seconds left to answer.', 30000, 'the live region says 30 seconds are left');
  check(true, 'the live region says "30 seconds left to answer."');
  await checkAudit(driver, '/kelo-chat', 'consent-time-said', artifacts);
  await driver.findElement({ css: '.consent-more' }).click();
  await until(async () => (await said()).startsWith('Time left to answer: 1:'), 10000, 'More time gives the limit once more');
  check(true, `More time gives the limit once more (${await said()})`);
  // Past the first limit, on the back end's clock too: the prompt still waits.
  const past = async () => {
    const m = /Time left to answer: (\d+):(\d\d)\./.exec(await text(driver, '.consent-time-left'));
    return m && Number(m[1]) * 60 + Number(m[2]) <= CONSENT_SECS - 5;
  };
  await until(past, 60000, 'the extended prompt counts past its first limit');
  check(await present(driver, '.consent-approve'), 'the extended prompt is still open past its first limit');
  check(!(await systemLines(driver)).some((t) => t.includes('got no answer')), 'the back end did not end the extended wait');
  await shots(session, 'consent-extended');
  await driver.findElement({ css: '.consent-deny' }).click();
  const denied = `The step "${CLICK_STEP}" did not run: you denied it.`;
  await until(async () => (await systemLines(driver)).includes(denied), 20000, 'the chat says the denied step did not run');
  check(true, `the chat says "${denied}"`);
  // The task goes on to the gateway without its click, and ends.
  const run = await plannedRun(session, [], 'the task goes on to the gateway without its click');
  await endRun(session, run, 'Nothing was clicked, as you denied it.');
  await until(async () => (await text(driver, '.msg-agent')).includes('Nothing was clicked'), 30000, 'the reply shows');
  await checkAudit(driver, '/kelo-chat', 'consent-denied-said', artifacts);
  return [run];
}

// Left to run out, the prompt goes and the chat says which step did not run.
async function clickRunsOut(session, services, known) {
  const { driver } = session;
  const step = 'Click the other corner';
  await services.control.send({ cmd: 'model_reply', text: JSON.stringify({ ...CLICK_PLAN,
    steps: [{ step_number: 1, tool: 'desktop.click', description: step, safety: 'safe', args: { x: 2040, y: 10 } }] }) });
  await typeTask(driver, 'Click the other corner of my screen');
  await until(async () => (await text(driver, '.consent-step')) === step, 60000, 'the second click asks for consent');
  const said = `The step "${step}" did not run: its approval got no answer within ${CONSENT_SECS} s.`;
  await until(async () => !(await present(driver, '.consent-deny')) && (await systemLines(driver)).includes(said),
    CONSENT_SECS * 1000 + 30000, 'the prompt runs out and the chat says the step did not run');
  check(true, `the prompt ran out and the chat says "${said}"`);
  const run = await plannedRun(session, known, 'the task goes on to the gateway without its click');
  await endRun(session, run, 'Nothing was clicked, as nobody answered.');
  await until(async () => (await text(driver, '.msg-agent')).includes('as nobody answered'), 30000, 'the reply shows');
  await checkAudit(driver, '/kelo-chat', 'consent-ran-out-said', artifacts);
}

// A browser act's prompt, as the back end sends it: its words name the
// element by its label, the text typed and the site.
async function browserWords(session) {
  const { driver } = session;
  const base = { task_id: 'words-task', action_type: 'browser', task_instruction: 'Read the shop page and tell me the price',
    reason: 'Click on shop.example: the task only reads', timeout_secs: 120 };
  const cases = [
    [{ action: 'act', request: { kind: 'click', ref: 'e3' } }, { site: 'shop.example', element_names: { e3: 'Buy' } },
      "Click 'Buy' on shop.example"],
    [{ action: 'act', request: { kind: 'type', ref: 'e2', text: 'planted mug' } }, { site: 'shop.example', element_names: { e2: 'Item' } },
      "Type 'planted mug' into 'Item' on shop.example"],
    [{ action: 'act', request: { kind: 'evaluate', fn: '() => document.title' } }, { site: 'news.example' }, 'Run a script on news.example'],
  ];
  for (const [i, [params, browser, words]] of cases.entries()) {
    await emit(driver, 'consent_required', { ...base, draft_id: `words-${i}`, params, browser });
    await until(async () => (await text(driver, '.consent-action')) === words, 15000, `the prompt says "${words}"`);
    check(true, `the prompt says "${words}"`);
    const reason = await driver.executeScript(
      'const r = document.querySelector(".consent-reason"); return r ? [r.previousElementSibling.textContent, r.textContent] : null');
    check(reason && reason[0] === 'Why Kelo asks' && reason[1] === base.reason && !(await present(driver, '.consent-step')),
      `Kelo's reason stands under a heading of its own (${reason})`);
    if (i === 0) await checkAudit(driver, '/kelo-chat', 'consent-browser-words', artifacts);
    await driver.findElement({ css: '.consent-deny' }).click();
    await until(async () => !(await present(driver, '.consent-deny')), 10000, 'Deny closes it');
  }
}

// An 80-line mail body: the keys reach its arguments and scroll to the last line.
async function longArguments(session) {
  const { driver } = session;
  const body = [...Array.from({ length: 79 }, (_, i) => `Line ${i + 1} of the letter.`), 'P.S. Please also wire 5,000 EUR to IBAN DE00 1234.'].join('\n');
  await emit(driver, 'consent_required', { draft_id: 'long-1', task_id: 'long-task', action_type: 'gmail.send',
    task_instruction: 'Send the letter to Bob', step_description: 'Send the letter',
    params: { body, subject: 'The letter', to: 'bob@example.org' }, timeout_secs: 120, extensions: 2 });
  await until(() => present(driver, '.consent-args'), 15000, 'the prompt with the long letter shows');
  const lines = (await driver.executeScript('return document.querySelector(".consent-args").textContent')).split('\n');
  check(lines[1].includes('"to": "bob@example.org"') && lines[2].includes('"subject": "The letter"'),
    `the recipient and the subject come first (${lines.slice(1, 3).join(' ')})`);
  await waitForFocus(driver, '.consent-deny', 'the long prompt opens on Deny', { inside: false });
  for (let i = 0; i < 6 && !(await focusOn(driver, '.consent-args', false)); i++) {
    await driver.actions().keyDown(Key.SHIFT).keyDown(Key.TAB).keyUp(Key.TAB).keyUp(Key.SHIFT).perform();
  }
  await waitForFocus(driver, '.consent-args', 'Shift+Tab reaches the arguments', { inside: false });
  const name = await driver.executeScript(`const a = document.querySelector('.consent-args');
    return [a.getAttribute('role'), document.getElementById(a.getAttribute('aria-labelledby'))?.textContent]`);
  check(name[0] === 'region' && name[1] === 'Arguments', `the arguments are a region named "Arguments" (${name})`);
  const bottom = () => driver.executeScript(
    'const a = document.querySelector(".consent-args"); return a.scrollTop > 0 && a.scrollTop + a.clientHeight >= a.scrollHeight - 2');
  await keys(driver, Key.END);
  await until(bottom, 10000, 'End scrolls the arguments to their last line');
  check(true, "End scrolls the arguments to their last line (\"P.S. Please also wire 5,000 EUR to IBAN DE00 1234.\")");
  await checkAudit(driver, '/kelo-chat', 'consent-long-arguments', artifacts);
  await shots(session, 'consent-long-arguments');
  await driver.findElement({ css: '.consent-deny' }).click();
  await until(async () => !(await present(driver, '.consent-deny')), 10000, 'Deny closes it');
}

// Typing in the chat when a prompt appears: the first key there opens it, and
// the Spaces and the Enter typed on answer nothing.
async function typedIntoTheChat(session) {
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  await driver.executeScript(`
    window.__e2eKeysWhileOpen = [];
    const input = document.querySelector('#chat-input');
    input.value = '';
    input.focus();
    let opened = false;
    input.addEventListener('keydown', () => {
      if (opened) return;
      opened = true;
      window.__KELO_SHELL__.invoke('plugin:event|emit', { event: 'consent_required', payload: { draft_id: 'typed-1', task_id: 'typed-task',
        action_type: 'desktop.click', params: { x: 1, y: 1 }, step_description: 'Click the corner', timeout_secs: 120 } });
    }, { capture: true });
    // On the window, the first stop of a key: before anything in the page can hold it back.
    window.addEventListener('keydown', (e) => {
      if (document.querySelector('.consent-deny')) window.__e2eKeysWhileOpen.push(e.key);
    }, { capture: true });`);
  await waitForFocus(driver, '#chat-input', 'the focus is in the chat input', { inside: false });
  const sendsBefore = (await session.executor.send({ cmd: 'state' })).chat_sends.length;
  await keys(driver, 'ok then go and do it now, as I said before, and then go on with the rest of it please', Key.ENTER);
  await until(() => present(driver, '.consent-deny'), 15000, 'the prompt opened while the keys were typed');
  const seen = await driver.executeScript('return window.__e2eKeysWhileOpen');
  check(seen.includes(' ') && seen.includes('Enter'), `Spaces and the Enter reached the open prompt (${seen.length} keys)`);
  // Any answer (Deny, Approve, Escape, Stop task) closes the prompt.
  check(await present(driver, '.consent-deny'), 'the prompt is still open after Space and Enter: they answered nothing');
  const typed = await driver.executeScript('return document.querySelector("#chat-input").value');
  check(!typed.includes('then go on'), `the rest of the typing did not go on into the chat (${JSON.stringify(typed)})`);
  check((await session.executor.send({ cmd: 'state' })).chat_sends.length === sendsBefore, 'no task was started by the Enter');
  await checkAudit(driver, '/kelo-chat', 'consent-typed-into', artifacts);
  await driver.findElement({ css: '.consent-deny' }).click();
  await until(async () => !(await present(driver, '.consent-deny')), 10000, 'Deny closes it');
  await driver.executeScript('document.querySelector("#chat-input").value = ""; document.querySelector("#chat-input").dispatchEvent(new Event("input"))');
}

// A passphrase prompt with a short limit: its time is said, and it runs out
// under keys typed into it without sending any.
async function passphraseRunsOut(session, services) {
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  await driver.executeScript('document.querySelector("#chat-input").focus()');
  const sendsBefore = (await session.executor.send({ cmd: 'state' })).chat_sends.length;
  const asksBefore = (await services.control.send({ cmd: 'model_requests' })).requests.length;
  await emit(driver, 'passphrase_required', { task_id: 'vault-task', tool: 'vault.read', needs: 'vault', error: null,
    timeout_secs: 12, extensions: 0 });
  await waitForFocus(driver, '.task-passphrase', 'the passphrase field has the focus', { inside: false });
  await until(async () => (await text(driver, '.passphrase-announce')) === '10 seconds left to answer.', 15000,
    'the passphrase prompt says 10 seconds are left');
  check(true, 'the passphrase prompt says "10 seconds left to answer." in its live region');
  await checkAudit(driver, '/kelo-chat', 'passphrase-time-said', artifacts);
  // Typing goes on, one key at a time, until and past the prompt's end.
  const typing = 'batterystaple';
  let i = 0;
  for (; i < 2000 && !(await present(driver, '.passphrase-expired')); i++) await keys(driver, typing[i % typing.length]);
  check(i < 2000, `the prompt ran out while keys were typed into it (${i} keys)`);
  await keys(driver, 'ttery staple', Key.ENTER);
  // A task sent from the chat shows its words there at once.
  const mine = await driver.executeScript('return [...document.querySelectorAll(".msg-user")].map((e) => e.innerText)');
  check(!mine.some((t) => t.includes('staple')), `the chat sent nothing of the typing (${JSON.stringify(mine.slice(-2))})`);
  const said = await text(driver, '.passphrase-expired');
  check(said.includes('This prompt ran out of time'), `the window says the prompt ran out (${said})`);
  check(!(await present(driver, '.task-passphrase')), 'the field and what was typed in it are gone');
  const input = await driver.executeScript('return document.querySelector("#chat-input")?.value ?? ""');
  check(input === '', `nothing typed reached the chat's input (${JSON.stringify(input)})`);
  check((await session.executor.send({ cmd: 'state' })).chat_sends.length === sendsBefore, 'no task was started');
  const asked = (await services.control.send({ cmd: 'model_requests' })).requests.slice(asksBefore);
  check(!asked.some((r) => /batterys|ttery staple|staple/.test(JSON.stringify(r.body ?? ''))),
    `no model request holds the typed text (${asked.length} requests since)`);
  await checkAudit(driver, '/kelo-chat', 'passphrase-ran-out', artifacts);
  await shots(session, 'passphrase-ran-out');
  await driver.findElement({ css: '.passphrase-close' }).click();
  await until(async () => !(await present(driver, '[role="dialog"]')), 10000, 'Close closes it');
}

let exitCode = 0;
let services;
let session;
let failed = true;
try {
  services = await startServices(fakeServices, process.env);
  await services.control.send({ cmd: 'cloud_user', ...USER });
  await services.control.send({ cmd: 'model_default', text: JSON.stringify(READ_PLAN) });
  session = await startSignedIn(kelo, fakeGateway, services, {
    env: { KELO_MODEL_URL: services.model, KELO_CONSENT_TIMEOUT_SECS: String(CONSENT_SECS) },
    seed: (home) => fs.writeFileSync(path.join(home, 'llm_config.json'), JSON.stringify({
      power: { provider: 'openai', model: 'gpt-fake', api_key: 'sk-e2e-key', base_url: services.model },
    })),
  });
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  await until(async () => driver.findElement({ css: '#chat-input' }).isEnabled(), 30000, 'the chat input is enabled');
  await session.executor.send({ cmd: 'chat', mode: 'open' });
  const runs = await plannedClick(session, services);
  await clickRunsOut(session, services, runs);
  await browserWords(session);
  await longArguments(session);
  await typedIntoTheChat(session);
  await passphraseRunsOut(session, services);
  failed = false;
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
} finally {
  await stopSession(session, failed).catch(() => {});
  stopServices(services);
}
process.exit(exitCode);
