// Drives the real kelo window through WebKitWebDriver: the embedded front-end
// loads, commands answer through the bridge, the capability check holds, the
// back end comes up with the real gateway pair and the start-up overlay gives
// way to the main page, a route renders, and no gateway process outlives the
// program. Saves screenshots and the measurements as artifacts.
//   node window.e2e.mjs <kelo binary> <artifact folder>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  ORIGIN, alive, check, descendants, idleMemoryReport, launch, memory, privateFolders, processMemory, processTable, quit,
  removeFolders, screenshot, secondLaunch, showLogs,
} from './harness.mjs';

const [kelo, artifacts] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
if (!kelo || !artifacts) {
  console.error('usage: node window.e2e.mjs <kelo binary> <artifact folder>');
  process.exit(2);
}
fs.mkdirSync(artifacts, { recursive: true });

const { root, env, logDir } = privateFolders();

// The real gateway pair, linked into the test's data folder from the cache
// that set-up filled.
execFileSync('bash', [path.join(here, '..', '..', 'scripts', 'gateway', 'install.sh')], {
  env: { ...process.env, KELO_HOME: env.KELO_HOME,
    KELO_GATEWAY_CACHE: process.env.KELO_GATEWAY_CACHE || path.join(os.homedir(), '.cache', 'kelo-gateway') },
  stdio: ['ignore', 'inherit', 'inherit'] });

// Processes below the program (its children and theirs: the gateway's own
// long-lived process is a grandchild) that belong to a gateway instance.
function gatewayPids(pid) {
  const table = processTable();
  return descendants(pid, table).filter((p) => table.get(p).command.includes('openclaw'));
}
let gatewaysSeen = [];

let session;
let exitCode = 0;
let showLog = false;
try {
  session = await launch(kelo, { root, env });
  const { driver, pid, startedMs } = session;

  // The embedded entry page with its shell interface.
  const url = await driver.getCurrentUrl();
  check(url.startsWith(`${ORIGIN}/`), `the window shows the embedded origin (${url})`);
  const firstPaint = await driver.executeScript(`
    const e = performance.getEntriesByType('paint');
    const p = e.find((x) => x.name === 'first-contentful-paint') || e.find((x) => x.name === 'first-paint');
    return p ? performance.timeOrigin + p.startTime : null;`);

  // Commands through the bridge, answered by the back end.
  const answers = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const s = window.__KELO_SHELL__;
    const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: e }));
    Promise.all([s.invoke('is_backend_ready'), s.invoke('get_log_dir'),
                 settle(s.invoke('plugin:window|set_title', { value: 'x' })),
                 settle(s.invoke('no_such_command')),
                 settle(s.invoke('plugin:fs|read_file', { path: '/etc/hostname' }))]).then(done, (e) => done({ error: String(e) }));`);
  check(Array.isArray(answers), `the bridge answered (${JSON.stringify(answers)})`);
  check(typeof answers[0] === 'boolean', 'is_backend_ready answers a boolean');
  check(answers[1] === path.join(env.XDG_DATA_HOME, 'kelo', 'logs'), 'get_log_dir answers the log folder');
  check(!answers[2].ok && answers[2].v === 'Command plugin:window|set_title not allowed by ACL', 'set_title is refused by the ACL');
  check(!answers[3].ok && answers[3].v === 'Command no_such_command not found', 'an unknown command is not found');
  check(!answers[4].ok && answers[4].v === 'forbidden path: /etc/hostname', 'an unpicked file is forbidden');

  // The back end comes up with both real gateway instances; the start-up
  // overlay then gives way to the main page. A failed start is reported at
  // once (a gateway that exits) or at the gateway's own start bound (three
  // minutes); the wait's bound, past that, catches a back end that neither
  // gets ready nor says why. Either way the test fails.
  let status = { ready: false, failed: null };
  const readyLimitMs = 240000;
  const waitStart = Date.now();
  while (!status.ready && !status.failed && Date.now() - waitStart < readyLimitMs) {
    status = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__KELO_SHELL__.invoke('startup_status').then(done, () => done({ ready: false, failed: null }));`);
    if (!status.ready && !status.failed) await new Promise((r) => setTimeout(r, 250));
  }
  const readyMs = Date.now() - startedMs;
  showLog = !status.ready;
  check(!status.failed, `the back end started without a failure (${JSON.stringify(status.failed)})`);
  check(status.ready, `the back end is ready with the real gateways (${readyMs} ms after process start)`);
  await driver.wait(async () => driver.executeScript('return !document.querySelector(".startup-overlay")'), 30000);
  check(true, 'the start-up overlay gave way to the main page');
  await screenshot(driver, path.join(artifacts, 'main.png'));
  const health = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__KELO_SHELL__.invoke('get_health_status').then(done, (e) => done({ error: String(e) }));`);
  check(health.openclaw_executor === 'connected' && health.openclaw_node === 'connected' &&
        health.openclaw_orchestrator === 'connected', `all three gateway connections are up (${JSON.stringify(health)})`);
  gatewaysSeen = gatewayPids(pid);
  check(gatewaysSeen.length >= 2, `both gateway instances run (${gatewaysSeen.length} processes)`);

  // The policy header carries script hashes, so an injected inline script
  // does not run while the page's own scripts did.
  const inline = await driver.executeScript(`
    const s = document.createElement('script');
    s.textContent = 'window.__e2eInlineRan = true;';
    document.head.appendChild(s);
    return { ran: window.__e2eInlineRan === true, scripts: document.scripts.length };`);
  check(!inline.ran, 'an injected inline script is blocked by the policy');

  // Events: a listener gets what the page emits through the shell.
  const event = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const s = window.__KELO_SHELL__;
    s.listen('e2e_ping', (e) => done(e)).then(() => s.invoke('plugin:event|emit', { event: 'e2e_ping', payload: { n: 7 } }));`);
  check(event && event.event === 'e2e_ping' && event.payload.n === 7, 'an event reaches its listener');

  // A second launch with links: it hands them to this window and ends; the
  // page gets one kelo_protocol event per link, in order.
  const protocolEvents = driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const got = [];
    window.__KELO_SHELL__.listen('kelo_protocol', (e) => {
      got.push(e.payload);
      if (got.length === 2) done(got);
    }).then(() => { window.__e2eProtocolReady = true; });`);
  await driver.wait(async () => driver.executeScript('return window.__e2eProtocolReady === true'), 5000).catch(() => {});
  const secondExit = await secondLaunch(kelo, { env: { ...env, KELO_WEBDRIVER_AUTOMATION: '' } },
    ['kelo://checkout/success?session_id=e2e', 'kelo://connect/return']);
  check(secondExit === 0, 'a second launch hands over and ends with status 0');
  const links = await protocolEvents;
  const seen = links.map((l) => `${l.action} ${JSON.stringify(l.params)}`);
  check(seen.join(' | ') === 'checkout/success {"session_id":"e2e"} | connect/return {}',
    `the window got the second launch's links in order (${seen.join(' | ')})`);

  // Bridge round trip of a trivial command, page to back end and back. The
  // page's clock is coarse (about 1 ms), so each sample is the mean of a
  // batch of sequential calls.
  const trips = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const s = window.__KELO_SHELL__;
    (async () => {
      const t = [];
      for (let i = 0; i < 20; i++) await s.invoke('is_backend_ready');
      for (let b = 0; b < 40; b++) {
        const a = performance.now();
        for (let i = 0; i < 25; i++) await s.invoke('is_backend_ready');
        t.push((performance.now() - a) / 25);
      }
      return t;
    })().then(done);`);
  trips.sort((a, b) => a - b);
  const median = trips[Math.floor(trips.length / 2)];
  const p95 = trips[Math.floor(trips.length * 0.95)];

  // Idle memory, after the page settled.
  await driver.sleep(2000);
  const mem = memory(pid);

  // A front-end route, served as the entry page and rendered by the router.
  await driver.get(`${ORIGIN}/kelo-settings/appearance`);
  await driver.wait(async () => driver.executeScript(
    'return document.readyState === "complete" && document.body && document.body.innerText.trim().length > 0'), 15000);
  const route = await driver.executeScript('return { title: document.title, path: location.pathname, text: document.body.innerText.slice(0, 200) }');
  check(/Kelo/.test(route.title), `the route renders with a title (${route.title}, ${route.path})`);

  // The window opens at 1280 x 800 where no window manager maximizes it
  // (resizing through the driver is not supported by this embedding).
  const rect = await driver.manage().window().getRect();
  check(rect.width >= 1280 && rect.height >= 800, `the window opens at least 1280 x 800 (${rect.width} x ${rect.height})`);

  await screenshot(driver, path.join(artifacts, 'window.png'));
  check(fs.statSync(path.join(artifacts, 'window.png')).size > 1000, 'a screenshot was saved');

  // Kelo and its web processes on the first screen against the bare browser;
  // reported, not checked (chat.e2e.mjs reports the signed-in chat page).
  const idle = await idleMemoryReport(mem, env, { width: rect.width, height: rect.height });
  const report = {
    first_paint_ms_after_process_start: firstPaint ? Math.round(firstPaint - startedMs) : null,
    bridge_round_trip_ms: { median: Number(median.toFixed(3)), p95: Number(p95.toFixed(3)), batches: trips.length, calls_per_batch: 25 },
    backend_ready_ms_after_process_start: readyMs,
    idle_memory: {
      kelo_rss_mib: idle.kelo_rss_mib,
      webkit_processes: mem.webkit_processes.filter((p) => !gatewaysSeen.includes(p.pid))
        .map((p) => ({ name: p.name, rss_mib: Number((p.rss_kib / 1024).toFixed(1)) })),
      // The gateways' processes at every depth (the long-lived one is a grandchild).
      gateway_processes: gatewaysSeen.map(processMemory).filter(Boolean)
        .map((p) => ({ name: p.name, rss_mib: Number((p.rss_kib / 1024).toFixed(1)) })),
    },
    idle_memory_vs_minibrowser: idle.minibrowser_mib ? {
      kelo_and_web_mib: idle.kelo_and_web_mib,
      minibrowser_mib: idle.minibrowser_mib,
      ratio: idle.ratio,
      minibrowser_cpu_painting_mib: idle.minibrowser_cpu_painting_mib,
      ratio_cpu_painting: idle.ratio_cpu_painting,
    } : null,
    route,
  };
  fs.writeFileSync(path.join(artifacts, 'measurements.json'), JSON.stringify(report, null, 2) + '\n');
  console.log('[e2e] measurements', JSON.stringify(report));
} catch (e) {
  console.error('not ok -', e && e.stack ? e.stack : e);
  exitCode = 1;
} finally {
  await quit(session);
  // Stopping the program leaves no gateway process behind.
  for (let i = 0; i < 300 && gatewaysSeen.some(alive); i++) await new Promise((r) => setTimeout(r, 100));
  if (gatewaysSeen.some(alive)) {
    console.error(`not ok - gateway processes outlived the program: ${gatewaysSeen.filter(alive).join(' ')}`);
    for (const p of gatewaysSeen.filter(alive)) { try { process.kill(p, 'SIGKILL'); } catch { /* gone */ } }
    exitCode = 1;
  } else if (gatewaysSeen.length) {
    console.log('ok - no gateway process outlived the program');
  }
  // On failure the program's own log tells why.
  if (exitCode !== 0 || showLog) showLogs(logDir);
  removeFolders(root);
}
process.exit(exitCode);
