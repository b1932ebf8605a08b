// The chat, the task pages, the consent prompt and the model settings in the
// real kelo window, signed in, against the fake gateway (run by a fake `node`
// in place of the real gateway) and the fake model and cloud services, each a
// program of its own scripted through its control port. One launch, with a
// judge model on the fake model service (every model service's address is
// the fake's): a task typed with the keyboard runs through its plan to
// COMPLETED; a run queued from the Scheduled page runs and shows on Runs; a
// recurring request becomes a "Daily at 9 AM" job; the consent prompt shows a
// request as text and answers it; a chat task running while a phone task
// finishes keeps its Stop button and gets only its own reply, and after Stop
// its late reply stays out; a planned click's consent answered after 20 s
// runs the click and the reply shows, nothing timed out; Stop while the plan
// is asked of the model leaves no reply; a prompt left to run out (its wait
// shortened by the launch) shows its time left and the chat says its step did
// not run; a task stopped from Runs leaves the chat saying "Stopped."; a
// 300-message conversation opens; the models page
// tests the connection against the fake model and saves.
// Screenshots at 900 x 600 and 1920 x 1080 as artifacts, no horizontal scroll
// at either size, and measurements.json with the chat's timings (opening the
// long conversation among them) and the idle memory of the chat page against
// MiniBrowser's.
//   node chat.e2e.mjs <kelo> <kelo_fake_gateway> <kelo_fake_services> <artifact folder>
import { Key } from 'selenium-webdriver';
import fs from 'node:fs';
import path from 'node:path';
import {
  USER, check, idleMemoryReport, invoke, memory, open, plannedRun, shots as harnessShots, sleep, startServices, startSignedIn,
  stopSession, text, until, pageArguments, reportMeasurements, stopServices,
} from './harness.mjs';

const { kelo, fakeGateway, fakeServices, artifacts } = pageArguments('chat.e2e.mjs');

const measurements = {};

const shots = (session, name) => harnessShots(session, name, artifacts);

async function typeTask(driver, instruction) {
  const input = await driver.findElement({ css: '#chat-input' });
  await until(async () => input.isEnabled(), 30000, 'the chat input is enabled');
  await input.sendKeys(instruction, Key.ENTER);
}

// The consent prompt in the layout: a request shows tool and arguments as
// text, requests come one at a time, and Deny and Approve answer the back end
// through consent_response. The back end never asks inside a judged task
// (every running task has its verdict), so the requests come as the event
// the back end sends.
async function consentPrompt(session) {
  const { driver } = session;
  const emit = (payload) => driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__KELO_SHELL__.invoke('plugin:event|emit', { event: 'consent_required', payload: arguments[0] }).then(done, done);`, payload);
  const first = { draft_id: 'e2e-draft-1', task_id: 'e2e-task', action_type: 'desktop.screenshot',
    task_instruction: 'Look at my screen and tell me which windows are open on it right now, then list them by size',
    step_description: 'Take a screenshot of the whole screen',
    params: { note: '<img src=x onerror="window.__e2eInjected=1">' } };
  const second = { draft_id: 'e2e-draft-2', task_id: 'e2e-task', action_type: 'desktop.click', params: { x: 10, y: 20 } };
  // Two requests at once: the second waits until the first is answered.
  await emit(first);
  await emit(second);
  const shown = async (tool) => until(async () => (await text(driver, '.consent-tool')) === tool, 20000, `the prompt shows ${tool}`);
  await shown('desktop.screenshot');
  const args = await text(driver, '.consent-args');
  check(args.includes('<img src=x'), 'the prompt shows the tool and its arguments as text');
  check((await text(driver, '.consent-task')).startsWith('Look at my screen and tell me which windows') &&
    (await text(driver, '.consent-step')) === 'Take a screenshot of the whole screen' &&
    (await text(driver, '.consent-action')) === 'Use desktop.screenshot',
  'the prompt names the task, its planned step and the action in words');
  check(!(await driver.executeScript('return !!window.__e2eInjected || !!document.querySelector(".consent-args img")')),
    'markup in the arguments stays text');
  check((await driver.executeScript('return document.querySelectorAll(".consent-approve").length')) === 1,
    'one prompt at a time');
  await shots(session, 'consent');
  await driver.findElement({ css: '.consent-deny' }).click();
  await shown('desktop.click');
  check(true, 'Deny answered the first request and the second one followed');
  await driver.findElement({ css: '.consent-approve' }).click();
  await until(async () => driver.executeScript('return !document.querySelector(".consent-approve")'), 20000, 'Approve closes the prompt');
  check(true, 'Approve answered the second request and closed the prompt');
}

// The runs the gateway was sent so far.
const sentKeys = async (session) => (await session.executor.send({ cmd: 'state' })).chat_sends
  .map((c) => c.idempotencyKey).filter((k) => typeof k === 'string');

// The gateway streams a run's text in two pieces and then ends it.
async function finishRun(session, runId, reply) {
  const cut = Math.floor(reply.length / 2);
  for (const data of [{ delta: reply.slice(0, cut), text: reply.slice(0, cut) },
    { delta: reply.slice(cut), text: reply }, { phase: 'end' }]) {
    await session.executor.send({ cmd: 'event', role: 'operator', event: 'agent',
      payload: { runId, stream: data.phase ? 'lifecycle' : 'assistant', data } });
  }
}

const PLAN = {
  decision: 'allow', risk_level: 'low', explanation: 'reads only', constraints: [], reasoning: 'two looks',
  steps: [
    { step_number: 1, tool: 'desktop.screenshot', args: {}, description: 'Look at the screen', safety: 'safe' },
    { step_number: 2, tool: 'desktop.screenshot', args: {}, description: 'Look again after a moment', safety: 'safe' },
  ],
};

async function typeJob(driver, text) {
  await open(driver, '/kelo-tasks/jobs', '#job-input');
  const input = await driver.findElement({ css: '#job-input' });
  await until(async () => input.isEnabled(), 30000, 'the job input is enabled');
  await input.sendKeys(text, Key.ENTER);
}

// A text without a schedule typed in the Scheduled page runs once: the page
// says so, the queue starts it, the gateway runs it to its end, and Runs
// shows it COMPLETED.
async function queuedRun(session, known) {
  const { driver } = session;
  const instruction = 'Look at my screen and tell me what is open';
  await typeJob(driver, instruction);
  await until(async () => /runs it once now/.test(await text(driver, 'app-tasks-jobs')), 20000,
    'the Scheduled page says the text runs once');
  const runId = await plannedRun(session, known, 'the queued run reached the gateway');
  await finishRun(session, runId, 'Your screen is quiet.');
  const row = async () => {
    const h = await invoke(driver, 'get_task_history');
    return (Array.isArray(h.value) ? h.value : []).find((t) => t && t.instruction === instruction);
  };
  let entry;
  try {
    entry = await until(async () => {
      const r = await row();
      return r && r.status === 'completed' ? r : null;
    }, 30000, '');
  } catch {
    throw new Error(`the queued run's row completed (row ${JSON.stringify(await row())})`);
  }
  check(!!entry, 'the queue recorded the run from the Scheduled page as completed');
  await open(driver, '/kelo-tasks/history', '.runs-table');
  const rowText = await until(async () => {
    const rows = await driver.executeScript(
      'return [...document.querySelectorAll(".runs-table .run-row")].map((r) => r.innerText)');
    return rows.find((r) => r.includes(instruction));
  }, 20000, `Runs lists "${instruction}"`);
  check(/COMPLETED/.test(rowText), `Runs shows the queued run COMPLETED (${rowText.replace(/\s+/g, ' ').slice(0, 120)})`);
  await shots(session, 'runs');
}

// The run of the first chat.send not among `known` whose prompt holds
// `instruction` (the prompt of a later task may quote earlier instructions
// in its history, never a later one).
async function runOf(session, known, instruction, what) {
  return until(async () => {
    const st = await session.executor.send({ cmd: 'state' });
    const send = st.chat_sends.find((c) => typeof c.idempotencyKey === 'string' && !known.includes(c.idempotencyKey) &&
      typeof c.message === 'string' && c.message.includes(instruction));
    return send ? send.idempotencyKey : null;
  }, 90000, what);
}

// Two animation frames in the page: what the page was handed before has been drawn.
const drawn = (driver) => driver.executeAsyncScript(
  'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');

// What the chat shows: its Stop button, its agent bubbles, the conversation's text.
const chatView = (driver) => driver.executeScript(`
  const list = document.querySelector('.message-list');
  return { stop: !!document.querySelector('.stop-button'),
    agent: [...document.querySelectorAll('.message-list .msg-agent')].map((e) => e.innerText.trim()),
    system: [...document.querySelectorAll('.message-list .msg-system')].map((e) => e.innerText.trim()),
    text: list ? list.innerText : '' };`);

// The chat once its task has ended with `reply` among its agent bubbles.
const replyShown = (driver, reply, what) => until(async () => {
  const v = await chatView(driver);
  return !v.stop && v.agent.includes(reply) ? v : null;
}, 60000, what);

// The chat once Stop has ended its task.
const stopEnded = (driver, what) => until(async () => {
  const v = await chatView(driver);
  return !v.stop ? v : null;
}, 20000, what);

// Registers a page listener that keeps every payload of `event` in window[name].
const record = (driver, event, name) => driver.executeAsyncScript(`
  const [event, name, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
  window[name] = [];
  window.__KELO_SHELL__.listen(event, (e) => window[name].push(e.payload)).then(() => done(true), (e) => done(String(e)));`,
event, name);

const EVERYTHING_INSTRUCTION = 'Echo hello through the everything server';
const PHONE_INSTRUCTION = 'Phone asks: what is the capital of France?';
const PHONE_REPLY = 'Phone task reply: the capital of France is Paris.';
const CHAT_INSTRUCTION = 'Describe what my screen shows right now';
const CHAT_REPLY = 'Slow task reply: your screen shows the chat.';
const STOPPED_INSTRUCTION = 'Describe my screen once more';
const LATE_REPLY = 'LATE ANSWER of a stopped task.';
const AFTER_INSTRUCTION = 'Describe my screen a last time';
const AFTER_REPLY = 'Reply after Stop: all quiet.';

// The chat follows its own task. A phone task (the cloud's relay plays the
// phone) reaches the gateway first; the chat's task starts while it runs;
// the phone task ends while the chat's task is pending or running (the back
// end may hold the chat's task until the phone's is done, or run both at
// once: the steps hold either way). The chat keeps its Stop button, shows
// none of the phone's text, and its own reply arrives in a bubble of its
// own. Then Stop on a running chat task says "Stopped." and that task's late
// reply never shows; the gateway's frames come in order, so once the next
// task's reply shows, the late one has been handed to the page.
async function ownTask(session, services, known) {
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  const on = await invoke(driver, 'mobile_access_set_enabled', { enabled: true });
  check(on.ok && on.value && on.value.enabled === true, `mobile access turns on (${JSON.stringify(on)})`);
  const frames = async () => (await services.control.send({ cmd: 'phone_state' })).frames.map((f) => {
    try { return JSON.parse(f); } catch { return null; }
  }).filter(Boolean);
  await until(async () => (await frames()).some((f) => f.type === 'hello'), 60000, 'the desktop greets the phone relay');
  await record(driver, 'agent_message', '__e2eTexts');
  await record(driver, 'task_finished', '__e2eFinished');

  const sent = await services.control.send({ cmd: 'phone_send',
    text: JSON.stringify({ req_id: 'e2e-phone-1', cmd: 'run_task', params: { instruction: PHONE_INSTRUCTION } }) });
  check(sent.sent === true, 'the phone sends run_task over the relay');
  const answer = await until(async () => (await frames()).find((f) => f.req_id === 'e2e-phone-1'), 30000,
    'the phone hears back from run_task');
  check(answer.data && answer.data.status === 'queued', `the phone task is queued (${JSON.stringify(answer)})`);
  const phoneRun = await runOf(session, known, PHONE_INSTRUCTION, 'the phone task reached the gateway');

  await typeTask(driver, CHAT_INSTRUCTION);
  await until(async () => (await chatView(driver)).stop, 20000, 'the chat shows its Stop button');
  await finishRun(session, phoneRun, PHONE_REPLY);
  const phoneRow = async () => {
    const h = await invoke(driver, 'get_task_history');
    return (Array.isArray(h.value) ? h.value : []).find((t) => t && t.instruction === PHONE_INSTRUCTION);
  };
  await until(async () => (await phoneRow())?.status === 'completed', 30000, 'the phone task completed');
  // Its end was announced before its row was written, and the page hears in order.
  await drawn(driver);
  let view = await chatView(driver);
  const heard = await driver.executeScript('return { texts: window.__e2eTexts.length, finished: window.__e2eFinished.length }');
  console.log(`# note - the page heard ${heard.texts} agent_message and ${heard.finished} task_finished events of other tasks`);
  check(view.stop, 'the chat keeps its Stop button after the phone task finished');
  check(!view.text.includes('Paris'), `none of the phone task's reply is in the chat (${view.agent.join(' | ')})`);
  await shots(session, 'own-task-running');

  const chatRun = await runOf(session, [...known, phoneRun], CHAT_INSTRUCTION, "the chat's task reached the gateway");
  await finishRun(session, chatRun, CHAT_REPLY);
  view = await replyShown(driver, CHAT_REPLY, "the chat's own reply shows and its Stop button goes");
  check(view.agent.at(-1) === CHAT_REPLY, `the reply is a bubble of its own, joined to nothing (${view.agent.at(-1)})`);
  check(!view.text.includes('Paris'), 'the phone task\'s reply never reached the chat');

  // Stop while the task runs: the chat says so, and the run's late reply stays out.
  await typeTask(driver, STOPPED_INSTRUCTION);
  const stoppedRun = await runOf(session, [...known, phoneRun, chatRun], STOPPED_INSTRUCTION, 'the next task reached the gateway');
  await until(async () => (await chatView(driver)).stop, 20000, 'the Stop button shows for the next task');
  await driver.findElement({ css: '.stop-button' }).click();
  view = await stopEnded(driver, 'Stop ends the task');
  check(view.system.at(-1) === 'Stopped.', `the chat says "Stopped." (${view.system.at(-1)})`);
  await finishRun(session, stoppedRun, LATE_REPLY);
  await typeTask(driver, AFTER_INSTRUCTION);
  const afterRun = await runOf(session, [...known, phoneRun, chatRun, stoppedRun], AFTER_INSTRUCTION, 'a task after Stop reached the gateway');
  await finishRun(session, afterRun, AFTER_REPLY);
  view = await replyShown(driver, AFTER_REPLY, 'the task after Stop shows its reply');
  check(!view.text.includes('LATE ANSWER'), `the stopped task's late reply never shows (${view.agent.join(' | ')})`);
  check(view.agent.at(-1) === AFTER_REPLY, `the next reply stands alone (${view.agent.at(-1)})`);
  return [phoneRun, chatRun, stoppedRun, afterRun];
}

// The judge's plan of one safe click at (x, y).
const clickPlan = (x, y, description) => ({
  decision: 'allow', risk_level: 'low', explanation: 'one click', constraints: [], reasoning: 'press the corner',
  steps: [{ step_number: 1, tool: 'desktop.click', args: { x, y }, description, safety: 'safe' }],
});

const CLICK_INSTRUCTION = 'Click the empty corner of my screen';
const CLICK_REPLY = 'I clicked the empty corner for you.';
const PLANNED_INSTRUCTION = 'Plan this one slowly';
const NEXT_INSTRUCTION = 'Describe my screen after the stopped plan';
const NEXT_REPLY = 'Reply after the stopped plan: all quiet.';

// No command of the window waits for the user's answer to a prompt or for a
// model. A planned click's consent answered after 20 s (past the window's
// 15-second limit for a command) runs the click, and the agent's reply shows
// with no "timed out" anywhere. Stop while the plan is still asked of the
// model closes the model's request, sends nothing to the gateway and leaves
// no reply in the chat.
async function lateConsentAndStopWhilePlanned(session, services, known) {
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  // A click on the screen's bottom right corner, outside the window.
  await services.control.send({ cmd: 'model_reply', text: JSON.stringify(clickPlan(2040, 1270, 'Click the empty corner')) });
  await typeTask(driver, CLICK_INSTRUCTION);
  await until(async () => (await text(driver, '.consent-tool')) === 'desktop.click', 60000,
    'the planned click asks for consent');
  await sleep(20000);
  await driver.findElement({ css: '.consent-approve' }).click();
  const clickRun = await runOf(session, known, CLICK_INSTRUCTION, 'the approved task reached the gateway');
  await finishRun(session, clickRun, CLICK_REPLY);
  let view = await replyShown(driver, CLICK_REPLY, 'the task approved late shows its reply');
  check(!/timed out/i.test(view.text), `nothing in the chat timed out (${view.system.join(' | ')})`);
  const sends = (await session.executor.send({ cmd: 'state' })).chat_sends;
  const message = sends.find((c) => c.idempotencyKey === clickRun)?.message ?? '';
  check(message.includes('**desktop.click**:') && !message.includes('**desktop.click** error'),
    `the click ran and its result went to the agent with the task (${message.slice(message.indexOf('desktop.click'), message.indexOf('desktop.click') + 160)})`);
  await shots(session, 'late-consent');

  const agentBefore = view.agent.length;
  const sendsBefore = (await session.executor.send({ cmd: 'state' })).chat_sends.length;
  const held = async () => services.control.send({ cmd: 'model_held' });
  const hungUp = (await held()).hung_up;
  await services.control.send({ cmd: 'model_hold', text: JSON.stringify(PLAN) });
  await typeTask(driver, PLANNED_INSTRUCTION);
  await until(async () => (await held()).held === 1, 60000, 'the plan is asked of the model and held');
  await until(async () => (await chatView(driver)).stop, 20000, 'the Stop button shows while the task is planned');
  await driver.findElement({ css: '.stop-button' }).click();
  view = await stopEnded(driver, 'Stop ends the task being planned');
  check(view.system.at(-1) === 'Stopped.', `the chat says "Stopped." (${view.system.at(-1)})`);
  await until(async () => (await held()).hung_up === hungUp + 1, 30000, "the stopped task's plan request is closed");
  await services.control.send({ cmd: 'model_release' });

  // The next task goes through the gateway and back: nothing of the stopped
  // one can still be on its way.
  await typeTask(driver, NEXT_INSTRUCTION);
  const nextRun = await runOf(session, [...known, clickRun], NEXT_INSTRUCTION, 'the task after the stopped plan reached the gateway');
  await finishRun(session, nextRun, NEXT_REPLY);
  view = await replyShown(driver, NEXT_REPLY, 'the task after the stopped plan shows its reply');
  check(view.agent.length === agentBefore + 1, `the stopped task left no reply (${view.agent.slice(agentBefore).join(' | ')})`);
  // The next task's prompt may quote the stopped instruction in its history;
  // its own run is the only one sent since the stop.
  const since = (await session.executor.send({ cmd: 'state' })).chat_sends.slice(sendsBefore).map((c) => c.idempotencyKey);
  check(since.length === 1 && since[0] === nextRun, `the task stopped while planned never reached the gateway (${since.join(', ')})`);
  return [clickRun, nextRun];
}

// Past the 20 s the late approval above waits, with room to spare on a busy machine.
const CONSENT_SECS = 40;
const EXPIRED_INSTRUCTION = 'Click the other empty corner of my screen';
const EXPIRED_STEP = 'Click the other empty corner';
const EXPIRED_REPLY = 'Nothing was clicked, as you did not answer.';
const RUNS_STOP_INSTRUCTION = 'Plan this one slowly and let Runs stop it';

// A planned click's prompt shows the time left to answer (the launch sets the
// wait to CONSENT_SECS) and counts it down; left to run out, it goes, the
// chat says which step did not run, and the task's history names the skipped
// step. Then a task stopped from the Runs page while it is planned leaves the
// chat saying "Stopped.", with neither the thinking line nor its Stop button.
async function expiredConsentAndStopFromRuns(session, services, known) {
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  // The screen's top right corner, outside the window.
  await services.control.send({ cmd: 'model_reply', text: JSON.stringify(clickPlan(2040, 10, EXPIRED_STEP)) });
  await typeTask(driver, EXPIRED_INSTRUCTION);
  await until(async () => (await text(driver, '.consent-tool')) === 'desktop.click', 60000,
    'the planned click asks for consent');
  const left = await text(driver, '.consent-time-left');
  const shown = /Time left to answer: 0:(\d\d)\./.exec(left);
  check(!!shown && Number(shown[1]) <= CONSENT_SECS, `the prompt shows the time left to answer (${left})`);
  await until(async () => (await text(driver, '.consent-time-left')) !== left, 10000, 'the time left counts down');
  await shots(session, 'consent-time-left');
  const view = await until(async () => {
    const v = await chatView(driver);
    const open = await driver.executeScript('return !!document.querySelector(".consent-approve")');
    return !open && v.system.some((t) => t.includes('did not run')) ? v : null;
  }, CONSENT_SECS * 1000 + 30000, 'the prompt runs out and the chat says the step did not run');
  const said = view.system.find((t) => t.includes('did not run'));
  check(said === `The step "${EXPIRED_STEP}" did not run: its approval got no answer within ${CONSENT_SECS} s.`,
    `the chat names the step that did not run (${said})`);
  const run = await runOf(session, known, EXPIRED_INSTRUCTION, 'the task goes on to the gateway without its click');
  await finishRun(session, run, EXPIRED_REPLY);
  await replyShown(driver, EXPIRED_REPLY, 'the task whose prompt ran out shows its reply');
  const history = await invoke(driver, 'get_task_history');
  const row = (Array.isArray(history.value) ? history.value : []).find((t) => t && t.instruction === EXPIRED_INSTRUCTION);
  const detail = row ? await invoke(driver, 'get_task_status', { task_id: row.id }) : null;
  const trail = detail && detail.value && Array.isArray(detail.value.audit_trail) ? detail.value.audit_trail : [];
  check(trail.some((a) => a.action === 'Step not run: consent refused' && a.details.includes('desktop.click') &&
    a.details.includes(`no answer within ${CONSENT_SECS} s`) && a.details.includes(EXPIRED_STEP)),
    `the task's history names the skipped step (${JSON.stringify(trail)})`);

  const held = async () => services.control.send({ cmd: 'model_held' });
  const hungUp = (await held()).hung_up;
  await services.control.send({ cmd: 'model_hold', text: JSON.stringify(PLAN) });
  await typeTask(driver, RUNS_STOP_INSTRUCTION);
  await until(async () => (await held()).held === 1, 60000, 'the plan is asked of the model and held');
  await until(async () => (await chatView(driver)).stop, 20000, 'the Stop button shows while the task is planned');
  await open(driver, '/kelo-tasks/history', '.runs-table');
  await until(async () => driver.executeScript(`
    const row = [...document.querySelectorAll('.runs-table .run-row')].find((r) => r.innerText.includes(arguments[0]));
    const stop = row && row.querySelector('.stop-run');
    if (stop) stop.click();
    return !!stop;`, RUNS_STOP_INSTRUCTION), 20000, 'Runs shows the planned task with its Stop button');
  await until(async () => (await held()).hung_up === hungUp + 1, 30000, "the stopped task's plan request is closed");
  await services.control.send({ cmd: 'model_release' });
  await open(driver, '/kelo-chat', '#chat-input');
  const ended = await until(async () => {
    const v = await chatView(driver);
    const thinking = await driver.executeScript('return !!document.querySelector(".message-list .msg-thinking")');
    return !v.stop && !thinking && v.system.at(-1) === 'Stopped.' ? v : null;
  }, 20000, 'the chat says "Stopped." with no thinking line and no Stop button');
  check(ended.system.at(-1) === 'Stopped.', 'the task stopped from Runs ends in the chat');
  await shots(session, 'stopped-from-runs');
  return [run];
}

// A conversation of 300 messages as the conversation service holds them: a
// fresh session, then 150 turns of a user's message and an agent's Markdown
// reply. The chat shows only the text of its own tasks: the first turn is a
// task the gateway answers; in each later turn the user's message is a
// recurring request (which waits for the proposal card and starts nothing)
// and the reply is more text of that first task (the back end's
// agent_message event). The turns go in batches, each a short script that
// waits (by frames, not time) until its turns are in the page: no script
// answer stays pending for the whole seeding, and a failure names its batch.
// Then the chat page is left and opened again, three times, each timed from
// the navigation to the first moment after the frame that drew all 300
// messages.
const TURNS = 150;
const TURNS_PER_SCRIPT = 10;
// An agent's reply with the Markdown a real one carries: emphasis, a list,
// code, a link and a table.
const REPLY = 'Thread **{n}** has news:\n\n- a reply from `support`\n- [the tracker](https://example.com/{n})\n\n' +
  '| field | value |\n|---|---|\n| status | open |\n';
const MESSAGES = '.message-list .msg-user, .message-list .msg-agent, .message-list .msg-system, .message-list .msg-briefing';

// The turns from `from` (1-based) up to `to`, each waiting (by frames) until
// its two messages are in the page; the counts after the last.
const SEED_TURNS = `
  const [from, to, taskId, selector, reply, done] = [arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
    arguments[arguments.length - 1]];
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const count = (sel) => document.querySelectorAll(sel).length;
  (async () => {
    for (let n = from; n <= to; n++) {
      const input = document.querySelector('#chat-input');
      input.value = 'Check my inbox every morning at 9am and tell me about thread ' + n;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      const content = reply.replaceAll('{n}', String(n));
      await window.__KELO_SHELL__.invoke('plugin:event|emit', { event: 'agent_message', payload: { task_id: taskId, content } });
      while (count('.message-list .msg-user') < n || count('.message-list .msg-agent') < n) await frame();
    }
    return { user: count('.message-list .msg-user'), agent: count('.message-list .msg-agent'), all: count(selector) };
  })().then(done, (e) => done({ error: String(e) }));`;

// The resident memory of the window's WebKit processes, in KiB by name.
const webkitRss = (pid) => Object.fromEntries(memory(pid).webkit_processes.filter((p) => /WebKit/.test(p.name))
  .map((p) => [p.name, p.rss_kib]));

async function longConversation(session, known) {
  const { driver } = session;
  await open(driver, '/kelo-chat', '#chat-input');
  await driver.findElement({ css: '.new-session' }).click();
  await until(async () => driver.executeScript('return !!document.querySelector(".chat-start")'), 20000, 'New Session empties the conversation');
  const before = webkitRss(session.pid);
  await record(driver, 'task_finished', '__e2eLongFinished');
  const first = 'Tell me about thread 1 in my inbox';
  await typeTask(driver, first);
  const firstRun = await runOf(session, known, first, 'the first turn reached the gateway');
  await finishRun(session, firstRun, REPLY.replaceAll('{n}', '1'));
  const taskId = await until(async () => driver.executeScript(
    'const f = window.__e2eLongFinished.find((p) => p && p.state === "COMPLETED"); ' +
    'return f && !document.querySelector(".stop-button") && document.querySelectorAll(".message-list .msg-agent").length === 1 ? f.task_id : null'),
  60000, 'the first turn shows its reply');
  // A bound per batch, generous for a loaded machine.
  await driver.manage().setTimeouts({ script: 120000 });
  let seeded = null;
  for (let from = 2; from <= TURNS; from += TURNS_PER_SCRIPT) {
    seeded = await driver.executeAsyncScript(SEED_TURNS, from, Math.min(TURNS, from + TURNS_PER_SCRIPT - 1), taskId, MESSAGES, REPLY);
    if (!seeded || seeded.error) {
      seeded = { ...seeded, from };
      break;
    }
  }
  measurements.long_conversation_webkit_rss_kib = { before, after: webkitRss(session.pid) };
  check(seeded.user === TURNS && seeded.agent === TURNS && seeded.all === 2 * TURNS,
    `the conversation holds ${2 * TURNS} messages in turn (${JSON.stringify(seeded)})`);
  await driver.findElement({ css: '.cancel-proposal' }).click();

  const opens = [];
  for (let round = 0; round < 3; round++) {
    await open(driver, '/kelo-tasks/jobs', '#job-input');
    const took = await driver.executeAsyncScript(`
      const [selector, total, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
      const start = performance.now();
      let finished = false;
      const drawn = () => {
        if (finished || document.querySelectorAll(selector).length < total) return;
        finished = true;
        observer.disconnect();
        const built = performance.now() - start;
        requestAnimationFrame(() => setTimeout(() => done({ painted: performance.now() - start, built })));
      };
      const observer = new MutationObserver(drawn);
      observer.observe(document.body, { childList: true, subtree: true });
      history.pushState({}, '', '/kelo-chat');
      dispatchEvent(new PopStateEvent('popstate'));
      drawn();
      setTimeout(() => { if (!finished) { observer.disconnect(); done(null); } }, 20000);`, MESSAGES, 2 * TURNS);
    check(!!took, `the chat page opened with all ${2 * TURNS} messages (round ${round + 1})`);
    opens.push({ painted: Number(took.painted.toFixed(1)), built: Number(took.built.toFixed(1)) });
  }
  // The middle of three, and of each the part until the page's script had
  // put every message in (the rest is style, layout and drawing).
  const painted = opens.map((o) => o.painted);
  const median = [...painted].sort((a, b) => a - b)[1];
  measurements.open_300_message_conversation_ms = median;
  measurements.open_300_message_conversation_rounds_ms = painted;
  measurements.open_300_message_conversation_built_ms = opens.map((o) => o.built);
  console.log(`# measured - opening a ${2 * TURNS}-message conversation: ${painted.join(', ')} ms ` +
    `(all in the page at ${opens.map((o) => o.built).join(', ')} ms; median ${median}; target < 500 ms)`);
  await shots(session, 'long-conversation');
}

async function taskGroup(services) {
  let session;
  let failed = true;
  try {
    const plan = JSON.stringify(PLAN);
    await services.control.send({ cmd: 'model_default', text: plan });
    session = await startSignedIn(kelo, fakeGateway, services, {
      // Every model service at the fake model, so a tier tested without a
      // base address of its own goes there too.
      env: { KELO_MODEL_URL: services.model, KELO_CONSENT_TIMEOUT_SECS: String(CONSENT_SECS) },
      seed: (home) => fs.writeFileSync(path.join(home, 'llm_config.json'), JSON.stringify({
        power: { provider: 'openai', model: 'gpt-fake', api_key: 'sk-e2e-key', base_url: services.model },
      })),
    });
    const { driver } = session;
    await open(driver, '/kelo-chat', '#chat-input');

    // Idle memory of the signed-in chat page once it settled, before any task,
    // against MiniBrowser on about:blank in the same display.
    await sleep(2000);
    const { width, height } = await driver.manage().window().getRect();
    measurements.idle_memory_chat_page = await idleMemoryReport(memory(session.pid), session.folders.env,
      { width, height });
    console.log(`# measured - idle memory on the chat page: ${JSON.stringify(measurements.idle_memory_chat_page)}`);

    // Keyboard only: Tab from the page to the chat input.
    await driver.executeScript('document.activeElement && document.activeElement.blur()');
    let tabs = 0;
    for (; tabs < 60; tabs++) {
      if (await driver.executeScript('return document.activeElement && document.activeElement.id === "chat-input"')) break;
      await driver.actions().sendKeys(Key.TAB).perform();
    }
    check(tabs < 60, `the chat input is reached with the keyboard (${tabs} Tab presses)`);

    // What the conversation shows, in the order it shows it, with the times
    // of Enter, the painted bubble, task_finished and the final message.
    await driver.executeScript(`
      const seen = window.__e2eSeen = { order: [], t: {} };
      const mark = (name) => { if (!seen.order.includes(name)) seen.order.push(name); };
      document.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !seen.t.enter) seen.t.enter = performance.now(); }, true);
      window.__KELO_SHELL__.listen('task_finished', (e) => { seen.t.finished = performance.now(); seen.state = e.payload && e.payload.state; });
      new MutationObserver(() => {
        if (document.querySelector('.msg-user')) {
          if (!seen.t.bubble) requestAnimationFrame(() => { seen.t.bubble = seen.t.bubble || performance.now(); });
          mark('user');
        }
        if (document.querySelector('.msg-thinking')) mark('thinking');
        if (document.querySelector('.plan-steps li')) {
          mark('plan');
          seen.steps = [...document.querySelectorAll('.plan-steps li')].map((li) => li.innerText);
        }
        if (document.querySelector('.msg-agent')) {
          mark('agent');
          if (seen.t.finished && !seen.t.final) requestAnimationFrame(() => { seen.t.final = seen.t.final || performance.now(); });
        }
      }).observe(document.body, { childList: true, subtree: true, characterData: true });`);
    const instruction = 'Look at my screen twice';
    // The gateway acknowledges the run and the test plays its events.
    await session.executor.send({ cmd: 'chat', mode: 'open' });
    await driver.switchTo().activeElement().sendKeys(instruction, Key.ENTER);
    const runId = await plannedRun(session, [], 'the planned run reached the gateway');
    const reply = 'I looked at your screen twice: all quiet.';
    await finishRun(session, runId, reply);
    const history = async () => {
      const h = await invoke(driver, 'get_task_history');
      return (Array.isArray(h.value) ? h.value : []).find((t) => t && t.instruction === instruction);
    };
    let seen;
    try {
      seen = await until(async () => {
        const s = await driver.executeScript('return window.__e2eSeen');
        return s.t.final ? s : null;
      }, 60000, '');
    } catch {
      const s = await driver.executeScript('return window.__e2eSeen');
      throw new Error(`the final message painted (seen ${JSON.stringify(s)}, history ${JSON.stringify(await history())})`);
    }
    check(seen.state === 'COMPLETED', `the task finished COMPLETED (${seen.state})`);
    check(seen.order.join(' ') === 'user thinking plan agent', `bubble, thinking line, plan steps, then the agent text (${seen.order.join(' ')})`);
    const finalText = await text(driver, '.msg-agent');
    check(finalText.includes(reply), `the final message is the agent's text (${finalText.slice(0, 120)})`);
    check(seen.steps.length === 2 && seen.steps[0].includes('desktop.screenshot') && seen.steps[1].includes('Look again after a moment'),
      `the plan steps show tool and description (${seen.steps.join(' | ')})`);
    measurements.enter_to_user_bubble_painted_ms = Number((seen.t.bubble - seen.t.enter).toFixed(1));
    measurements.task_finished_to_final_message_ms = Number((seen.t.final - seen.t.finished).toFixed(1));
    await shots(session, 'chat');

    // Runs lists the task queue's rows; a task typed in the chat starts at
    // once, outside the queue. A run queued from the Scheduled page (a text
    // that names no schedule queues one run, no job) shows there.
    await queuedRun(session, [runId]);

    // A recurring request becomes a job.
    await open(driver, '/kelo-chat', '#chat-input');
    await typeTask(driver, 'Check my email every morning at 9am');
    await until(async () => driver.executeScript('return !!document.querySelector(".schedule-it")'), 20000, 'the schedule proposal shows');
    await driver.findElement({ css: '.schedule-it' }).click();
    await open(driver, '/kelo-tasks/jobs');
    await until(async () => (await text(driver, 'body')).includes('Daily at 9 AM'), 30000, 'Scheduled lists a "Daily at 9 AM" job');
    check(true, 'the request made a job "Daily at 9 AM"');
    await shots(session, 'scheduled');

    // Words that only look like a schedule start the task at once.
    const known = await sentKeys(session);
    await open(driver, '/kelo-chat', '#chat-input');
    await typeTask(driver, EVERYTHING_INSTRUCTION);
    const everythingRun = await runOf(session, known, EVERYTHING_INSTRUCTION, 'the task reached the gateway at once');
    check(!(await driver.executeScript('return !!document.querySelector(".proposal-card")')),
      'no "This looks like a recurring task" card held it');
    await finishRun(session, everythingRun, 'hello');
    await until(async () => !(await chatView(driver)).stop, 60000, 'the task ended');

    await consentPrompt(session);

    const own = await ownTask(session, services, await sentKeys(session));

    const late = await lateConsentAndStopWhilePlanned(session, services, [...(await sentKeys(session)), ...own]);

    const expired = await expiredConsentAndStopFromRuns(session, services, [...(await sentKeys(session)), ...own, ...late]);

    await longConversation(session, [...(await sentKeys(session)), ...own, ...late, ...expired]);

    // AI Models: Test connection reaches the model; Save writes llm_config.json.
    const file = path.join(session.folders.env.KELO_HOME, 'llm_config.json');
    const before = fs.readFileSync(file, 'utf8');
    await open(driver, '/kelo-settings', '.save-models');
    await until(async () => driver.executeScript('return !!document.querySelector(".tier-block[data-tier=power] .stored-key")'), 20000, 'the stored power key shows');
    const asked = (await services.control.send({ cmd: 'model_requests' })).requests.length;
    await driver.findElement({ css: '.tier-block[data-tier=power] .test-connection' }).click();
    const result = await until(async () => text(driver, '.tier-block[data-tier=power] .test-result'), 30000, 'Test connection answered');
    const now = (await services.control.send({ cmd: 'model_requests' })).requests.length;
    // The page names no base address (the settings summary carries none), so
    // the test goes to the OpenAI service's address: the fake model here.
    check(now > asked, `Test connection reached the fake model (${result})`);
    check(result.includes('gpt-fake'), `Test connection reports the model the fake answered with (${result})`);
    const test = (await services.control.send({ cmd: 'model_requests' })).requests.slice(asked)
      .find((r) => r.target.endsWith('/v1/chat/completions') && r.body && r.body.max_tokens === 1);
    check(!!test && test.body.model === 'gpt-fake',
      `the test asked for the tier's model with one output token (${JSON.stringify(test && test.body)})`);
    // The other tiers' providers want their keys too, typed as a user does.
    for (const input of await driver.findElements({ css: '.key-input' })) await input.sendKeys('sk-e2e-other-key');
    await driver.findElement({ css: '.save-models' }).click();
    try {
      await until(async () => fs.readFileSync(file, 'utf8') !== before, 20000, '');
    } catch {
      throw new Error(`Save wrote llm_config.json (the page says: ${await text(driver, 'app-banner')})`);
    }
    const saved = await invoke(driver, 'get_llm_config');
    check(JSON.stringify(saved.value).includes('gpt-fake'), `llm_config.json holds the saved tier (${JSON.stringify(saved.value).slice(0, 160)})`);
    await shots(session, 'ai-models');

    // "every minute" typed in Scheduled is a job that fires each minute. It
    // comes last and is paused once seen: a run it starts holds the fake
    // gateway, which no later step would end.
    await typeJob(driver, 'Ping the status page every minute');
    const minutely = await until(async () => {
      const rows = await driver.executeScript('return [...document.querySelectorAll("tbody tr")].map((r) => r.innerText)');
      return rows.find((r) => r.includes('Ping the status page'));
    }, 30000, 'Scheduled lists the "every minute" job');
    check(/Every minute/.test(minutely), `the job fires each minute (${minutely.replace(/\s+/g, ' ')})`);
    const jobs = (await invoke(driver, 'job_list')).value.scheduled;
    check(jobs.some((j) => j.cron === '* * * * *' && j.instruction === 'Ping the status page every minute'),
      `the job's schedule is "* * * * *" (${JSON.stringify(jobs.map((j) => j.cron))})`);
    const minutelyJob = jobs.find((j) => j.cron === '* * * * *' && j.instruction === 'Ping the status page every minute');
    const paused = await invoke(driver, 'job_toggle', { id: minutelyJob.id, enabled: false });
    check(paused.ok, 'the every-minute job is paused');
    await shots(session, 'scheduled-every-minute');
    failed = false;
  } finally {
    await stopSession(session, failed);
  }
}

let exitCode = 0;
let services;
try {
  services = await startServices(fakeServices, process.env);
  await services.control.send({ cmd: 'cloud_user', ...USER });
  await taskGroup(services);
  const cloudAsked = (await services.control.send({ cmd: 'cloud_requests' })).requests.filter((r) => r.target === '/auth/me');
  check(cloudAsked.length >= 1, `the launch verified the session with the fake cloud (${cloudAsked.length})`);
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
} finally {
  stopServices(services);
  reportMeasurements(artifacts, 'chat', measurements);
}
process.exit(exitCode);
