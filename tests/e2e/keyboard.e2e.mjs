// The chat with the keyboard alone, in the real kelo window, signed in,
// against the fake gateway and the fake model and cloud services: Enter
// sends a task, one Tab from the input reaches Stop, Enter on Stop stops the
// task and the focus is back in the input; a reply that ends a task while
// Stop holds the focus brings the focus back to the input too, so the next
// keys go on from there. Screenshots as artifacts.
//   node keyboard.e2e.mjs <kelo> <kelo_fake_gateway> <kelo_fake_services> <artifact folder>
import { Key } from 'selenium-webdriver';
import fs from 'node:fs';
import path from 'node:path';
import {
  USER, check, endRun, open, pageArguments, plannedRun, shots as harnessShots, startServices, startSignedIn, stopServices,
  stopSession, text, until,
} from './harness.mjs';

const { kelo, fakeGateway, fakeServices, artifacts } = pageArguments('keyboard.e2e.mjs');
const shots = (session, name) => harnessShots(session, name, artifacts);

const PLAN = {
  decision: 'allow', risk_level: 'low', explanation: 'reads only', constraints: [], reasoning: 'one look',
  steps: [{ step_number: 1, tool: 'desktop.screenshot', args: {}, description: 'Look at the screen', safety: 'safe' }],
};

const focused = (driver) => driver.executeScript(`const a = document.activeElement;
  return a ? (a.id ? '#' + a.id : a.tagName.toLowerCase() + '.' + [...a.classList].slice(0, 2).join('.')) : 'nothing';`);
const keys = (driver, ...k) => driver.actions().sendKeys(...k).perform();

async function focusIn(driver, selector, what) {
  try {
    await until(async () => driver.executeScript('return !!document.activeElement && document.activeElement.matches(arguments[0])', selector), 10000, '');
  } catch {
    throw new Error(`${what} (the focus is on ${await focused(driver)})`);
  }
  check(true, what);
}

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
  failed = false;
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
} finally {
  await stopSession(session, failed).catch(() => {});
  stopServices(services);
}
process.exit(exitCode);
