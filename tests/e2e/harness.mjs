// What every end-to-end file shares: checks, ports, the program's private
// folders, one launch of the real kelo window through WebKitWebDriver (bare,
// or signed in against the fakes with the fake gateway), calls through the
// window's shell, navigation and texts of the page, the fakes' control ports,
// the window's size (xdotool), screenshots at the two checked sizes, a
// recording browser, the program's file chooser, process memory and
// MiniBrowser's idle floor, the log on failure, the e-mail sign-in, and a
// second start of the program.
import { Builder } from 'selenium-webdriver';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const ORIGIN = 'kelo-app://localhost';

export function fail(message) {
  throw new Error(message);
}

export function check(cond, message) {
  if (!cond) fail(message);
  console.log(`ok - ${message}`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// Whether something listens on the loopback port.
export function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

export async function waitForPort(port, limitMs, what = 'the program') {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (await listening(port)) return;
    await sleep(50);
  }
  fail(`${what} did not listen on ${port}`);
}

// The fixed loopback ports the program's gateways and browser relay take.
export const PROGRAM_PORTS = [18789, 18790, 18792];

// Waits until nothing listens on `ports` (another run of the program on this
// machine holds them until it ends), failing after `limitMs`.
export async function portsFree(ports = PROGRAM_PORTS, limitMs = 150000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const taken = [];
    for (const p of ports) if (await listening(p)) taken.push(p);
    if (!taken.length) return;
    if (Date.now() > end) fail(`the program's ports ${taken.join(', ')} stayed in use by another program`);
    await sleep(500);
  }
}

// Who listens on the program's ports (for a launch whose back end did not
// come up), as `ss` tells it.
export function portHolders(ports = PROGRAM_PORTS) {
  try {
    const lines = execFileSync('ss', ['-tlnpH'], { encoding: 'utf8' }).split('\n');
    return lines.filter((l) => ports.some((p) => l.includes(`:${p} `))).join('\n') || '(nobody)';
  } catch (e) {
    return `(ss failed: ${e.message})`;
  }
}

// Polls `probe` until it returns a truthy value, which it returns; fails
// with `message` after `limitMs`.
export async function until(probe, limitMs, message) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) fail(message);
    await sleep(100);
  }
}

function kib(status, field) {
  const m = status.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : 0;
}

// One process's name and resident memory in KiB, or null once it is gone.
export function processMemory(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    return { pid, name, rss_kib: kib(fs.readFileSync(`/proc/${pid}/status`, 'utf8'), 'VmRSS') };
  } catch {
    return null;
  }
}

// Every process as pid -> { parent, command line }.
export function processTable() {
  const table = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const afterName = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      table.set(Number(entry), { parent: Number(afterName[1]), command: fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8') });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

// The processes below `pid` at every depth.
export function descendants(pid, table = processTable()) {
  const below = (p) => {
    for (let q = table.get(p)?.parent; q !== undefined && q > 1; q = table.get(q)?.parent) if (q === pid) return true;
    return false;
  };
  return [...table.keys()].filter(below);
}

// The kelo process's resident memory, and that of each process it started
// directly (WebKit's helpers and the gateway instances), in KiB.
export function memory(pid) {
  const own = kib(fs.readFileSync(`/proc/${pid}/status`, 'utf8'), 'VmRSS');
  const table = processTable();
  const helpers = [...table.entries()].filter(([, p]) => p.parent === pid).map(([p]) => processMemory(p)).filter(Boolean);
  return { kelo_rss_kib: own, webkit_processes: helpers };
}

// WebKitGTK's own browser on about:blank in the same display, once settled
// (5 s): its resident memory with that of its web processes, in KiB (null
// without MiniBrowser). The floor the window's idle memory is reported
// against. `env` is the test's own folders, so nothing of the user's is
// touched; `cpuPainting` has it paint on the CPU, as the window does on a
// machine without a GPU.
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
export async function minibrowserIdleKib(env, { cpuPainting = false, size = null } = {}) {
  if (!fs.existsSync(MINIBROWSER)) return null;
  const browser = spawn(MINIBROWSER, ['about:blank'], {
    env: cpuPainting ? { ...env, WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' } : env, stdio: 'ignore', detached: true });
  try {
    // Its window opens at 1024 x 768; at the measured window's size its
    // buffers weigh what that window's do.
    if (size) {
      try {
        const ids = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(browser.pid)],
          { env, timeout: 10000 }).toString().trim().split('\n');
        for (const id of ids) execFileSync('xdotool', ['windowsize', id, String(size.width), String(size.height)], { env });
      } catch { /* measured at its own size */ }
    }
    await sleep(5000);
    const pids = [browser.pid, ...descendants(browser.pid)];
    return pids.map(processMemory).filter(Boolean).reduce((sum, p) => sum + p.rss_kib, 0);
  } finally {
    try { process.kill(-browser.pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

const mib = (kib) => Number((kib / 1024).toFixed(1));

// The window's idle memory of `memory(pid)` against MiniBrowser's, measured
// now in the same display at the same window size (`size`, the measured
// window's), with its defaults and painting on the CPU: kelo and its WebKit
// processes (the gateways apart), in MiB, and the ratios. Reported, never
// checked.
export async function idleMemoryReport(mem, env, size = null) {
  const web = mem.webkit_processes.filter((p) => p.name.startsWith('WebKit'));
  const windowKib = web.reduce((sum, p) => sum + p.rss_kib, mem.kelo_rss_kib);
  const report = {
    kelo_rss_mib: mib(mem.kelo_rss_kib),
    webkit_processes: web.map((p) => ({ name: p.name, rss_mib: mib(p.rss_kib) })),
    kelo_and_web_mib: mib(windowKib),
    window_size: size ? `${size.width}x${size.height}` : null,
  };
  const floor = await minibrowserIdleKib(env, { size });
  const cpu = floor && await minibrowserIdleKib(env, { cpuPainting: true, size });
  if (floor) {
    Object.assign(report, { minibrowser_mib: mib(floor), ratio: Number((windowKib / floor).toFixed(2)),
      minibrowser_cpu_painting_mib: mib(cpu), ratio_cpu_painting: Number((windowKib / cpu).toFixed(2)) });
  }
  return report;
}

export const alive = (p) => {
  try {
    return !/\) Z /.test(fs.readFileSync(`/proc/${p}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

// The program's own folders under one temporary root: data, logs, keys and
// caches all there, so nothing of the user's is read or written.
export function privateFolders(prefix = 'kelo-e2e-') {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = {
    ...process.env,
    HOME: path.join(root, 'home'),
    KELO_HOME: path.join(root, 'data'),
    XDG_DATA_HOME: path.join(root, 'xdg'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    // The window accepts automation only when the harness asks for it.
    KELO_WEBDRIVER_AUTOMATION: '1',
  };
  for (const d of [env.HOME, env.KELO_HOME, env.XDG_RUNTIME_DIR, env.XDG_CACHE_HOME]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  const logDir = path.join(env.XDG_DATA_HOME, 'kelo', 'logs');
  return { root, env, logDir };
}

export function removeFolders(root) {
  try {
    fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    console.warn(`[e2e] could not remove ${root}: ${e.message}`);
  }
}

// The last lines of each of the program's logs, to tell why a check failed.
export function showLogs(logDir) {
  for (const f of fs.existsSync(logDir) ? fs.readdirSync(logDir) : []) {
    console.error(`== ${f}\n` + fs.readFileSync(path.join(logDir, f), 'utf8').split('\n').slice(-60).join('\n'));
  }
}

// One launch of the program under WebKitWebDriver. The driver starts the
// program itself; a small wrapper tells us its process id and the moment it
// started (the exec keeps the id). A launch that fails half-way ends what
// it started.
// `execPrefix` (a command line of the folders') runs the program through it,
// with the same process id (each part execs the next).
export async function launch(kelo, { root, env, execPrefix = '' }, name = 'kelo') {
  const pidFile = path.join(root, `${name}.pid`);
  const wrapper = path.join(root, `${name}-wrapper.sh`);
  fs.rmSync(pidFile, { force: true });
  const program = `${execPrefix ? `${execPrefix} ` : ''}'${path.resolve(kelo)}'`;
  fs.writeFileSync(wrapper, `#!/bin/sh\necho "$$ $(date +%s%N)" > '${pidFile}'\nexec ${program} "$@"\n`, { mode: 0o755 });
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const session = { driver: null, pid: 0, startedMs: 0, driverProcess, pidFile };
  try {
    await waitForPort(port, 10000, 'WebKitWebDriver');
    session.driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName: 'kelo', 'webkitgtk:browserOptions': { binary: wrapper, args: ['--automation'] } })
      .build();
    const [pidText, startNs] = fs.readFileSync(pidFile, 'utf8').trim().split(' ');
    session.pid = Number(pidText);
    session.startedMs = Number(BigInt(startNs) / 1000000n);
    await session.driver.wait(async () => session.driver.executeScript(
      'return document.readyState === "complete" && !!window.__KELO_SHELL__'), 15000);
  } catch (e) {
    // The driver and the program share the test's output; left running they
    // would hold it open past the test's end.
    await quit(session);
    throw e;
  }
  return session;
}

// Ends the launch and waits (bounded) for the program to be gone.
export async function quit(session) {
  if (!session) return;
  if (session.driver) await session.driver.quit().catch(() => {});
  session.driverProcess?.kill('SIGTERM');
  let pid = session.pid;
  if (!pid) {
    try { pid = Number(fs.readFileSync(session.pidFile, 'utf8').split(' ')[0]); } catch { /* never started */ }
  }
  // Its orderly stop (the gateways' included) may take a while on a loaded machine.
  const gone = async (limitMs) => {
    for (let i = 0; i < limitMs / 100 && pid && alive(pid); i++) await sleep(100);
    return !pid || !alive(pid);
  };
  if (await gone(30000)) return;
  // The driver may end without closing the window (a session end that timed
  // out): the program then stays, holding its ports. It stops in order on
  // SIGTERM, as on a desktop log-out.
  console.warn(`[e2e] kelo ${pid} outlived its WebDriver session; ending it with SIGTERM`);
  try { process.kill(pid, 'SIGTERM'); } catch { /* gone meanwhile */ }
  if (await gone(30000)) return;
  console.warn(`[e2e] kelo ${pid} did not stop on SIGTERM; killing it`);
  try { process.kill(pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
  await gone(10000);
}

// A command through the window's shell, as the page calls it: { ok, value }.
export async function invoke(driver, command, args = {}) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__KELO_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: true, value: v === undefined ? null : v }),
      (e) => done({ ok: false, value: String(e) }));`, command, args);
}

// Waits until the back end says it is ready and the start-up overlay is gone.
// A call the page cannot answer at that moment (it is still loading, say)
// counts as not ready yet. Start-up on a loaded machine takes its time.
export async function backendReady(driver, limitMs = 120000) {
  const ready = async () => (await invoke(driver, 'is_backend_ready').catch(() => ({}))).value === true;
  await until(ready, limitMs, 'the back end became ready');
  await driver.wait(async () => driver.executeScript('return !document.querySelector(".startup-overlay")'), 30000);
}

// The window's picture as PNG data in base64. The driver's screenshot waits
// for the page's next paint, and a page painted without composited layers
// (the window on a machine without a GPU) paints only when something in it
// changes: a still page would keep the driver waiting for ever. Until the
// picture is back, one pixel in a corner changes at every frame between two
// fully transparent colours, so a paint always follows and the picture is
// the page's own.
export async function takeScreenshot(driver) {
  await driver.executeScript(`
    const dot = document.createElement('div');
    dot.id = '__e2e-repaint';
    dot.setAttribute('aria-hidden', 'true');
    dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
    document.documentElement.appendChild(dot);
    let n = 0;
    const frame = () => {
      if (!dot.isConnected) return;
      dot.style.backgroundColor = \`rgba(0, 0, \${n++ % 2}, 0)\`;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);`);
  try {
    return await driver.takeScreenshot();
  } finally {
    await driver.executeScript('document.getElementById("__e2e-repaint")?.remove()').catch(() => {});
  }
}

export async function screenshot(driver, file) {
  fs.writeFileSync(file, Buffer.from(await takeScreenshot(driver), 'base64'));
}

// The program's top-level window resized to width x height through the X
// server (the driver cannot resize this embedding); resolves once the page
// has taken the new width (less any window frame the toolkit draws).
export async function resize(session, width, height) {
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(session.pid)], { encoding: 'utf8' })
    .trim().split('\n').filter(Boolean);
  if (!ids.length) fail(`no window of process ${session.pid}`);
  for (const id of ids) execFileSync('xdotool', ['windowsize', id, String(width), String(height)]);
  await until(async () => session.driver.executeScript(
    'return window.innerWidth <= arguments[0] && window.innerWidth > arguments[0] - 80 && window.innerHeight <= arguments[1]',
    width, height), 10000, `the window resized to ${width} x ${height}`);
}

// A fake's control port: one JSON object a line, each answered by one line.
export class Control {
  constructor(port) {
    this.port = port;
    this.socket = null;
    this.buffer = '';
    this.waiting = [];
  }

  async connect(limitMs = 30000) {
    await waitForPort(this.port, limitMs, 'a fake');
    this.socket = net.connect(this.port, '127.0.0.1');
    this.socket.setEncoding('utf8');
    this.socket.on('data', (chunk) => {
      this.buffer += chunk;
      for (let nl = this.buffer.indexOf('\n'); nl >= 0; nl = this.buffer.indexOf('\n')) {
        const line = this.buffer.slice(0, nl);
        this.buffer = this.buffer.slice(nl + 1);
        this.waiting.shift()?.resolve(JSON.parse(line));
      }
    });
    // A fake that ends (or crashes) fails the orders still waiting, rather
    // than leaving the test to end with nothing to do.
    this.socket.on('close', () => {
      for (const w of this.waiting.splice(0)) w.reject(new Error(`the control connection on ${this.port} closed`));
    });
    await new Promise((resolve, reject) => { this.socket.once('connect', resolve); this.socket.once('error', reject); });
    return this;
  }

  send(cmd) {
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.socket.write(JSON.stringify(cmd) + '\n');
    });
  }

  close() {
    this.socket?.destroy();
  }
}

// The fake model, cloud, skill hub and image services as a program of their own; `args` start more of them
// (`--files <folder>`: the connection features' fakes). Resolves to the
// program, its control and every address its first line names.
export async function startServices(program, env, args = []) {
  // The program takes a control port of its own choosing and names it on
  // its first line: a port found free here could be taken by one of its own
  // servers before it bound the control port.
  const child = spawn(program, ['--control', '0', ...args], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(JSON.parse(text.slice(0, text.indexOf('\n'))));
    });
    child.on('exit', (code) => reject(new Error(`the fake services ended with ${code}`)));
  });
  const ctl = await new Control(first.control).connect();
  return { ...first, child, control: ctl };
}

// A `node` runtime and gateway package in the data folder that run the fake
// gateway program in place of the real one, each instance with its own
// control port (the launcher passes `--port`). While the file `failWhile`
// names exists, every gateway start ends at once with status 1 and a line on
// its error output. Returns the control ports by instance port.
export async function installFakeGateway(fakeGateway, dataDir, ports, { failWhile } = {}) {
  const node = path.join(dataDir, 'node', 'bin', 'node');
  const pkg = path.join(dataDir, 'sidecar', 'node_modules', 'openclaw');
  fs.mkdirSync(path.dirname(node), { recursive: true });
  fs.mkdirSync(pkg, { recursive: true });
  fs.writeFileSync(path.join(pkg, 'openclaw.mjs'), '// entry\n');
  const controls = {};
  let cases = '';
  for (const p of ports) {
    controls[p] = await freePort();
    cases += `  ${p}) export FAKE_GATEWAY_CONTROL_PORT='${controls[p]}' ;;\n`;
  }
  fs.writeFileSync(node, [
    '#!/bin/sh',
    `if [ "$1" = "--version" ]; then printf '%s' 'v22.5.0'; exit 0; fi`,
    ...(failWhile ? [`if [ -e '${failWhile}' ]; then echo 'fake gateway: told to fail at start' >&2; exit 1; fi`] : []),
    `port=''; prev=''`,
    `for a in "$@"; do [ "$prev" = '--port' ] && port="$a"; prev="$a"; done`,
    'case "$port" in', cases + 'esac',
    'shift',
    `exec '${path.resolve(fakeGateway)}' "$@"`, ''].join('\n'), { mode: 0o755 });
  return controls;
}

// The program's own gateway ports.
export const EXECUTOR_PORT = 18789;
export const ORCHESTRATOR_PORT = 18790;
// The account the harness signs in with, through the program's own e-mail
// sign-in against the fake cloud (the services' `cloud_user` order makes it).
export const USER = { email: 'e2e@example.com', password: 'e2e-password-1', name: 'End To End' };
// The window sizes every page is checked and pictured at.
export const SIZES = [[900, 600], [1920, 1080]];

// Whether the program's gateways met another program on their ports.
function portsTaken(logDir) {
  const logs = fs.existsSync(logDir) ? fs.readdirSync(logDir).map((f) => fs.readFileSync(path.join(logDir, f), 'utf8')).join('\n') : '';
  return /already in use|gateway token mismatch/.test(logs);
}

// A launch past sign-in and the first-run wizard: private folders (`seed`
// writes into the data folder first and gets the folders; `env` adds
// variables, or is a function of the folders that returns them), the fake
// gateway in place of the real one, the program's own e-mail sign-in against
// the fake cloud with `user`, and the page at `route`. The session carries its
// folders and the executor gateway's control. A launch whose gateways found
// their ports taken by a launch elsewhere on the machine is tried again.
export async function startSignedIn(kelo, fakeGateway, services, options = {}, attempts = 3) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await launchSignedIn(kelo, fakeGateway, services, options);
    } catch (e) {
      if (!e.portsTaken || attempt >= attempts) throw e;
      console.log(`# note - the gateway ports were taken by another launch; trying again (${attempt + 1} of ${attempts})`);
      await sleep(2000 + Math.random() * 8000);
    }
  }
}

async function launchSignedIn(kelo, fakeGateway, services, { user = USER, seed = () => {}, env: extra = {}, route = '/kelo-chat' }) {
  const folders = privateFolders();
  const { env } = folders;
  env.KELO_CLOUD_URL = services.cloud;
  Object.assign(env, typeof extra === 'function' ? extra(folders) : extra);
  seed(env.KELO_HOME, folders);
  const controls = await installFakeGateway(fakeGateway, env.KELO_HOME, [EXECUTOR_PORT, ORCHESTRATOR_PORT]);
  // The ports are fixed: another run of the program on this machine has to
  // end first.
  await portsFree([EXECUTOR_PORT, ORCHESTRATOR_PORT, EXECUTOR_PORT + 2, EXECUTOR_PORT + 3, ORCHESTRATOR_PORT + 3], 240000);
  let session;
  try {
    session = await launch(kelo, folders);
    session.folders = folders;
    await backendReady(session.driver);
    // Every page of the layout waits for a signed-in account and a finished
    // first-run wizard; the page then loads anew with the back end up.
    await cloudSignIn(session.driver, user);
    await session.driver.get(`${ORIGIN}${route}`);
    session.executor = await new Control(controls[EXECUTOR_PORT]).connect();
    return session;
  } catch (e) {
    // A launch that never got going still ends, with its logs shown unless
    // it is tried again.
    e.portsTaken = portsTaken(folders.logDir);
    if (session) await stopSession(session, !e.portsTaken);
    else removeFolders(folders.root);
    throw e;
  }
}

// Ends a launch of startSignedIn; the logs are shown when the run failed.
export async function stopSession(session, failed) {
  if (!session) return;
  session.executor?.close();
  await quit(session);
  if (failed && session.folders) showLogs(session.folders.logDir);
  if (session.folders) removeFolders(session.folders.root);
}

// Navigates inside the page (the router), as a click on the sidebar does,
// and waits for `selector` when given.
export async function open(driver, route, selector) {
  await driver.executeScript('history.pushState({}, "", arguments[0]); dispatchEvent(new PopStateEvent("popstate"));', route);
  if (!selector) return;
  try {
    await until(async () => driver.executeScript('return !!document.querySelector(arguments[0])', selector), 20000, '');
  } catch {
    const where = await driver.executeScript('return location.pathname + ": " + document.body.innerText.slice(0, 300)');
    throw new Error(`${route} shows ${selector} (at ${where})`);
  }
}

// The idempotency key of the next planned run to reach the fake gateway that
// is not among `known`.
export async function plannedRun(session, known, what, limitMs = 60000) {
  return until(async () => {
    const st = await session.executor.send({ cmd: 'state' });
    return st.chat_sends.map((c) => c.idempotencyKey)
      .find((k) => typeof k === 'string' && k.startsWith('kelo-plan-') && !known.includes(k));
  }, limitMs, what);
}

// A run's end as the gateway sends it: the assistant's text, then the end of
// its lifecycle, with what the run used (`agentMeta`) when given.
export async function endRun(session, runId, reply, agentMeta) {
  for (const data of [{ delta: reply, text: reply }, { phase: 'end', ...(agentMeta ? { agentMeta } : {}) }]) {
    await session.executor.send({ cmd: 'event', role: 'operator', event: 'agent',
      payload: { runId, stream: data.phase ? 'lifecycle' : 'assistant', data } });
  }
}

// The visible text of every element `selector` matches, a line each.
export const text = (driver, selector) => driver.executeScript(
  'return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText).join("\\n")', selector);

// Screenshots of the current page at each size into `artifacts`, each
// without horizontal scroll.
export async function shots(session, name, artifacts, sizes = SIZES) {
  for (const [w, h] of sizes) {
    await resize(session, w, h);
    await sleep(300);  // a frame for the layout to settle before the picture
    const scroll = await session.driver.executeScript(
      'const d = document.documentElement; return { sw: d.scrollWidth, cw: d.clientWidth };');
    check(scroll.sw <= scroll.cw, `${name} at ${w} x ${h} has no horizontal scroll (${scroll.sw} <= ${scroll.cw})`);
    await screenshot(session.driver, path.join(artifacts, `${name}-${w}x${h}.png`));
  }
}

// The first-run wizard counts as done, as the wizard leaves it.
export async function markOnboarded(driver) {
  await driver.executeScript('localStorage.setItem("kelo_onboarding_completed", "true")');
}

// Signs in through the program's own e-mail sign-in against the fake cloud,
// past the first-run wizard (every page of the layout wants both).
export async function cloudSignIn(driver, user) {
  const signIn = await invoke(driver, 'cloud_login', { email: user.email, password: user.password });
  check(signIn.ok && signIn.value && signIn.value.status === 'ok', `cloud_login signs in (${JSON.stringify(signIn)})`);
  await markOnboarded(driver);
}

// A second start of the program on the same folders, as the desktop starts
// it for a `kelo://` link: it hands its arguments to the running instance
// and ends. Resolves with its exit code.
export function secondLaunch(kelo, { env }, args, limitMs = 60000) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.resolve(kelo), args, { env, stdio: ['ignore', 'inherit', 'inherit'] });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`the second launch did not end within ${limitMs} ms`)); }, limitMs);
    child.on('exit', (code) => { clearTimeout(timer); resolve(code); });
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

// A browser that only records: an `xdg-open` first on the program's PATH and
// the desktop's handler of web links (which GIO asks), both appending each
// link to a file. `links()` reads them back, oldest first.
export function recordingBrowser(folders) {
  const { root, env } = folders;
  const bin = path.join(root, 'bin');
  const file = path.join(root, 'opened-links.txt');
  const script = path.join(bin, 'xdg-open');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${file}'\n`, { mode: 0o755 });
  env.PATH = `${bin}:${env.PATH || '/usr/bin:/bin'}`;
  const apps = path.join(env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'kelo-e2e-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Recording browser', `Exec=${script} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;', 'NoDisplay=true', ''].join('\n'));
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'), ['[Default Applications]',
    'x-scheme-handler/http=kelo-e2e-browser.desktop', 'x-scheme-handler/https=kelo-e2e-browser.desktop', ''].join('\n'));
  return {
    file,
    links: () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []),
  };
}

// The ids of the program's visible top-level windows.
export function windowsOf(pid) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' })
      .trim().split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool ends with 1 when nothing matches
  }
}

// Picks `file` in the program's own file chooser, as a user types it: waits
// for a window beside `before`, focuses it, opens the location field, types
// the path and Enter.
export async function typeIntoFileChooser(session, before, file) {
  const chooser = await until(() => windowsOf(session.pid).find((id) => !before.includes(id)), 20000,
    'the file chooser opened');
  const x = (...args) => execFileSync('xdotool', args, { env: process.env });
  x('windowfocus', '--sync', chooser);
  await sleep(300);
  x('key', '--clearmodifiers', 'ctrl+l');
  await sleep(200);
  x('type', '--delay', '15', file);
  await sleep(200);
  x('key', 'Return');
  await until(() => !windowsOf(session.pid).includes(chooser), 20000, 'the file chooser closed');
  return chooser;
}

// The arguments of every page's end-to-end file: the program, the fake
// gateway, the fake services and the artifact folder (made when missing).
export function pageArguments(file) {
  const [kelo, fakeGateway, fakeServices, artifacts] = process.argv.slice(2);
  if (!kelo || !fakeGateway || !fakeServices || !artifacts) {
    console.error(`usage: node ${file} <kelo> <kelo_fake_gateway> <kelo_fake_services> <artifact folder>`);
    process.exit(2);
  }
  fs.mkdirSync(artifacts, { recursive: true });
  return { kelo, fakeGateway, fakeServices, artifacts };
}

// Ends the fake services program of startServices.
export function stopServices(services) {
  services?.control.close();
  services?.child.kill('SIGTERM');
}

// A page's figures, as `{ <name>: measurements }` in the artifact folder's
// measurements.json and on the output.
export function reportMeasurements(artifacts, name, measurements) {
  fs.writeFileSync(path.join(artifacts, 'measurements.json'), JSON.stringify({ [name]: measurements }, null, 2) + '\n');
  console.log(`[e2e] ${name} measurements`, JSON.stringify(measurements));
}
