// What every end-to-end file shares: checks, ports, the program's private
// folders, one launch of the real kelo window through WebKitWebDriver, calls
// through the window's shell, the fakes' control ports, the window's size
// (xdotool), screenshots, process memory, and the log on failure.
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
export async function launch(kelo, { root, env }, name = 'kelo') {
  const pidFile = path.join(root, `${name}.pid`);
  const wrapper = path.join(root, `${name}-wrapper.sh`);
  fs.rmSync(pidFile, { force: true });
  fs.writeFileSync(wrapper, `#!/bin/sh\necho "$$ $(date +%s%N)" > '${pidFile}'\nexec '${path.resolve(kelo)}' "$@"\n`, { mode: 0o755 });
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
  session.driverProcess.kill('SIGTERM');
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
// A call the page cannot answer at that moment (it is still loading, say)
// counts as not ready yet. Start-up on a loaded machine takes its time.
export async function backendReady(driver, limitMs = 120000) {
  const ready = async () => (await invoke(driver, 'is_backend_ready').catch(() => ({}))).value === true;
  await until(ready, limitMs, 'the back end became ready');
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

// The fake model and cloud services as a program of their own.
export async function startServices(program, env) {
  const control = await freePort();
  const child = spawn(program, ['--control', String(control)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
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
  return { child, control: ctl, model: first.model, cloud: first.cloud };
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
