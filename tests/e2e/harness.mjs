// What every end-to-end file shares: checks, ports, the program's private
// folders, one launch of the real kelo window through WebKitWebDriver, a
// signed-in launch against the fake gateway and services, navigation and
// texts of the page, calls through the window's shell, the fakes' control
// ports, the window's size (xdotool), screenshots at both sizes, a recording
// browser, process memory, and the log on failure.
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
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(50);
  }
  fail(`${what} did not listen on ${port}`);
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
// started (the exec keeps the id).
// `into`, when given, is filled as the launch goes, so that a caller can end
// a launch that failed half-way.
export async function launch(kelo, { root, env }, name = 'kelo', into = {}) {
  const pidFile = path.join(root, `${name}.pid`);
  const wrapper = path.join(root, `${name}-wrapper.sh`);
  fs.rmSync(pidFile, { force: true });
  fs.writeFileSync(wrapper, `#!/bin/sh\necho "$$ $(date +%s%N)" > '${pidFile}'\nexec '${path.resolve(kelo)}' "$@"\n`, { mode: 0o755 });
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const session = Object.assign(into, { driver: null, pid: 0, startedMs: 0, driverProcess, pidFile });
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
  for (let i = 0; i < 300 && pid && fs.existsSync(`/proc/${pid}`); i++) await sleep(100);
}

// A command through the window's shell, as the page calls it: { ok, value }.
export async function invoke(driver, command, args = {}) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__KELO_SHELL__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: true, value: v === undefined ? null : v }),
      (e) => done({ ok: false, value: String(e) }));`, command, args);
}

// Waits until the back end says it is ready and the start-up overlay is gone.
export async function backendReady(driver, limitMs = 60000) {
  await until(async () => (await invoke(driver, 'is_backend_ready')).value === true, limitMs, 'the back end became ready');
  await driver.wait(async () => driver.executeScript('return !document.querySelector(".startup-overlay")'), 30000);
}

export async function screenshot(driver, file) {
  fs.writeFileSync(file, Buffer.from(await driver.takeScreenshot(), 'base64'));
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
        this.waiting.shift()?.(JSON.parse(line));
      }
    });
    await new Promise((resolve, reject) => { this.socket.once('connect', resolve); this.socket.once('error', reject); });
    return this;
  }

  send(cmd) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.socket.write(JSON.stringify(cmd) + '\n');
    });
  }

  close() {
    this.socket?.destroy();
  }
}

// The fake services as a program of their own; `args` start more of them
// (`--files <folder>`: the connection features' fakes). Resolves to the
// program, its control and every address its first line names.
export async function startServices(program, env, args = []) {
  const control = await freePort();
  const child = spawn(program, ['--control', String(control), ...args], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const first = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(JSON.parse(text.slice(0, text.indexOf('\n'))));
    });
    child.on('exit', (code) => reject(new Error(`the fake services ended with ${code}`)));
  });
  const ctl = await new Control(control).connect();
  return { ...first, child, control: ctl };
}

// A `node` runtime and gateway package in the data folder that run the fake
// gateway program in place of the real one, each instance with its own
// control port (the launcher passes `--port`). Returns the control ports by
// instance port.
export async function installFakeGateway(fakeGateway, dataDir, ports) {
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
// The window sizes of the screenshots.
export const SIZES = [[900, 600], [1920, 1080]];

// A launch past sign-in and the first-run wizard: private folders (`seed`
// writes into the data folder first, `env` adds variables), the fake gateway
// in place of the real one, the program's own e-mail sign-in against the fake
// cloud with `user`, and the page at `route`. The session carries its folders
// and the executor gateway's control.
// A launch whose gateways found their ports taken by a launch elsewhere on
// the machine (one that does not hold them the same way) is tried again.
export async function signedInLaunch(options, attempts = 3) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await launchSignedIn(options);
    } catch (e) {
      if (!e.portsTaken || attempt >= attempts) throw e;
      console.log(`# note - the gateway ports were taken by another launch; trying again (${attempt + 1} of ${attempts})`);
      await sleep(2000 + Math.random() * 8000);
    }
  }
}

// Whether the program's gateways met another program on their ports.
function portsTaken(logDir) {
  const logs = fs.existsSync(logDir) ? fs.readdirSync(logDir).map((f) => fs.readFileSync(path.join(logDir, f), 'utf8')).join('\n') : '';
  return /already in use|gateway token mismatch/.test(logs);
}

async function launchSignedIn({ kelo, fakeGateway, services, user, seed = () => {}, env: extra = {}, route = '/kelo-chat' }) {
  const folders = privateFolders();
  const { env, root } = folders;
  env.KELO_CLOUD_URL = services.cloud;
  Object.assign(env, typeof extra === 'function' ? extra(folders) : extra);
  seed(env.KELO_HOME, folders);
  const controls = await installFakeGateway(fakeGateway, env.KELO_HOME, [EXECUTOR_PORT, ORCHESTRATOR_PORT]);
  // The gateways' ports are fixed (the executor's relay listens three above
  // it): another launch on the machine must have let go of them first.
  const gatewayPorts = [EXECUTOR_PORT, ORCHESTRATOR_PORT, EXECUTOR_PORT + 2, EXECUTOR_PORT + 3, ORCHESTRATOR_PORT + 3];
  await until(async () => {
    for (const p of gatewayPorts) if (await listening(p)) return false;
    return true;
  }, 240000, `the gateway ports ${gatewayPorts.join(', ')} became free`);
  const session = { folders, driver: null, pid: 0, driverProcess: null, pidFile: path.join(root, 'kelo.pid') };
  try {
    Object.assign(session, await launch(kelo, folders, 'kelo', session));
    await backendReady(session.driver);
    // Every page of the layout waits for a signed-in account.
    const signIn = await invoke(session.driver, 'cloud_login', { email: user.email, password: user.password });
    check(signIn.ok && signIn.value && signIn.value.status === 'ok', `cloud_login signs in (${JSON.stringify(signIn)})`);
    // Past the first-run wizard; the page then loads anew with the back end up.
    await session.driver.executeScript('localStorage.setItem("kelo_onboarding_completed", "true")');
    await session.driver.get(`${ORIGIN}${route}`);
    session.executor = await new Control(controls[EXECUTOR_PORT]).connect();
  } catch (e) {
    // A launch that never got going still ends, with its logs shown unless
    // it is tried again.
    e.portsTaken = portsTaken(folders.logDir);
    await stopLaunch(session, !e.portsTaken);
    throw e;
  }
  return session;
}

// Ends a signed-in launch; shows the program's logs when the test failed.
export async function stopLaunch(session, failed) {
  if (!session) return;
  session.executor?.close();
  await quit(session);
  if (failed) showLogs(session.folders.logDir);
  removeFolders(session.folders.root);
}

// Navigates inside the page (the router), as a click on the sidebar does,
// and waits for `selector` when given.
export async function navigate(driver, route, selector) {
  await driver.executeScript('history.pushState({}, "", arguments[0]); dispatchEvent(new PopStateEvent("popstate"));', route);
  if (!selector) return;
  try {
    await until(async () => driver.executeScript('return !!document.querySelector(arguments[0])', selector), 20000, '');
  } catch {
    const where = await driver.executeScript('return location.pathname + ": " + document.body.innerText.slice(0, 300)');
    throw new Error(`${route} shows ${selector} (at ${where})`);
  }
}

// The texts of every element `selector` matches, a line each.
export const textOf = (driver, selector) => driver.executeScript(
  'return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText).join("\\n")', selector);

// Screenshots `<name>-<w>x<h>.png` in `artifacts` of the current page at
// each size, each checked for no horizontal scroll.
export async function shots(session, artifacts, name, sizes = SIZES) {
  for (const [w, h] of sizes) {
    await resize(session, w, h);
    await sleep(300);  // a frame for the layout to settle before the picture
    const scroll = await session.driver.executeScript(
      'const d = document.documentElement; return { sw: d.scrollWidth, cw: d.clientWidth };');
    check(scroll.sw <= scroll.cw, `${name} at ${w} x ${h} has no horizontal scroll (${scroll.sw} <= ${scroll.cw})`);
    await screenshot(session.driver, path.join(artifacts, `${name}-${w}x${h}.png`));
  }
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
