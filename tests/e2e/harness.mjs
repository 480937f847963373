// Drives the real executable in a real window: Xvfb for the display, WebKitWebDriver for the W3C
// WebDriver endpoints, Node's own fetch as the client. Every request has a time-out; stopping a
// session deletes it before the driver goes, so no application is left running.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import Database from 'better-sqlite3';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const EXE = process.env.VELMORIN_EXE ?? path.join(ROOT, 'build', 'velmorin');
export const OUT_DIR = path.join(ROOT, 'build', 'e2e');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How long a test waits for what comes within a second or two on an idle machine: far above that,
// since the window tests run four at a time on machines that are often loaded (load 30 to 50 on 8
// cores), where starting a window alone can take tens of seconds.
export const PATIENCE_MS = 60_000;

// Calls `check` (async) every `everyMs` until it gives a truthy value, and gives that value; fails
// with `what` when none has come within `timeoutMs`.
export async function until(check, what, timeoutMs = PATIENCE_MS, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(what);
    await sleep(everyMs);
  }
}
const run = promisify(execFile);

// Stops a child process: SIGTERM, then SIGKILL when it lingers.
async function stopProcess(child, graceMs = 3000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await exited;
  clearTimeout(timer);
}

// A fresh directory, removed by the returned function.
export async function tempDir(prefix = 'velmorin-e2e-') {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), prefix));
  return { dir, remove: () => fs.rm(dir, { recursive: true, force: true }) };
}

// An X server on a display number it picks itself. It never resets: an X server resets when its
// last client leaves, and a client that connects meanwhile is refused ("cannot open display"), as
// a test's next start after a window that has just ended would be now and then.
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let text = '';
  const display = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start within ${PATIENCE_MS} ms`)), PATIENCE_MS);
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited with ${code}`));
    });
  });
  return { display, stop: () => stopProcess(child) };
}

// The TCP port on 127.0.0.1 where process `pid` listens, from the kernel's tables (Linux): the
// inodes of its open sockets, matched against the listening sockets; null while it has none.
async function listeningPort(pid) {
  const inodes = new Set();
  for (const fd of await fs.readdir(`/proc/${pid}/fd`).catch(() => [])) {
    const link = await fs.readlink(`/proc/${pid}/fd/${fd}`).catch(() => '');
    const socket = /^socket:\[(\d+)\]$/.exec(link);
    if (socket) inodes.add(socket[1]);
  }
  const table = await fs.readFile('/proc/net/tcp', 'utf8');
  for (const line of table.split('\n').slice(1)) {
    // sl local_address rem_address st ... inode: 0A is LISTEN, 0100007F is 127.0.0.1.
    const [, local, , state, , , , , , inode] = line.trim().split(/\s+/);
    if (state === '0A' && inodes.has(inode) && local.startsWith('0100007F:')) {
      return parseInt(local.split(':')[1], 16);
    }
  }
  return null;
}

// A failed WebDriver request; `code` is the driver's error code ("stale element reference", ...).
export class WebDriverError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

// The driver's errors that mean "not yet": the element is missing, replaced, or cannot take input
// for now.
const WAIT_FOR_INPUT = new Set([
  'no such element',
  'stale element reference',
  'element not interactable',
  'element click intercepted',
]);

// A site address where nothing listens (the discard port, which no test opens): a window given it
// finds no site and never reaches a real network.
export const OFFLINE_SITE = 'http://127.0.0.1:9';

// Calls one command through the page's bridge object: {ok: value} or {err: text}.
export const CALL = `const [cmd, args] = arguments;
return window.__velmorin.invoke(cmd, args).then((ok) => ({ ok }), (err) => ({ err }));`;

// Records the names of the commands that the page sends from now on in `window.__sent`, and of
// those answered (resolved or rejected) in `window.__answered`, in order.
export const RECORD_COMMANDS = `if (!window.__sent) {
  window.__sent = [];
  window.__answered = [];
  const channel = window.webkit.messageHandlers.velmorin;
  const post = channel.postMessage.bind(channel);
  channel.postMessage = (message) => {
    const { cmd } = JSON.parse(message);
    window.__sent.push(cmd);
    const answer = post(message);
    const answered = () => window.__answered.push(cmd);
    Promise.resolve(answer).then(answered, answered);
    return answer;
  };
}
window.__sent.length = 0;
window.__answered.length = 0;
return true;`;

// True once the view written last is half a second old: the page's buttons that drop what the user
// has (a kept body, a waiting sending) ignore a click that comes sooner, as the second click of a
// double-click whose first wrote the view.
export const VIEW_SETTLED = `const written = performance.getEntriesByName('view-written').at(-1);
return written !== undefined && performance.now() - written.startTime >= 500;`;

// WebDriver's values of the keys the tests press.
export const KEY = Object.freeze({ ENTER: '\uE007', END: '\uE010', ARROW_DOWN: '\uE015' });

// The follow button of the view focused (without scrolling) and the page scrolled to the middle of
// its long list: the scroll position once drawn.
export const FOCUS_FOLLOW_MID_LIST = `document.querySelector('#view button[data-action="follow"]').focus({ preventScroll: true });
window.scrollTo(0, Math.round(document.documentElement.scrollHeight / 2));
return new Promise((resolve) => requestAnimationFrame(() => resolve(scrollY)));`;

// Focuses the title of the row at `position` (its `aria-posinset`) of the view's long list, scrolled
// to it first, and records from then on where the focus goes, in `window.__trail`: the position of
// the row, or the text of what else takes it. True once it is focused.
export const FOCUS_LIST_ROW = `const [position] = arguments;
const list = document.querySelector('#view ul.rows');
const find = () => list.querySelector('li[aria-posinset="' + position + '"] a');
return (async () => {
  // Scrolled by the rows between one on screen and the one wanted, until it is written.
  for (let i = 0; i < 50 && !find(); i++) {
    const rows = [...list.querySelectorAll('li[aria-posinset]')];
    const first = rows.find((li) => li.getBoundingClientRect().top >= 0) ?? rows[0];
    const at = first ? Number(first.getAttribute('aria-posinset')) : 1;
    const top = (first ?? list).getBoundingClientRect().top + scrollY;
    window.scrollTo(0, top + (position - at) * (first ? first.offsetHeight : 100));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  }
  window.__trail = [];
  if (!window.__tracking) {
    window.__tracking = true;
    document.addEventListener('focusin', (event) => {
      const row = event.target.closest('#view ul.rows > li[aria-posinset]');
      window.__trail.push(row ? Number(row.getAttribute('aria-posinset')) : event.target.textContent.trim());
    });
  }
  find().focus();
  return window.__trail.length === 1;
})();`;

// One WebKitWebDriver process and its one session.
export class Driver {
  // The driver listens on a port that the kernel chooses for it (`--port=0`), read back from the
  // kernel's tables: no other process can take it between its choice and the driver's use.
  static async start(env) {
    const child = spawn('WebKitWebDriver', ['--port=0'], {
      env,
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    const deadline = Date.now() + PATIENCE_MS;
    const giveUp = async (why) => {
      await stopProcess(child);
      throw new Error(`WebKitWebDriver ${why}`);
    };
    let port = null;
    while (port === null) {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
      if (Date.now() > deadline) await giveUp(`opened no port within ${PATIENCE_MS} ms`);
      port = await listeningPort(child.pid);
      if (port === null) await sleep(50);
    }
    const driver = new Driver(child, `http://127.0.0.1:${port}`);
    for (;;) {
      try {
        const status = await driver.request('GET', '/status', undefined, 2000);
        if (status.ready !== false) return driver;
      } catch (error) {
        if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
        if (Date.now() > deadline) await giveUp(`did not answer: ${error.message}`);
      }
      await sleep(100);
    }
  }

  constructor(child, base) {
    this.child = child;
    this.base = base;
    this.session = null;
    this.scriptTimeoutMs = 30_000; // the session's own, until set
  }

  // One W3C request; its `value`, or a WebDriverError with the driver's error and message.
  async request(method, route, body, timeoutMs = PATIENCE_MS) {
    const response = await fetch(this.base + route, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const answer = await response.json();
    if (!response.ok || (answer.value && answer.value.error)) {
      const code = answer.value?.error;
      throw new WebDriverError(`${method} ${route}: ${code}: ${answer.value?.message}`, code);
    }
    return answer.value;
  }

  // Starts the application through the driver, with the driver's environment.
  async newSession(binary = EXE, args = []) {
    const value = await this.request(
      'POST',
      '/session',
      { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } } },
      2 * PATIENCE_MS,
    );
    this.session = value.sessionId;
    return this;
  }

  // Runs `script` (a function body) in the page; a returned promise is awaited for up to
  // `timeoutMs`. The session's script time-out, not only this client's, is what ends a script: it
  // is raised to `timeoutMs` first when that is longer, and the client waits a little longer
  // still, so that a script that runs too long fails with the driver's own error.
  async execute(script, args = [], timeoutMs = PATIENCE_MS) {
    if (timeoutMs > this.scriptTimeoutMs) {
      await this.request('POST', `/session/${this.session}/timeouts`, { script: timeoutMs });
      this.scriptTimeoutMs = timeoutMs;
    }
    return this.request('POST', `/session/${this.session}/execute/sync`, { script, args },
      Math.max(timeoutMs, this.scriptTimeoutMs) + 15_000);
  }

  // Polls `script` until it returns a truthy value; that value.
  waitFor(script, timeoutMs = PATIENCE_MS) {
    return until(() => this.execute(script), `timed out waiting for: ${script}`, timeoutMs);
  }

  // Waits until the window has decided every navigation that the page has asked for so far, and
  // those it had scheduled to ask for within `dueMs` (a meta refresh's delay): a timer in the page
  // that fires after theirs, then a call through the bridge, whose message reaches the window
  // after their policy requests on the same channel and is answered after them. A navigation that
  // was let through then holds the driver's next command until its page has loaded, so what that
  // command reads is the page that the window shows.
  async settleNavigations(dueMs = 0) {
    await this.execute(`const [due] = arguments;
      return new Promise((resolve) => setTimeout(resolve, due))
        .then(() => window.__velmorin.invoke('app:version'))
        .then(() => true);`, [dueMs]);
  }

  // The id of the element that the CSS `selector` finds.
  async element(selector) {
    const found = await this.request('POST', `/session/${this.session}/element`, {
      using: 'css selector',
      value: selector,
    });
    return Object.values(found)[0];
  }

  // Runs `act` on the element that `selector` finds once it can take the user's input. Until
  // `timeoutMs` has passed, an element not there yet, disabled, covered or not yet able to take
  // input ("element not interactable") is waited for, and one that a render replaced between
  // finding it and acting on it is found again: the page renders in parts and after answers that
  // the test does not wait for, later on a loaded machine. (Whether it is shown is the driver's to
  // judge when it acts: the page's radio buttons are drawn by their labels, and the driver's
  // "displayed" calls them hidden, yet clicks them.)
  async onElement(selector, act, timeoutMs = PATIENCE_MS) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      let why;
      try {
        const id = await this.element(selector);
        if (await this.request('GET', `/session/${this.session}/element/${id}/enabled`)) {
          return await act(id);
        }
        why = 'not enabled';
      } catch (error) {
        if (!WAIT_FOR_INPUT.has(error.code)) throw error;
        why = error.message;
      }
      if (Date.now() > deadline) {
        throw new Error(`${selector} could not take input within ${timeoutMs} ms: ${why}`);
      }
      await sleep(100);
    }
  }

  // Presses the keys `keys` (WebDriver's key values: KEY) one after another as the reader does,
  // each followed by a pause of `gapMs` when it is given.
  async press(keys, gapMs = 0) {
    const actions = [];
    for (const value of keys) {
      actions.push({ type: 'keyDown', value }, { type: 'keyUp', value });
      if (gapMs > 0) actions.push({ type: 'pause', duration: gapMs });
    }
    await this.request('POST', `/session/${this.session}/actions`, {
      actions: [{ type: 'key', id: 'keyboard', actions }],
    }, 2 * PATIENCE_MS);
    await this.request('DELETE', `/session/${this.session}/actions`);
  }

  // Clicks the element that `selector` finds, as the user would, once it can take a click.
  click(selector, timeoutMs) {
    return this.onElement(selector, (id) =>
      this.request('POST', `/session/${this.session}/element/${id}/click`, {}), timeoutMs);
  }

  // Types `text` into the element that `selector` finds, as the user would, once it can take it.
  type(selector, text, timeoutMs) {
    return this.onElement(selector, (id) =>
      this.request('POST', `/session/${this.session}/element/${id}/value`, { text }), timeoutMs);
  }

  // The window's picture, saved as PNG under build/e2e/.
  async screenshot(name) {
    const base64 = await this.request('GET', `/session/${this.session}/screenshot`, undefined, PATIENCE_MS);
    await fs.mkdir(OUT_DIR, { recursive: true });
    const file = path.join(OUT_DIR, name);
    await fs.writeFile(file, Buffer.from(base64, 'base64'));
    return file;
  }

  // Deletes the session (which ends the application), then stops the driver.
  async stop() {
    if (this.session) {
      try {
        await this.request('DELETE', `/session/${this.session}`, undefined, 15_000);
      } catch {
        // The driver goes anyway.
      }
      this.session = null;
    }
    await stopProcess(this.child);
  }
}

// Starts the executable directly (no driver). `ended` resolves when it exits, or once it has been
// killed `timeoutMs` after its start, with its status, signal and output.
export function startApp(env, timeoutMs = PATIENCE_MS) {
  const child = spawn(EXE, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (c) => (stdout += c));
  child.stderr.on('data', (c) => (stderr += c));
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  const ended = once(child, 'exit').then(([status, signal]) => {
    clearTimeout(timer);
    return { status, signal, stdout, stderr };
  });
  return { pid: child.pid, ended };
}

// Runs the executable directly (no driver) until it exits or `timeoutMs` passes.
export function runApp(env, timeoutMs = PATIENCE_MS) {
  return startApp(env, timeoutMs).ended;
}

// The window tests' stand-in for a window manager: `wm_close TITLE` closes the shown window of
// that title as a window manager would, `wm_close TITLE --pid-only` prints its process id.
export const WM_CLOSE = path.join(path.dirname(EXE), 'tests', 'tools', 'wm_close');

// The window tests' stand-in for a keyboard: `x_keys TITLE KEY COUNT GAP_MS [--shift]` presses a key
// in the shown window of that title as a keyboard does (real X key events).
export const X_KEYS = path.join(path.dirname(EXE), 'tests', 'tools', 'x_keys');

// Presses the key `key` (an X key symbol name: "Tab", "End") `count` times, `gapMs` apart, with
// Shift held when `shift`, in the shown window called `title` on `display`; resolves once the last
// press has been sent (the page may still be handling it). Held down, a key repeats about 25 times
// a second.
export async function xKeys(display, key, count, { gapMs = 45, shift = false, title = 'Velmorin' } = {}) {
  const args = [title, key, String(count), String(gapMs), ...(shift ? ['--shift'] : [])];
  await run(X_KEYS, args, { env: { ...process.env, DISPLAY: display }, timeout: count * gapMs + PATIENCE_MS });
}

// Presses Tab (with Shift when `back`) `presses` times with real key events, as a key held down
// sends them, from a row focused by FOCUS_LIST_ROW, and gives `window.__trail` once every press has
// moved the focus, or as it stands when they have not within the harness's patience.
export async function tabTrail({ driver, display }, presses, back) {
  await xKeys(display, 'Tab', presses, { shift: back });
  return driver.waitFor(`return window.__trail.length >= ${presses + 1} && window.__trail`, PATIENCE_MS)
    .catch(() => driver.execute('return window.__trail;'));
}

// The process id of the program whose shown window is called `title`, on `display`.
export async function windowPid(display, title = 'Velmorin') {
  const { stdout } = await run(WM_CLOSE, [title, '--pid-only'], { env: { ...process.env, DISPLAY: display } });
  return Number(stdout.trim());
}

// The process id of the program whose shown window is called `title`, once there is one;
// rejects when none has been shown within `timeoutMs`.
export function waitForWindow(display, title, timeoutMs = PATIENCE_MS) {
  return until(() => windowPid(display, title).catch(() => null), `no window called ${title} within ${timeoutMs} ms`,
    timeoutMs);
}

// Asks the shown window called `title` on `display` to close, as a window manager does.
export async function wmClose(display, title = 'Velmorin') {
  await run(WM_CLOSE, [title], { env: { ...process.env, DISPLAY: display } });
}

// True once process `pid` has ended (gone, or a zombie its parent has not reaped yet).
export async function ended(pid) {
  try {
    const stat = await fs.readFile(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

// Milliseconds from `start` until process `pid` ends, or null when it is still running
// `limitMs` after `start`.
export async function timeToEnd(pid, start, limitMs) {
  while (Date.now() - start < limitMs) {
    if (await ended(pid)) return Date.now() - start;
    await sleep(10);
  }
  return null;
}

// The application's own folder inside the data directory.
export const DATA_ID = 'org.velmorin.Velmorin';

// The archive's schema version that the program makes, as src/db/db.hpp states it.
async function schemaVersion() {
  const header = await fs.readFile(path.join(ROOT, 'src', 'db', 'db.hpp'), 'utf8');
  return Number(/SCHEMA_VERSION = (\d+);/.exec(header)[1]);
}

// An empty archive of the current schema in the application's folder `dir`, once `sql` has run in
// it, and a connection (better-sqlite3) that holds its write lock until it ends its transaction:
// the application's writes wait for it.
export async function lockedArchive(dir, sql = '') {
  await fs.mkdir(dir, { recursive: true });
  const holder = new Database(path.join(dir, 'archive.sqlite'));
  holder.pragma('journal_mode = WAL');
  holder.exec(await fs.readFile(path.join(ROOT, 'src', 'db', 'schema.sql'), 'utf8'));
  holder.pragma(`user_version = ${await schemaVersion()}`);
  holder.exec(sql);
  holder.exec('BEGIN IMMEDIATE');
  return holder;
}

// Starts the application in a window on a fresh X server with a fresh data directory, and waits
// for its first view, its status line and its fonts. `prepare(appDir)` fills the application's
// folder first (its result is `prepared`); left empty, the window imports the shipped pack at its
// first start. `env` adds to the driver's environment; without a VELMORIN_SITE there the window
// synchronises against OFFLINE_SITE. `binary` is the executable to start (an installed copy, say).
// `display` names the X server. `close()` ends the session, the driver, the X server and the data
// directory.
export async function openWindow({ env = {}, prepare = async () => null, binary = EXE } = {}) {
  const xvfb = await startXvfb();
  const data = await tempDir();
  let driver = null;
  const close = async () => {
    await driver?.stop();
    await xvfb.stop();
    await data.remove();
  };
  try {
    const prepared = await prepare(path.join(data.dir, DATA_ID));
    driver = await Driver.start({
      ...process.env,
      DISPLAY: xvfb.display,
      XDG_DATA_HOME: data.dir,
      VELMORIN_AUTOMATION: '1',
      VELMORIN_SITE: OFFLINE_SITE,
      ...env,
    });
    await driver.newSession(binary);
    await driver.waitFor(`return document.querySelector('#view').childElementCount > 0
      && document.getElementById('status').textContent.includes('סנכרן עכשיו')
      && document.fonts.status === 'loaded'`, 2 * PATIENCE_MS);
    return { driver, prepared, dataDir: data.dir, display: xvfb.display, close };
  } catch (error) {
    await close();
    throw error;
  }
}
