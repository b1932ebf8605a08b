// What the back end records for the user to read later, shown in the real
// kelo window against the fake gateway and the fake model, cloud and
// brokerage services. One launch, signed in:
//  1. the firewall's activity log: with a rule that blocks the brokerage's
//     host, the agent's brokerage tool, called through the gateway during a
//     task, is refused before its request leaves; Refresh on the firewall
//     page shows that decision, the Always Allowed card shows the services
//     Kelo reaches itself, and Clear empties the log;
//  2. a briefing: a scheduled job comes due, the queue runs it on the
//     gateway to its end, and the chat, opened anew, shows the job's
//     briefing with the run's final message; the chat marks it read; Runs
//     lists the run by the job's name and instruction, with its tokens.
// Screenshots as artifacts.
//   node activity.e2e.mjs <kelo> <kelo_fake_gateway> <kelo_fake_services> <artifact folder>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  ORIGIN, USER, check, endRun, invoke, open, pageArguments, plannedRun, recordingBrowser, resize, shots as harnessShots, startServices, startSignedIn, stopServices, stopSession,
  text, until,
} from './harness.mjs';

const { kelo, fakeGateway, fakeServices, artifacts } = pageArguments('activity.e2e.mjs');

const shots = (session, name) => harnessShots(session, name, artifacts);

const PLAN = {
  decision: 'allow', risk_level: 'low', explanation: 'reads only', constraints: [], reasoning: 'one read',
  steps: [{ step_number: 1, tool: 'snaptrade.list_accounts', args: {}, description: 'Read the broker accounts', safety: 'safe' }],
};

const host = (url) => new URL(url).hostname;

// 1. The agent's brokerage tool, called through the gateway during a task,
// is refused by a rule that blocks the brokerage's host; the activity log
// shows that decision.
async function firewallLog(session, services, known) {
  const { driver } = session;
  const brokerHost = host(services.snaptrade);
  const saved = await invoke(driver, 'snaptrade_save_credentials', { client_id: 'KELO', consumer_key: 'consumer-key' });
  check(saved.ok, `the brokerage keys are stored (${JSON.stringify(saved.value).slice(0, 120)})`);
  // Connecting registers the brokerage user (Kelo's own request); its portal
  // link goes to the recording browser.
  const connect = await invoke(driver, 'snaptrade_start_connect', { broker_slug: '' });
  check(connect.ok, `the brokerage user is registered (${JSON.stringify(connect.value).slice(0, 160)})`);
  const rules = {
    default_action: 'allow',
    rules: [{ id: `blocklist:${brokerHost}`, domain_pattern: brokerHost, action: 'block', created_at: new Date().toISOString() }],
  };
  const ruled = await invoke(driver, 'firewall_save_config', { config: rules });
  check(ruled.ok, `the blocking rule is saved (${JSON.stringify(ruled.value)})`);

  await session.executor.send({ cmd: 'chat', mode: 'open' });
  const started = await invoke(driver, 'start_task', { instruction: 'List my broker accounts' });
  check(started.ok && started.value.task_id, `the task starts (${JSON.stringify(started.value).slice(0, 160)})`);
  const taskId = started.value.task_id;
  const runId = await plannedRun(session, known, 'the planned run reached the gateway', 90000);
  known.push(runId);
  const before = (await services.control.send({ cmd: 'snaptrade_requests' })).requests.length;
  await session.executor.send({ cmd: 'invoke', id: 'e2e-broker-1', command: 'snaptrade.list_accounts', params: {}, task_id: taskId });
  const answer = await until(async () => {
    const st = await session.executor.send({ cmd: 'state' });
    return st.invoke_results.find((r) => r.id === 'e2e-broker-1');
  }, 60000, 'the tool call was answered');
  const said = JSON.stringify(answer);
  check(said.includes('blocked by the domain firewall'), `the agent heard the firewall's refusal (${said.slice(0, 240)})`);
  const after = (await services.control.send({ cmd: 'snaptrade_requests' })).requests.length;
  check(after === before, `the refused request never reached the brokerage (${before} -> ${after})`);
  await endRun(session, runId, 'The brokerage could not be reached.');

  await open(driver, '/kelo-settings/firewall', '.fw-refresh-log');
  // The page loads the configuration after it shows.
  const always = await until(async () => {
    const t = await text(driver, '.fw-always li');
    return t.split('\n').includes(host(services.cloud)) ? t : null;
  }, 20000, `Always Allowed lists the cloud service's host`);
  check(true, `Always Allowed lists the cloud service's host (${always})`);
  await driver.findElement({ css: '.fw-refresh-log' }).click();
  const row = await until(async () => {
    const rows = await driver.executeScript(
      'return [...document.querySelectorAll(".fw-log tbody tr")].map((r) => [...r.cells].map((c) => c.innerText.trim()))');
    return rows.find((r) => r[1] === brokerHost);
  }, 20000, `the activity log lists ${brokerHost}`);
  check(row[2] === 'Blocked', `the log shows the decision as Blocked (${row.join(' | ')})`);
  check(row[3] === `matches ${brokerHost}`, `the log names the deciding rule (${row[3]})`);
  check(/^\d{2}:\d{2}:\d{2}$/.test(row[0]), `the log shows the decision's time of day (${row[0]})`);
  // The pictures show the log and the Always Allowed card below it.
  await driver.executeScript('document.querySelector(".fw-log").scrollIntoView({ block: "start" })');
  await shots(session, 'firewall-log');

  await driver.findElement({ css: '.fw-clear-log' }).click();
  await until(async () => driver.executeScript('return !document.querySelector(".fw-log")'), 20000, 'Clear empties the shown log');
  const left = await invoke(driver, 'firewall_get_log', { limit: 50 });
  check(left.ok && left.value.entries.length === 0, `Clear emptied the stored log (${JSON.stringify(left.value).slice(0, 120)})`);
  const reset = await invoke(driver, 'firewall_reset_defaults');
  check(reset.ok && reset.value.rules.length === 0, 'the rules are back to their defaults');
}

// 2. A scheduled job's run leaves a briefing that the chat shows.
async function briefing(session, known) {
  const { driver } = session;
  const name = 'Morning digest';
  const reply = 'Your digest: two meetings today, no urgent mail.';
  const created = await invoke(driver, 'schedule_create', { name, cron: '0 8 * * *', instruction: 'Look at my screen and sum up the morning' });
  check(created.ok, `the job is created (${JSON.stringify(created.value).slice(0, 120)})`);
  // The job comes due: its next run lies in the past, and the scheduler's
  // next tick (every 30 s) queues it.
  const db = path.join(session.folders.env.KELO_HOME, 'kelo.db');
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, `UPDATE scheduler_jobs SET next_run = 1 WHERE name = '${name}'`]);
  await session.executor.send({ cmd: 'chat', mode: 'open' });
  const runId = await plannedRun(session, known, 'the scheduled run reached the gateway', 90000);
  // The chat is open while the run ends: its briefing arrives without a reload.
  await open(driver, '/kelo-chat', '#chat-input');
  // The run's end reports what it used, as the gateway's end frame does.
  await endRun(session, runId, reply, { provider: 'openai', model: 'gpt-fake', usage: { input: 1200, output: 34 } });
  const pending = async () => {
    const p = await invoke(driver, 'get_pending_briefings');
    return p.ok && Array.isArray(p.value.briefings) ? p.value.briefings : [];
  };
  const card = await until(async () => {
    const t = await text(driver, '.msg-briefing');
    return t.includes(reply) ? t : null;
  }, 60000, 'the chat shows the briefing');
  check(card.includes(`from "${name}"`), `the briefing names its job (${card.replace(/\s+/g, ' ')})`);
  check(card.includes('Mark all as read'), 'the first briefing offers "Mark all as read"');
  await shots(session, 'briefing');
  await until(async () => (await pending()).length === 0, 30000, 'the chat marked the briefing read');
  check(true, 'the shown briefing is no longer pending');

  // Runs lists the run as the user's own: the job's name and instruction,
  // not the wording Kelo wraps around it, with the tokens it used; at
  // 1280 x 800 every column, Actions too, shows without scrolling.
  await resize(session, 1280, 800);
  await open(driver, '/kelo-tasks/history', '.runs-table');
  const row = await until(async () => driver.executeScript(`
    const r = [...document.querySelectorAll('.runs-table .run-row')].find((x) => x.querySelector('.run-name')?.innerText === arguments[0]);
    if (!r) return null;
    const box = r.closest('.overflow-x-auto');
    return { text: r.querySelector('.run-instruction').innerText, tokens: r.querySelector('.run-tokens').innerText,
      actionsRight: r.querySelector('.run-actions .delete-run').getBoundingClientRect().right, boxRight: box.getBoundingClientRect().right,
      scrolls: box.scrollWidth > box.clientWidth + 1 };`, name), 20000, `Runs lists the run of "${name}" by its name`);
  check(row.text.includes('Look at my screen and sum up the morning') && !/recurring scheduled task/i.test(row.text),
    `the run shows the job's own instruction (${row.text.replace(/\s+/g, ' ')})`);
  const grouped = await driver.executeScript('return (1234).toLocaleString()');
  check(row.tokens.startsWith(`${grouped} · `), `the run shows the tokens it used (${row.tokens})`);
  check(!row.scrolls && row.actionsRight <= row.boxRight + 1, `the Actions column fits at 1280 px (${Math.round(row.actionsRight)} of ${Math.round(row.boxRight)} px)`);
  await shots(session, 'runs');
}

let exitCode = 0;
// The connection fakes (the brokerage among them) keep their files here.
const files = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-e2e-activity-'));
let services;
let session;
let failed = true;
try {
  services = await startServices(fakeServices, process.env, ['--files', files]);
  await services.control.send({ cmd: 'cloud_user', ...USER });
  await services.control.send({ cmd: 'model_default', text: JSON.stringify(PLAN) });
  session = await startSignedIn(kelo, fakeGateway, services, {
    env: (folders) => {
      recordingBrowser(folders);
      return { KELO_MODEL_URL: services.model, KELO_SNAPTRADE_URL: services.snaptrade };
    },
    seed: (home) => {
      fs.writeFileSync(path.join(home, 'llm_config.json'), JSON.stringify({
        power: { provider: 'openai', model: 'gpt-fake', api_key: 'sk-e2e-key', base_url: services.model },
      }));
      // The brokerage tool runs without a consent prompt, so its call reaches the gate.
      fs.writeFileSync(path.join(home, 'permissions.json'), JSON.stringify({ consent_overrides: { 'snaptrade.list_accounts': 'observe' } }));
    },
  });
  const known = [];
  await firewallLog(session, services, known);
  await briefing(session, known);
  failed = false;
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
} finally {
  await stopSession(session, failed).catch(() => {});
  stopServices(services);
  fs.rmSync(files, { recursive: true, force: true });
}
process.exit(exitCode);
