// A stand-in for the shell's bridge object (`__velmorin`), as the page's modules reach it: every
// call is recorded as { cmd, args } after a round trip through JSON text, as the real bridge sends
// it, and answered by the command's handler on a later turn. A missing handler rejects as the shell
// does for an unknown command; a handler that throws rejects with its message, the one text that
// the shell's rejections carry.
import { Window } from 'happy-dom';
import { readFileSync } from 'node:fs';

import './bodies.mjs';

export class FakeShell {
  constructor(commands = {}) {
    this.commands = { ...commands };
    this.calls = [];
    this.callbacks = new Map();
    this.unregistered = [];
    this.nextCallback = 1;
    this.event = { unregisterListener: (event, eventId) => this.unregistered.push([event, eventId]) };
  }

  // Answers `query` from `archive` (a TestArchive), as the back end's read-only query would.
  static over(archive, commands = {}) {
    return new FakeShell({ query: ({ sql, params }) => archive.run(sql, params), ...commands });
  }

  install() {
    globalThis.__velmorin = this;
    return this;
  }

  invoke(cmd, args = {}, options) {
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)), options });
    const handler = this.commands[cmd];
    return new Promise((resolve, reject) => {
      setImmediate(async () => {
        if (!handler) return reject(`Command ${cmd} not found`);
        try {
          resolve(await handler(args));
        } catch (error) {
          reject(typeof error === 'string' ? error : error.message);
        }
      });
    });
  }

  transformCallback(callback, once = false) {
    const id = this.nextCallback++;
    this.callbacks.set(id, { callback, once });
    return id;
  }

  // The shell calling a registered callback back.
  deliver(id, record) {
    this.callbacks.get(id).callback(record);
  }

  // The recorded calls of `cmd`, their arguments only.
  sent(cmd) {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  // The commands sent, by name, in order, without the archive's reads.
  commandNames() {
    return this.calls.map((call) => call.cmd).filter((cmd) => cmd !== 'query');
  }

  // How many reads of the archive (`query` calls) were sent.
  reads() {
    return this.calls.filter((call) => call.cmd === 'query').length;
  }
}

const INDEX_HTML = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');

// A window that holds the page's document, its scripts and style sheet left unloaded; installed
// as the global `window` and `document` that the page's modules use. `close()` ends it.
export function pageWindow() {
  const window = new Window({
    url: 'http://localhost/index.html',
    settings: { disableJavaScriptFileLoading: true, disableCSSFileLoading: true },
  });
  window.document.write(INDEX_HTML);
  globalThis.window = window;
  globalThis.document = window.document;
  return window;
}

// Resolves once the page's pending commands and reads have settled: turns of the event loop, with
// short real waits among them for events that the document dispatches from a timer.
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 1));
    for (let j = 0; j < 20; j += 1) await new Promise((resolve) => setImmediate(resolve));
  }
}

// The page's buttons that drop what the user has (a kept body, the bodies of a followed tractate or
// topic, a waiting sending) do not act on a click that comes within this many milliseconds of a
// view being written: a second click of a double-click would land on what the new view put there.
export const CLICK_GUARD_MS = 500;

// Waits until the view written last (the page's "view-written" mark) is older than the guard.
export async function viewSettled() {
  const written = performance.getEntriesByName('view-written').at(-1)?.startTime ?? 0;
  const left = written + CLICK_GUARD_MS - performance.now();
  if (left >= 0) await new Promise((resolve) => setTimeout(resolve, Math.ceil(left) + 1));
}
