// The application in a real window under Xvfb, driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { CALL, DATA_ID, Driver, OFFLINE_SITE, lockedArchive, runApp, startApp, startXvfb, tempDir, waitForWindow, wmClose } from './harness.mjs';
import { NO_SIGNING_KEY } from './packs.mjs';

describe('the window', { skip: NO_SIGNING_KEY }, () => {
  let xvfb;
  let data;
  let driver;
  let chosen;
  let holder; // a connection that holds the archive's write lock until the page has rendered

  before(async () => {
    xvfb = await startXvfb();
    data = await tempDir();
    chosen = [path.join(data.dir, 'first.velmorin'), path.join(data.dir, 'second.pdf')];
    // An empty archive whose write lock another connection holds: the first-run import of the
    // shipped archive waits, so the page first shows the empty archive.
    holder = await lockedArchive(path.join(data.dir, DATA_ID));
    driver = await Driver.start({
      ...process.env,
      DISPLAY: xvfb.display,
      XDG_DATA_HOME: data.dir,
      VELMORIN_SITE: OFFLINE_SITE, // nothing listens: the synchronisation is offline
      VELMORIN_AUTOMATION: '1',
      VELMORIN_TEST_DIALOG_PATH: chosen.join(':'),
    });
    await driver.newSession();
  });

  after(async () => {
    if (holder?.open) holder.close();
    await driver?.stop();
    await xvfb?.stop();
    await data?.remove();
  });

  test('the shipped archive is imported at the first start, and the page hears of it', async () => {
    // While the import waits: the welcome page of an empty archive.
    await driver.waitFor(`return document.querySelector('#view h1') !== null
      && document.querySelector('.app-version').textContent !== ''
      && document.getElementById('status').textContent !== ''`);
    const page = await driver.execute(`return {
      href: location.href, title: document.title,
      status: document.getElementById('status').textContent.split(' · ')[0],
      version: document.querySelector('.app-version').textContent }`);
    assert.deepEqual(page, {
      href: 'velmorin://localhost/index.html',
      title: 'ברוכים הבאים',
      status: 'אין חבורות במחשב',
      version: '0.1.2',
    });

    // The import goes on once the lock is free; "archive-changed" makes the page render again.
    holder.exec('COMMIT');
    holder.close();
    const status = await driver.waitFor(`const s = document.getElementById('status').textContent;
      return s.includes('12 חבורות במחשב') && s;`);
    assert.match(status, /^6 מתוך 12 חבורות במחשב/);
    const imported = await driver.execute(CALL, ['query', {
      sql: "SELECT value FROM kv WHERE key = 'bundled_imported'", params: [] }]);
    assert.deepEqual(imported, { ok: [{ value: '2024-03-20T12:00:00Z' }] });
  });

  test('the page runs under the content-security policy', async () => {
    const served = await driver.execute(`return fetch('/index.html').then((r) => ({
      csp: r.headers.get('content-security-policy'), type: r.headers.get('content-type') }))`);
    assert.match(
      served.csp,
      /^default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-src 'none'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/,
    );
    assert.equal(served.type, 'text/html; charset=utf-8');
    const assets = await driver.execute(`const get = (url) => fetch(url).then((r) => ({
        csp: r.headers.get('content-security-policy'), type: r.headers.get('content-type') }));
      return Promise.all([
        document.querySelector('script[type=module]').getAttribute('src'),
        document.querySelector('link[rel=stylesheet]').getAttribute('href'),
      ].map(get))`);
    assert.deepEqual(assets, [
      { csp: null, type: 'text/javascript; charset=utf-8' },
      { csp: null, type: 'text/css; charset=utf-8' },
    ]);

    // An inline script is refused, and the refusal is the policy's.
    const inline = await driver.execute(`return new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation',
        (e) => resolve({ ran: window.__inlineRan === true, directive: e.effectiveDirective }),
        { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
    })`);
    assert.deepEqual(inline, { ran: false, directive: 'script-src-elem' });
  });

  test('commands and plug-in commands through the bridge', async () => {
    const cases = [
      ['query', { sql: 'SELECT count(*) AS n FROM articles', params: [] }, { ok: [{ n: 12 }] }],
      ['query', { sql: 'SELECT ? AS a', params: ['א'] }, { ok: [{ a: 'א' }] }],
      ['query', { sql: 'SELECT nope FROM articles', params: [] }, { err: 'no such column: nope in SELECT nope FROM articles at offset 7' }],
      ['query', { sql: 'SELECT 1' }, {
        err: 'invalid args `params` for command `query`: command query missing required key params',
      }],
      ['nope', {}, { err: 'Command nope not found' }],
      ['Query', {}, { err: 'Command Query not found' }],
      ['app:version', {}, { ok: '0.1.2' }],
      ['dialog:save', {}, { err: 'Command dialog:save not allowed by ACL' }],
      ['window:close', {}, { err: 'Command window:close not allowed by ACL' }],
      ['app:exit', {}, { err: 'Command app:exit not allowed by ACL' }],
      ['updater:ping', {}, { err: 'Command updater:ping not allowed by ACL' }],
      ['image:new', {}, { err: 'Command new not found' }],
      ['updater:check_for_updates', {}, { err: 'WinSparkle is Windows-only' }],
      ['dialog:open', { options: { multiple: false, filters: [{ name: 'x', extensions: ['velmorin'] }] } }, { ok: chosen[0] }],
      ['dialog:open', { options: { multiple: true } }, { ok: chosen }],
      ['dialog:open', { options: [] }, {
        err: 'invalid args `options` for command `open`: invalid type: sequence, expected a map',
      }],
      ['dialog:message', { message: 'שלום' }, { ok: null }],
      ['webview:print', {}, { ok: null }],
      // Mistyped options are refused by the argument rules, and the program goes on.
      ['dialog:message', { message: 'x', kind: 5 }, {
        err: 'invalid args `kind` for command `message`: invalid type: integer `5`, expected a string',
      }],
      ['dialog:message', { message: 'x', title: ['t'] }, {
        err: 'invalid args `title` for command `message`: invalid type: sequence, expected a string',
      }],
      ['dialog:open', { options: { title: 7 } }, {
        err: 'invalid args `options` for command `open`: invalid type: integer `7`, expected a string',
      }],
      ['dialog:open', { options: { multiple: 'yes' } }, {
        err: 'invalid args `options` for command `open`: invalid type: string "yes", expected a boolean',
      }],
      ['dialog:open', { options: { filters: [{ name: 1, extensions: [] }] } }, {
        err: 'invalid args `options` for command `open`: invalid type: integer `1`, expected a string',
      }],
      ['event:emit', { event: 'e2e-mistyped', payload: { a: 1 } }, { ok: null }],
      ['app:version', {}, { ok: '0.1.2' }],
    ];
    for (const [cmd, args, want] of cases) {
      assert.deepEqual(await driver.execute(CALL, [cmd, args]), want, cmd);
    }
  });

  test('events reach page listeners, and an event sent before anyone listens is held', async () => {
    const seen = await driver.execute(`const b = window.__velmorin;
      const got = [];
      const probes = [];
      const emit = (event, payload) => b.invoke('event:emit', { event, payload });
      const until = async (done, what) => {
        const end = Date.now() + 20000;
        while (!done()) {
          if (Date.now() > end) throw new Error('timed out waiting for ' + what);
          await new Promise((r) => setTimeout(r, 20));
        }
      };
      await emit('e2e', 1);  // no listener yet: held
      const handler = b.transformCallback((record) => got.push(record.payload));
      const id = await b.invoke('event:listen', { event: 'e2e', handler });
      await emit('e2e', 2);
      await until(() => got.length >= 2, 'the events');
      b.event.unregisterListener('e2e', id);
      await b.invoke('event:unlisten', { event: 'e2e', eventId: id });
      // Events reach the page in the order sent: once an event sent after 3 has arrived, 3 would
      // have, had anyone still listened.
      const probe = b.transformCallback(() => probes.push(true));
      await b.invoke('event:listen', { event: 'e2e-probe', handler: probe });
      await emit('e2e', 3);
      await emit('e2e-probe', null);
      await until(() => probes.length > 0, 'the probe');
      return got;`);
    assert.deepEqual(seen, [1, 2]);
  });

  test('the window stays on the application', async () => {
    await driver.execute(`window.__marker = 'still here';
      location.href = 'file:///etc/hostname';
      return null;`);
    await driver.settleNavigations();
    const page = await driver.execute(`return { href: location.href, marker: window.__marker,
      opened: window.open('https://example.com/') }`);
    assert.deepEqual(page, { href: 'velmorin://localhost/index.html', marker: 'still here', opened: null });
  });

  test('a screenshot of the window', async () => {
    const file = await driver.screenshot('window.png');
    const png = await fs.readFile(file);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.ok(png.length > 1000);
  });
});

describe('start-up failures', () => {
  let xvfb;
  let data;

  before(async () => {
    xvfb = await startXvfb();
    data = await tempDir();
  });

  after(async () => {
    await xvfb?.stop();
    await data?.remove();
  });

  // The title of the message dialog that tells the user the program did not start.
  const NOT_STARTED = 'Velmorin לא נפתח';
  const SETUP_FAILED = 'Failed to setup app: error encountered during setup hook: ';

  // Makes `dir` read-only for this process: by its mode, or for root, whom modes do not stop, by
  // the immutable attribute; false when neither can be done here. `undo` makes it writable again.
  const chattr = promisify(execFile);
  async function readOnly(dir) {
    if (process.getuid() !== 0) {
      await fs.chmod(dir, 0o555);
      return () => fs.chmod(dir, 0o755);
    }
    try {
      await chattr('chattr', ['+i', dir]);
      return () => chattr('chattr', ['-i', dir]);
    } catch {
      return null;
    }
  }

  // Each start fails in setup: the window gives way to a message dialog, the line stays on
  // standard error, and the program ends with status 101 once the user has closed the dialog.
  test('a failed start is told in a message dialog, then ends with status 101', async (t) => {
    // What the user reads of a data directory that cannot be written, or that a file stands in.
    const UNWRITABLE =
      'אין אפשרות לכתוב בתיקיית הנתונים או בקובץ המאגר: יש לבדוק שאינם לקריאה בלבד ושיש הרשאה לכתוב בהם. ';
    const NOT_A_DIRECTORY =
      'בנתיב של תיקיית הנתונים יש קובץ במקום תיקייה: יש להעביר אותו או לשנות את שמו. ';
    // The library's text after the Hebrew, kept apart in its own direction.
    const isolated = (text) => `\u2068${text}\u2069`;
    const cases = [
      {
        name: 'a read-only data directory',
        prepare: async (home, appDir) => {
          await fs.mkdir(appDir, { recursive: true });
          return readOnly(appDir);
        },
        error: (home, appDir) =>
          `${UNWRITABLE}(${isolated(`unable to open database file: ${path.join(appDir, 'archive.sqlite')}`)})`,
      },
      {
        name: 'a data directory that cannot be created',
        prepare: async (home) => {
          await fs.writeFile(home, '');
          return () => {};
        },
        error: () => `${NOT_A_DIRECTORY}(${isolated('Not a directory (os error 20)')})`,
      },
      {
        name: 'an archive that is not a database',
        prepare: async (home, appDir) => {
          await fs.mkdir(appDir, { recursive: true });
          await fs.writeFile(path.join(appDir, 'archive.sqlite'), 'not a database\n'.repeat(300));
          return () => {};
        },
        error: () => 'file is not a database',
      },
    ];
    for (const [i, c] of cases.entries()) {
      const home = path.join(data.dir, `case-${i}`);
      const appDir = path.join(home, DATA_ID);
      const undo = await c.prepare(home, appDir);
      if (!undo) {
        t.diagnostic(`skipped ${c.name}: a directory cannot be made read-only here`);
        continue;
      }
      try {
        const app = startApp({ ...process.env, DISPLAY: xvfb.display, XDG_DATA_HOME: home }, 60_000);
        const shown = await Promise.race([
          waitForWindow(xvfb.display, NOT_STARTED).catch((error) => ({ error: error.message })),
          app.ended.then((ran) => ({ ran })),
        ]);
        assert.equal(shown, app.pid, `${c.name}: no dialog: ${JSON.stringify(shown)}`);
        await wmClose(xvfb.display, NOT_STARTED);
        const ran = await app.ended;
        assert.deepEqual(
          { status: ran.status, stderr: ran.stderr },
          { status: 101, stderr: `${SETUP_FAILED}${c.error(home, appDir)}\n` },
          c.name,
        );
      } finally {
        await undo();
      }
    }
  });

  test('under automation a failed start shows no dialog', async () => {
    const home = path.join(data.dir, 'automation');
    await fs.mkdir(path.join(home, DATA_ID), { recursive: true });
    await fs.writeFile(path.join(home, DATA_ID, 'archive.sqlite'), 'not a database\n'.repeat(300));
    const ran = await runApp({ ...process.env, DISPLAY: xvfb.display, XDG_DATA_HOME: home, VELMORIN_AUTOMATION: '1' });
    assert.equal(ran.signal, null, 'the program did not end by itself');
    assert.equal(ran.status, 101);
    assert.equal(ran.stderr, `${SETUP_FAILED}file is not a database\n`);
  });

  test('without a display the application ends with status 101', async () => {
    const env = { ...process.env, XDG_DATA_HOME: data.dir };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const ran = await runApp(env);
    assert.equal(ran.status, 101);
    assert.equal(ran.stderr, 'failed to start the window: the display cannot be opened\n');
  });
});
