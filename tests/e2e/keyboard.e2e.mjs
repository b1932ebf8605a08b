// The chat and the dialogs with the keyboard alone, in the real kelo window,
// signed in, against the fake gateway and the fake model and cloud services:
// Enter sends a task, one Tab from the input reaches Stop, Enter on Stop
// stops the task and the focus is back in the input; a reply that ends a task
// while Stop holds the focus brings the focus back to the input too, so the
// next keys go on from there. Then every kind of dialog: the consent prompt
// (an order's too) and the passphrase prompt as the back end asks, the
// template detail, the bank and brokerage set-up dialogs and a connection's
// dialog, the Add Information dialog, the firewall's leave guard and
// Scheduled's delete question, each opened by keys: the focus goes inside,
// Tab and Shift+Tab go round inside it through a whole round, the open dialog
// passes the WCAG 2.1 A and AA rules in both themes, Escape closes it and the
// focus is back on what opened it. Before them, the recurring-task card:
// said as it comes, the next Tab stop from the input. Last, a chat of ten
// tasks, whose list the keys reach and scroll, a run's audit trail opened by
// keys on Runs, a running task stopped there by keys (the focus stays on its
// row, a status region says it stopped), and the failed sign-in's message,
// each against the rules in both themes. Screenshots as artifacts.
//   node keyboard.e2e.mjs <kelo> <kelo_fake_gateway> <kelo_fake_services> <artifact folder>
import { Key } from 'selenium-webdriver';
import fs from 'node:fs';
import path from 'node:path';
import { checkAudit, focusOn, keyboardRound, keys, markKeys, referenceFaults, restKeys, waitForFocus } from './dialogs.mjs';
import {
  USER, check, endRun, invoke, open, pageArguments, plannedRun, shots as harnessShots, startServices, startSignedIn, stopServices,
  stopSession, text, until,
} from './harness.mjs';

const { kelo, fakeGateway, fakeServices, artifacts } = pageArguments('keyboard.e2e.mjs');
const shots = (session, name) => harnessShots(session, name, artifacts);

const PLAN = {
  decision: 'allow', risk_level: 'low', explanation: 'reads only', constraints: [], reasoning: 'one look',
  steps: [{ step_number: 1, tool: 'desktop.screenshot', args: {}, description: 'Look at the screen', safety: 'safe' }],
};

// The focus on an element `selector` matches itself.
const focusIn = (driver, selector, what) => waitForFocus(driver, selector, what, { inside: false });

async function sendAndReachStop(session, words, known) {
  const { driver } = session;
  await focusIn(driver, '#chat-input', 'the focus is in the chat input');
  await keys(driver, words, Key.ENTER);
  const runId = await plannedRun(session, known, `"${words}" reached the gateway`);
  await until(async () => driver.executeScript('return !!document.querySelector(".stop-button")'), 20000, 'Stop shows while the task runs');
  await keys(driver, Key.TAB);
  await focusIn(driver, '.stop-button', 'one Tab from the input reaches Stop');
  return runId;
}

// What the back end sends to ask the user, as its event.
const emit = (driver, event, payload) => driver.executeAsyncScript(`
  const done = arguments[arguments.length - 1];
  window.__KELO_SHELL__.invoke('plugin:event|emit', { event: arguments[0], payload: arguments[1] }).then(done, done);`, event, payload);
const present = (driver, selector) => driver.executeScript('return !!document.querySelector(arguments[0])', selector);
const gone = (driver, selector, what) => until(async () => !(await present(driver, selector)), 10000, what);

// One dialog: `open` opens it (by keys, or as the back end asks) while
// `opener` holds the focus; `first` is where its focus starts. A question
// inside the page (`round` false) holds no round of its own.
async function dialogByKeys(driver, { name, route, opener, open: opening, box = '[role="dialog"]', first, escape = true, round = true, prompt = false }) {
  if (route) await open(driver, route, opener);
  await until(() => present(driver, opener), 15000, `${name}: ${opener} shows`);
  await driver.executeScript('document.querySelector(arguments[0]).focus()', opener);
  await waitForFocus(driver, opener, `${name}: the focus is on its opener`);
  await markKeys(driver);
  await opening();
  await until(() => present(driver, box), 15000, `${name}: the dialog opens`);
  const shown = await markKeys(driver);
  await waitForFocus(driver, first, `${name}: the focus starts on ${first}`);
  if (round) await keyboardRound(driver, box, name);
  await checkAudit(driver, route || await driver.executeScript('return location.pathname'), name, artifacts);
  if (!escape) return;
  // A prompt answers no key until the keys have rested.
  if (prompt) await restKeys(driver, shown);
  await keys(driver, Key.ESCAPE);
  await gone(driver, box, `${name}: Escape closes it`);
  check(true, `${name}: Escape closes it`);
  await waitForFocus(driver, opener, `${name}: the focus is back on its opener`);
}

async function dialogs(session) {
  const { driver } = session;
  const enter = () => keys(driver, Key.ENTER);
  const asked = (event, payload) => () => emit(driver, event, payload);
  const kinds = [
    { name: 'consent-prompt', opener: '#chat-input', first: '.consent-deny', prompt: true,
      open: asked('consent_required', { draft_id: 'keys-1', task_id: 'keys-task', action_type: 'desktop.screenshot',
        task_instruction: 'Look at my screen', step_description: 'Take a screenshot', params: {} }) },
    { name: 'order-confirmation', opener: '#chat-input', first: '.consent-deny', prompt: true,
      open: asked('consent_required', { draft_id: 'keys-2', task_id: 'keys-task', action_type: 'snaptrade.execute_pending_order',
        task_instruction: 'Buy two shares of ACME', step_description: 'Place the order',
        params: { action: 'BUY', quantity: 2, symbol: 'ACME', order_type: 'Market' } }) },
    { name: 'passphrase-prompt', opener: '#chat-input', first: '.task-passphrase', prompt: true,
      open: asked('passphrase_required', { task_id: 'keys-task', tool: 'vault.read', needs: 'vault', error: null, timeout_secs: 120 }) },
    { name: 'template-detail', route: '/kelo-use-cases', opener: '.template-open', first: '[role="dialog"] button', open: enter },
    { name: 'bank-setup', route: '/kelo-connections', opener: '.card[data-id="teller-chase"]', box: 'app-teller-setup [role="dialog"]',
      first: 'app-teller-setup [role="dialog"]', open: enter },
    { name: 'brokerage-setup', route: '/kelo-connections', opener: '.card[data-id="snaptrade"]', box: 'app-snaptrade-setup [role="dialog"]',
      first: 'app-snaptrade-setup [role="dialog"]', open: enter },
    { name: 'connection-dialog', route: '/kelo-connections', opener: '.card[data-id="github"]',
      first: '[role="dialog"]', open: enter },
    { name: 'add-information', route: '/kelo-settings/my-info', opener: '.add-info', first: '[role="dialog"]', open: enter },
  ];
  for (const kind of kinds) await dialogByKeys(driver, kind);

  // The firewall's leave guard: with a rule added and not saved, Enter on a
  // side-bar link asks first; Escape stays on the page, Discard leaves it.
  await open(driver, '/kelo-settings/firewall', '.fw-add');
  await until(async () => (await text(driver, 'main')).includes('Firewall'), 15000, 'the firewall settings show');
  await driver.findElement({ css: '.fw-add' }).sendKeys('leave.example.com', Key.ENTER);
  const link = 'app-sidebar a[href="/kelo-chat"], app-sidebar a[href="/"]';
  await dialogByKeys(driver, { name: 'leave-guard', opener: link, first: 'app-confirm-dialog .btn-secondary', open: enter,
    route: null });
  check(await driver.executeScript('return location.pathname') === '/kelo-settings/firewall', 'leave-guard: Escape stays on the page');
  await driver.executeScript('document.querySelector(arguments[0]).focus()', link);
  await enter();
  await until(() => present(driver, 'app-confirm-dialog .btn-danger'), 10000, 'leave-guard: asked again');
  await driver.findElement({ css: 'app-confirm-dialog .btn-danger' }).click();
  await until(async () => (await driver.executeScript('return location.pathname')) !== '/kelo-settings/firewall', 10000,
    'leave-guard: Discard leaves the page');

  // Scheduled's delete question: Enter on Delete asks with the focus on "No", Escape keeps the job.
  const made = await invoke(driver, 'job_create', { instruction: 'Check the weather every morning at 8am', cron: '0 8 * * *', name: 'Weather' });
  check(made.ok, 'a job to delete');
  await dialogByKeys(driver, { name: 'delete-question', route: '/kelo-tasks/jobs', opener: '.delete-job', box: '.delete-question',
    first: '.keep-job', open: enter, round: false });
  check(await present(driver, '.delete-job'), 'delete-question: Escape keeps the job');
}

// A chat of ten tasks scrolls, and the keys alone reach its list and scroll
// it: Shift+Tab from the input comes to the list, Home and End move it. The
// chat so long passes the rules in both themes.
async function longChat(session, known) {
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  const reply = 'Your screen shows the chat. ' + 'It lists the windows that are open and what each one holds. '.repeat(3);
  for (let n = known.length + 1; n <= 10; n++) {
    await driver.executeScript('document.querySelector("#chat-input").focus()');
    await until(async () => driver.findElement({ css: '#chat-input' }).isEnabled(), 30000, 'the chat input is enabled');
    await keys(driver, `Look at my screen, task ${n}`, Key.ENTER);
    const runId = await plannedRun(session, known, `task ${n} reached the gateway`);
    known.push(runId);
    await endRun(session, runId, `Task ${n}: ${reply}`);
    await until(async () => (await text(driver, '.msg-agent')).includes(`Task ${n}:`), 30000, `the reply to task ${n} shows`);
  }
  const list = '.message-list';
  const size = await driver.executeScript('const l = document.querySelector(arguments[0]); return [l.scrollHeight, l.clientHeight];', list);
  check(size[0] > size[1], `the chat of ten tasks scrolls (${size[0]} px in ${size[1]} px)`);
  await checkAudit(driver, '/kelo-chat', 'chat-ten-tasks', artifacts);
  await driver.executeScript('document.querySelector("#chat-input").focus()');
  for (let i = 0; i < 6 && !(await focusOn(driver, list, false)); i++) {
    await driver.actions().keyDown(Key.SHIFT).keyDown(Key.TAB).keyUp(Key.TAB).keyUp(Key.SHIFT).perform();
  }
  await focusIn(driver, list, 'Shift+Tab from the input reaches the message list');
  const top = () => driver.executeScript('return document.querySelector(arguments[0]).scrollTop', list);
  await keys(driver, Key.HOME);
  await until(async () => (await top()) === 0, 10000, 'Home scrolls the list to its first message');
  check(true, 'Home scrolls the list to its first message');
  await keys(driver, Key.END);
  await until(async () => (await top()) >= size[0] - size[1] - 2, 10000, 'End scrolls the list to its last message');
  check(true, 'End scrolls the list to its last message');
}

// Runs with the ten tasks: Enter on a run's toggle opens its audit trail,
// which the toggle names as what it controls; open, the page passes the
// rules in both themes, and Enter again closes it.
async function runsByKeys(session) {
  const { driver } = session;
  await open(driver, '/kelo-tasks/history', '.run-toggle');
  await driver.executeScript('document.querySelector(".run-toggle").focus()');
  await keys(driver, Key.ENTER);
  await until(() => present(driver, '.audit-row'), 15000, 'Enter on a run opens its audit trail');
  const controls = await driver.executeScript(`const t = document.querySelector('.run-toggle[aria-expanded="true"]');
    return t && !!document.getElementById(t.getAttribute('aria-controls'))`);
  check(controls, 'the open toggle names its audit trail, which is in the page');
  await checkAudit(driver, '/kelo-tasks/history', 'runs-audit-open', artifacts);
  await waitForFocus(driver, '.run-toggle', 'the toggle keeps the focus');
  await keys(driver, Key.ENTER);
  await gone(driver, '.audit-row', 'Enter again closes the audit trail');
  check((await referenceFaults(driver)).length === 0, 'closed, no toggle names a trail that is not in the page');
}

// A recurring task typed into the chat: the card that asks whether to
// schedule it is said in a status region as it comes, the input keeps the
// focus, and the next Tab reaches the card's first button; the chat with the
// card passes the rules in both themes, and the card's Cancel by keys takes it away.
async function recurringCard(session) {
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  await driver.executeScript('document.querySelector("#chat-input").focus()');
  await keys(driver, 'Water the plants every evening at 7pm', Key.ENTER);
  await until(() => present(driver, '.proposal-card'), 15000, 'the recurring-task card shows');
  const said = await until(async () => text(driver, '[role="status"].proposal-said'), 10000, 'the status region says the card came');
  check(/This looks like a recurring task/.test(said), `the status region says the card came ("${said}")`);
  await focusIn(driver, '#chat-input', 'the input keeps the focus as the card comes');
  await keys(driver, Key.TAB);
  await focusIn(driver, '.proposal-card .schedule-it', 'the next Tab from the input reaches the card\'s "Schedule it"');
  await checkAudit(driver, '/kelo-chat', 'recurring-card', artifacts);
  await keys(driver, Key.TAB, Key.TAB);
  await focusIn(driver, '.proposal-card .cancel-proposal', 'two Tabs more reach its Cancel');
  await keys(driver, Key.ENTER);
  await gone(driver, '.proposal-card', 'Enter on Cancel takes the card away');
  check(true, 'Enter on Cancel takes the card away');
}

// A running task stopped from Runs with the keys: its row's Stop names the
// task; after Enter on it the focus is on a control of that row and the
// page's status region says the task stopped; the page so passes the rules.
async function runsStop(session, known) {
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  await driver.executeScript('document.querySelector("#chat-input").focus()');
  await until(async () => driver.findElement({ css: '#chat-input' }).isEnabled(), 30000, 'the chat input is enabled');
  await keys(driver, 'Look at my screen until I stop it', Key.ENTER);
  known.push(await plannedRun(session, known, 'the task to stop reached the gateway'));
  await open(driver, '/kelo-tasks/history', '.stop-run');
  const stop = await driver.findElement({ css: '.stop-run' });
  const name = await stop.getAccessibleName();
  check(name === 'Stop Look at my screen until I stop it', `the row's Stop names its task ("${name}")`);
  const row = await driver.executeScript('const b = document.querySelector(".stop-run"); b.focus(); return b.closest("tr").dataset.run');
  await waitForFocus(driver, '.stop-run', 'the focus is on the row\'s Stop');
  await keys(driver, Key.ENTER);
  await waitForFocus(driver, `tr[data-run="${row}"]`, 'after Enter on Stop the focus is on a control of the same row');
  const said = await until(async () => text(driver, '[role="status"].runs-said'), 10000, 'the status region says what stopped');
  check(said === 'Stopped Look at my screen until I stop it.', `the status region says the task stopped ("${said}")`);
  check(/CANCELLED/.test(await text(driver, `tr[data-run="${row}"]`)), 'the row reads CANCELLED');
  await checkAudit(driver, '/kelo-tasks/history', 'runs-after-stop', artifacts);
}

// The failed sign-in's message, signed out, passes the rules in both themes.
async function signInError(session) {
  const { driver } = session;
  await open(driver, '/kelo-settings/account', '.logout');
  await driver.findElement({ css: '.logout' }).click();
  await until(async () => driver.executeScript('return location.pathname === "/login" && !!document.querySelector(".submit-login")'),
    30000, 'Logout shows the sign-in page');
  await driver.findElement({ css: '.login-email' }).sendKeys(USER.email);
  await driver.findElement({ css: '.login-password' }).sendKeys('not-the-password');
  await driver.findElement({ css: '.submit-login' }).click();
  const said = await until(async () => text(driver, '.login-error'), 20000, 'a wrong password shows the sign-in error');
  check(true, `a wrong password shows the sign-in error (${said})`);
  await checkAudit(driver, '/login', 'sign-in-error', artifacts);
}

let exitCode = 0;
let services;
let session;
let failed = true;
try {
  services = await startServices(fakeServices, process.env);
  await services.control.send({ cmd: 'cloud_user', ...USER });
  await services.control.send({ cmd: 'model_default', text: JSON.stringify(PLAN) });
  session = await startSignedIn(kelo, fakeGateway, services, {
    env: { KELO_MODEL_URL: services.model },
    seed: (home) => fs.writeFileSync(path.join(home, 'llm_config.json'), JSON.stringify({
      power: { provider: 'openai', model: 'gpt-fake', api_key: 'sk-e2e-key', base_url: services.model },
    })),
  });
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  await until(async () => driver.findElement({ css: '#chat-input' }).isEnabled(), 30000, 'the chat input is enabled');
  // The gateway acknowledges each run; the test plays its events.
  await session.executor.send({ cmd: 'chat', mode: 'open' });

  // Stop with the keyboard: the focus comes back to the input.
  const first = await sendAndReachStop(session, 'Look at my screen', []);
  await keys(driver, Key.ENTER);
  await until(async () => (await text(driver, 'main')).includes('Stopped.'), 20000, 'the chat says "Stopped."');
  await focusIn(driver, '#chat-input', 'after Stop the focus is back in the chat input');
  await shots(session, 'after-stop');

  // A reply ends the next task while Stop holds the focus.
  const second = await sendAndReachStop(session, 'Look at my screen once more', [first]);
  const words = 'Your screen shows the chat.';
  await endRun(session, second, words);
  await until(async () => (await text(driver, '.msg-agent')).includes(words), 30000, 'the reply shows');
  await focusIn(driver, '#chat-input', 'after the reply the focus is back in the chat input');
  await shots(session, 'after-reply');

  await recurringCard(session);
  await dialogs(session);
  const known = [first, second];
  await longChat(session, known);
  await runsByKeys(session);
  await runsStop(session, known);
  await signInError(session);
  failed = false;
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
} finally {
  await stopSession(session, failed).catch(() => {});
  stopServices(services);
}
process.exit(exitCode);
