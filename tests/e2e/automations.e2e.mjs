// The Webhooks and Workflows pages against the real back end: a webhook made
// from plain language says it needs Remote Access while that is off, then
// receives a delivery posted to the address its card copies, which the fake
// cloud forwards over the desktop's relay, the guardian (the fake model) calls it safe, its task
// is queued and the hook's history shows it allowed; a workflow made from
// plain language runs its two steps through the queue and the gateway, and
// its run history shows it completed.
import { Key } from 'selenium-webdriver';
import fs from 'node:fs';
import path from 'node:path';
import {
  USER, check, invoke, open, shots as harnessShots, startServices, startSignedIn, stopSession, until,
  pageArguments, stopServices,
} from './harness.mjs';

const { kelo, fakeGateway, fakeServices, artifacts } = pageArguments('automations.e2e.mjs');
// Each picture in the light theme and again in the dark one.
const shots = async (session, name) => {
  await harnessShots(session, name, artifacts);
  await session.driver.executeScript('document.documentElement.classList.add("dark")');
  await harnessShots(session, `${name}-dark`, artifacts);
  await session.driver.executeScript('document.documentElement.classList.remove("dark")');
};

// The signed-in account's id at the cloud: the user's part of its webhook addresses.
const ACCOUNT_ID = 'acct-e2e-7';
const SAFE = JSON.stringify({ verdict: 'SAFE', reason: 'an ordinary document event' });
const PLAN = {
  decision: 'allow', risk_level: 'low', explanation: 'reads only', constraints: [], reasoning: 'one look',
  steps: [{ step_number: 1, tool: 'desktop.screenshot', args: {}, description: 'Look at the screen', safety: 'safe' }],
};

const pageText = (driver) => driver.executeScript('return document.body.innerText');

// `page` is the page's own element: a page whose code loads when it opens
// leaves the page before it on screen meanwhile, with a field of the same name.
async function describe(driver, page, words) {
  const field = `${page} input.describe`;
  await until(async () => (await driver.findElements({ css: field })).length > 0, 30000, 'the plain-language field shows');
  const input = await driver.findElement({ css: field });
  await until(async () => input.isEnabled(), 30000, 'the plain-language field is enabled');
  await input.sendKeys(words, Key.ENTER);
  await until(async () => (await driver.findElements({ css: `${page} .create-proposal` })).length > 0, 20000,
    `the page proposes what "${words}" would create`);
  await driver.findElement({ css: `${page} .create-proposal` }).click();
}

// The run of the first chat.send not among `known` whose prompt holds `words`.
async function runOf(session, known, words, what) {
  return until(async () => {
    const st = await session.executor.send({ cmd: 'state' });
    const send = st.chat_sends.find((c) => typeof c.idempotencyKey === 'string' && !known.includes(c.idempotencyKey) &&
      typeof c.message === 'string' && c.message.includes(words));
    return send ? send.idempotencyKey : null;
  }, 90000, what);
}

async function finishRun(session, runId, reply) {
  for (const data of [{ delta: reply, text: reply }, { phase: 'end' }]) {
    await session.executor.send({ cmd: 'event', role: 'operator', event: 'agent',
      payload: { runId, stream: data.phase ? 'lifecycle' : 'assistant', data } });
  }
}

// What the card's copy button puts on the clipboard.
async function copiedAddress(driver) {
  await driver.executeScript(`window.__copied = null;
    Object.defineProperty(navigator, 'clipboard', { configurable: true,
      value: { writeText: (t) => { window.__copied = t; return Promise.resolve(); } } });`);
  await driver.findElement({ css: '.webhook-card .copy' }).click();
  return until(async () => driver.executeScript('return window.__copied'), 10000, 'the card copies its address');
}

const deliver = (address, body) => fetch(address, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
});

async function webhook(session, services) {
  const { driver } = session;
  // Remote Access off: the page says deliveries cannot arrive, and indeed none does.
  await open(driver, '/kelo-webhooks', 'app-kelo-webhooks input.describe');
  await describe(driver, 'app-kelo-webhooks', 'Summarize incoming docs');
  await until(async () => (await driver.findElements({ css: '.webhook-card' })).length === 1, 20000,
    'the new webhook shows as a card');
  await until(async () => /only while Remote Access is on/.test(await pageText(driver)), 20000,
    'the page says deliveries need Remote Access');
  const listed = await invoke(driver, 'webhook_list');
  const hook = listed.value.webhooks[0];
  check(hook.skill_id === 'doc_summarizer' && !('secret' in hook), `the webhook is stored without a secret (${JSON.stringify(hook)})`);
  const address = await copiedAddress(driver);
  check(address === `${services.cloud}/webhooks/${ACCOUNT_ID}/${hook.hook_id}`,
    `the card copies the account's own address (${address})`);
  await shots(session, 'webhook-remote-access-off');
  const refused = await deliver(address, { doc: 'not delivered' });
  check(refused.status === 503, `with Remote Access off no desktop takes the delivery (${refused.status})`);

  const on = await invoke(driver, 'mobile_access_set_enabled', { enabled: true });
  check(on.ok && on.value && on.value.enabled === true, `mobile access turns on (${JSON.stringify(on)})`);
  await until(async () => (await services.control.send({ cmd: 'phone_state' })).frames.some((f) => f.includes('"hello"')),
    60000, 'the desktop holds its relay connection');
  await driver.findElement({ css: '.refresh' }).click();
  await until(async () => !/only while Remote Access is on/.test(await pageText(driver)), 20000,
    'with Remote Access on the notice is gone');

  await services.control.send({ cmd: 'model_reply', text: SAFE });
  const posted = await deliver(address, { doc: 'quarterly report' });
  check(posted.status === 202, `the cloud takes the delivery (${posted.status})`);
  await until(async () => (await invoke(driver, 'webhook_list')).value.webhooks[0].total_received === 1, 30000,
    'the desktop received the delivery');
  await driver.findElement({ css: '.refresh' }).click();
  await until(async () => /1 received/.test(await pageText(driver)), 20000, 'the card counts the delivery');
  await driver.findElement({ css: '.webhook-card .history' }).click();
  await until(async () => /Allowed/.test(await pageText(driver)), 20000, 'the history shows the delivery allowed');
  check((await pageText(driver)).includes('quarterly report'), 'the history previews the payload');
  await shots(session, 'webhook-history');
  // The queued task reaches the gateway with the payload as quoted data, and ends.
  const run = await runOf(session, [], 'quarterly report', "the delivery's task reached the gateway");
  await finishRun(session, run, 'The report is summarized.');
  return [run];
}

async function workflow(session, known) {
  const { driver } = session;
  await open(driver, '/kelo-workflows', 'app-kelo-workflows input.describe');
  await describe(driver, 'app-kelo-workflows', 'Triage email then summarize docs');
  await until(async () => (await driver.findElements({ css: '.workflow-card' })).length === 1, 20000,
    'the new workflow shows as a card');
  await driver.findElement({ css: '.workflow-card .run' }).click();
  // Each step is a queued task the gateway runs; it ends with the step's reply.
  for (const [skill, reply] of [['email_triage', 'Three mails flagged.'], ['doc_summarizer', 'Two documents summarized.']]) {
    const run = await runOf(session, known, skill, `the workflow's ${skill} step reached the gateway`);
    known.push(run);
    await finishRun(session, run, reply);
  }
  const wf = (await invoke(driver, 'workflow_list')).value.workflows[0];
  await until(async () => (await invoke(driver, 'workflow_history', { workflow_id: wf.id })).value.runs[0]?.status === 'completed',
    60000, 'the workflow run completed');
  await driver.findElement({ css: '.workflow-card .history' }).click();
  await until(async () => /completed/.test(await pageText(driver)) && /2\/2 steps/.test(await pageText(driver)), 20000,
    'the run history shows the run completed with 2/2 steps');
  await shots(session, 'workflow-run');
}

let exitCode = 0;
let services;
let session;
let failed = true;
try {
  services = await startServices(fakeServices, process.env);
  await services.control.send({ cmd: 'cloud_user', ...USER, id: ACCOUNT_ID });
  await services.control.send({ cmd: 'model_default', text: JSON.stringify(PLAN) });
  session = await startSignedIn(kelo, fakeGateway, services, {
    env: { KELO_MODEL_URL: services.model },
    seed: (home) => fs.writeFileSync(path.join(home, 'llm_config.json'), JSON.stringify({
      power: { provider: 'openai', model: 'gpt-fake', api_key: 'sk-e2e-key', base_url: services.model },
    })),
    route: '/kelo-webhooks',
  });
  const known = await webhook(session, services);
  await workflow(session, known);
  failed = false;
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
} finally {
  await stopSession(session, failed);
  stopServices(services);
}
process.exit(exitCode);
