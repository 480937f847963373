// Closing the window ends the program within two seconds, whatever it was doing, and loses
// nothing the reader did: a synchronisation that waits for the site, or writes a large catalogue,
// is abandoned, the writes queued behind it are applied, and a sending made meanwhile is kept in
// the outbox and sent once at the next start; writes that another program's lock keeps from
// running are applied at the next start. The window is closed as a window manager closes it
// (WM_DELETE_WINDOW, through tests/tools/wm_close) and by the page itself (window.close()).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import Database from 'better-sqlite3';

import { writePackDocument } from '../../bench/archive.mjs';
import { CALL, DATA_ID, PATIENCE_MS, ended, lockedArchive, openWindow, tempDir, timeToEnd, until, windowPid, wmClose } from './harness.mjs';
import { NO_SIGNING_KEY, importPack, samplePack, shippedArchiveShown } from './packs.mjs';
import { FakeSite, json, multipart, routeSync } from './site.mjs';

// Every row of every table of the archive, sorted: what a comparison of two states needs.
function snapshot(file) {
  const db = new Database(file);
  try {
    const state = {};
    const tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").all();
    for (const { name } of tables) {
      const rows = db.prepare(`SELECT * FROM "${name}"`).raw().all();
      state[name] = rows.map((row) => JSON.stringify(row)).sort();
    }
    return state;
  } finally {
    db.close();
  }
}

function integrity(file) {
  const db = new Database(file);
  try {
    return db.pragma('integrity_check', { simple: true });
  } finally {
    db.close();
  }
}

describe('closing the window', () => {
  let site;
  let pack;

  before(async () => {
    site = await FakeSite.start();
    pack = await samplePack();
  });
  after(async () => {
    await site?.stop();
  });

  // Opens a window on the sample archive whose start-up synchronisation has ended; then starts a
  // synchronisation that the site holds at its catalogue, and queues a write behind it. Gives the
  // window, its process id, the archive's file and its state before that synchronisation. `env`
  // adds to the window's environment.
  async function stalledWindow(env = {}) {
    await site.reset();
    await routeSync(site, pack);
    const window = await openWindow({ env: { VELMORIN_SITE: site.origin, ...env } });
    const { driver } = window;
    await shippedArchiveShown(driver, pack);
    const catalogRequests = async () =>
      (await site.requests()).filter((r) => r.target.startsWith('/api/sync/catalog')).length;
    const deadline = Date.now() + PATIENCE_MS;
    await until(catalogRequests, 'the start-up synchronisation never asked for the catalogue', PATIENCE_MS, 50);
    // A write waits for the start-up synchronisation's hold on the write lock: once it is
    // answered, that synchronisation has ended.
    assert.deepEqual(
      await driver.execute(CALL, ['set_wanted', { kind: 'topic', value: 'before', on: true }]),
      { ok: null },
    );
    const file = path.join(window.dataDir, DATA_ID, 'archive.sqlite');
    const before = snapshot(file);
    const pid = await windowPid(window.display);

    await site.reset();
    await site.route('GET', '/api/sync/catalog', { ...json({ version: 2, cursor: 'later', rows: [], ids: [] }), stall_head: 60 }, {
      anyQuery: true,
    });
    await driver.execute(`window.__velmorin.invoke('sync_now').catch(() => {}); return true;`);
    await until(catalogRequests, 'the synchronisation never asked for the catalogue', deadline + PATIENCE_MS - Date.now(), 50);
    await driver.execute(`window.__velmorin.invoke('set_wanted', { kind: 'topic', value: 'queued', on: true })
      .catch(() => {}); return true;`);
    // A call through the bridge after it: its answer shows that the window has taken the write,
    // which then waits for the lock.
    assert.ok('ok' in (await driver.execute(CALL, ['app:version', {}])));
    return { window, pid, file, before };
  }

  // The program ends within two seconds of its window's close, as it promises; the harness's
  // patience only tells an end that came late from one that never came.
  async function assertEndedInTime(pid, start, t) {
    const took = await timeToEnd(pid, start, PATIENCE_MS);
    t.diagnostic(`the program ended ${took} ms after its window closed`);
    assert.notEqual(took, null, `the program was still running ${PATIENCE_MS} ms after its window closed`);
    assert.ok(took <= 2000, `the program ended ${took} ms after its window closed`);
  }

  // The process ended soon after the close; the archive is whole and as it was before the
  // abandoned synchronisation, with the queued write.
  async function assertEndedCleanly({ window, pid, file, before }, start, t) {
    try {
      await assertEndedInTime(pid, start, t);
      assert.equal(integrity(file), 'ok');
      const want = { ...before, wanted: [...before.wanted, JSON.stringify(['topic', 'queued'])].sort() };
      assert.deepEqual(snapshot(file), want);
    } finally {
      if (!(await ended(pid))) process.kill(pid, 'SIGKILL');
      await window.close();
    }
  }

  test('by the window manager', async (t) => {
    const stalled = await stalledWindow();
    const start = Date.now();
    await wmClose(stalled.window.display);
    await assertEndedCleanly(stalled, start, t);
  });

  test('by the page', async (t) => {
    const stalled = await stalledWindow();
    const start = Date.now();
    // The page goes with its window: the script's answer may never come.
    stalled.window.driver.execute('window.close(); return true;', [], 5000).catch(() => {});
    await assertEndedCleanly(stalled, start, t);
  });

  // A sending from the send form waits for the synchronisation's hold on the site when the window
  // closes: it is kept in the outbox, not posted, and the next start's synchronisation sends it,
  // once.
  test('a sending made meanwhile is kept and sent once at the next start', { skip: NO_SIGNING_KEY }, async (t) => {
    const scratch = await tempDir();
    const kept = await tempDir();
    const attachment = path.join(scratch.dir, 'חבורה.pdf');
    await fs.writeFile(attachment, randomBytes(20_000));
    let next = null;
    try {
      const stalled = await stalledWindow({ VELMORIN_TEST_DIALOG_PATH: attachment });
      const { window, pid, file } = stalled;
      const { driver } = window;
      await driver.execute(`location.hash = '#/send'; return null`);
      await driver.waitFor(`return document.querySelector('form.app-send') !== null`);
      await driver.click('[data-action="pick-files"]');
      await driver.waitFor(`return document.querySelector('.files').textContent === 'חבורה.pdf'`);
      await driver.type('#email', 'rav@example.org');
      await driver.click('input[name="consent"]');
      await driver.click('form.app-send button[type="submit"]');
      await driver.waitFor(`return document.querySelector('.send-msg').textContent === 'שולח…'`);

      const start = Date.now();
      await wmClose(window.display);
      try {
        await assertEndedInTime(pid, start, t);
        assert.equal(integrity(file), 'ok');
        const outbox = snapshot(file).outbox;
        assert.equal(outbox.length, 1, 'the sending is not in the outbox');
        assert.equal(JSON.parse(JSON.parse(outbox[0])[2]).email, 'rav@example.org');
        const posted = (await site.requests()).filter((r) => r.method === 'POST');
        assert.deepEqual(posted, [], 'the sending reached the site while the program was closing');
        for (const name of await fs.readdir(path.dirname(file))) {
          await fs.copyFile(path.join(path.dirname(file), name), path.join(kept.dir, name));
        }
      } finally {
        if (!(await ended(pid))) process.kill(pid, 'SIGKILL');
        await window.close();
      }

      // The next start: its synchronisation replays the outbox.
      await site.reset();
      await routeSync(site, pack);
      await site.route('POST', '/send', json({ ok: true, sent: 'review' }));
      next = await openWindow({
        env: { VELMORIN_SITE: site.origin },
        prepare: async (appDir) => {
          await fs.mkdir(appDir, { recursive: true });
          for (const name of await fs.readdir(kept.dir)) {
            await fs.copyFile(path.join(kept.dir, name), path.join(appDir, name));
          }
        },
      });
      const left = async () =>
        (await next.driver.execute(CALL, ['query', { sql: 'SELECT count(*) AS n FROM outbox', params: [] }])).ok[0].n;
      await until(async () => (await left()) === 0, 'the next start never sent the kept sending', PATIENCE_MS, 50);
      const posts = (await site.requests()).filter((r) => r.method === 'POST');
      assert.deepEqual(posts.map((r) => r.target), ['/send']);
      assert.equal(multipart(posts[0]).fields.email, 'rav@example.org');
    } finally {
      await next?.close();
      await scratch.remove();
      await kept.remove();
    }
  });

  // The reader's writes, issued at once without waiting for their answers; a call through the
  // bridge after them shows that the window has taken them.
  async function writeWithoutWaiting(driver) {
    await driver.execute(`const call = window.__velmorin.invoke;
      call('set_wanted', { kind: 'topic', value: 'queued', on: true }).catch(() => {});
      call('set_download_mode', { mode: 'all' }).catch(() => {});
      call('send', { kind: 'submit', fields: { title: 'א' }, files: [] }).catch(() => {});
      return true;`);
    assert.ok('ok' in (await driver.execute(CALL, ['app:version', {}])));
  }

  // A synchronisation of 20,000 articles holds the archive with local work when the window closes
  // (the catalogue written with its full-text rows, then the index merged; no body is wanted, so
  // none is asked for): it gives the archive back at once, and the writes made behind it are kept,
  // the sending in the outbox, posted nowhere.
  test('a long synchronisation gives the archive back to the writes behind it', { skip: NO_SIGNING_KEY }, async (t) => {
    const scratch = await tempDir();
    let window = null;
    let pid = null;
    try {
      const document = path.join(scratch.dir, 'archive.json');
      writePackDocument(document, 20_000);
      const big = JSON.parse(await fs.readFile(document, 'utf8'));
      const catalog = path.join(scratch.dir, 'catalog.json');
      await fs.writeFile(catalog, JSON.stringify({ version: 2, cursor: big.cursor, rows: big.catalog, ids: big.ids }));
      await site.reset();
      await site.route('GET', '/api/sync/catalog', { headers: { 'content-type': 'application/json' }, body_file: catalog, hold: true }, {
        anyQuery: true,
      });
      await site.route('GET', '/api/sync/meta', json(big.meta));
      window = await openWindow({
        env: { VELMORIN_SITE: site.origin },
        prepare: async (appDir) => {
          await importPack(appDir, pack);
          const db = new Database(path.join(appDir, 'archive.sqlite'));
          db.exec("INSERT INTO kv (key, value) VALUES ('download', 'chosen'), ('bundled_imported', 'sample')");
          db.close();
        },
      });
      const { driver } = window;
      pid = await windowPid(window.display);
      // The start-up synchronisation waits for its catalogue: the writes queue behind it.
      await until(async () => (await site.requests()).some((r) => r.target.startsWith('/api/sync/catalog')),
        'the synchronisation never asked for the catalogue', PATIENCE_MS, 50);
      await writeWithoutWaiting(driver);
      await site.command({ op: 'release' });
      // The catalogue's transaction has outgrown the page cache: the synchronisation writes it.
      const wal = path.join(window.dataDir, DATA_ID, 'archive.sqlite-wal');
      await until(async () => (await fs.stat(wal).catch(() => ({ size: 0 }))).size > 8 * 1024 * 1024,
        'the synchronisation never wrote its catalogue', PATIENCE_MS, 20);
      const start = Date.now();
      await wmClose(window.display);
      await assertEndedInTime(pid, start, t);
      const file = path.join(window.dataDir, DATA_ID, 'archive.sqlite');
      assert.equal(integrity(file), 'ok');
      const state = snapshot(file);
      assert.deepEqual(state.wanted, [JSON.stringify(['topic', 'queued'])]);
      assert.ok(state.kv.includes(JSON.stringify(['download', 'all'])), 'the download mode is lost');
      assert.equal(state.outbox.length, 1, 'the sending is not in the outbox');
      assert.deepEqual((await site.requests()).filter((r) => r.method === 'POST'), []);
    } finally {
      if (pid !== null && !(await ended(pid))) process.kill(pid, 'SIGKILL');
      await window?.close();
      await scratch.remove();
    }
  });

  // Another program holds the archive's write lock when the window closes: the writes in line
  // cannot run before the program ends. It still ends in time, and the next start applies them.
  test('writes another program held up are applied at the next start', async (t) => {
    const kept = await tempDir();
    let holder = null;
    let window = null;
    let next = null;
    let pid = null;
    try {
      window = await openWindow({
        prepare: async (appDir) => {
          holder = await lockedArchive(appDir, "INSERT INTO kv (key, value) VALUES ('bundled_imported', 'none')");
        },
      });
      pid = await windowPid(window.display);
      await writeWithoutWaiting(window.driver);
      const start = Date.now();
      await wmClose(window.display);
      await assertEndedInTime(pid, start, t);
      const dir = path.join(window.dataDir, DATA_ID);
      assert.ok((await fs.readdir(dir)).includes('pending-writes.sqlite'), 'no journal was saved');
      holder.exec('ROLLBACK');
      holder.close();
      holder = null;
      for (const name of await fs.readdir(dir)) await fs.copyFile(path.join(dir, name), path.join(kept.dir, name));

      next = await openWindow({
        prepare: async (appDir) => {
          await fs.mkdir(appDir, { recursive: true });
          for (const name of await fs.readdir(kept.dir)) await fs.copyFile(path.join(kept.dir, name), path.join(appDir, name));
        },
      });
      const read = async (sql) => (await next.driver.execute(CALL, ['query', { sql, params: [] }])).ok;
      await until(async () => (await read('SELECT count(*) AS n FROM outbox'))?.[0].n === 1,
        'the next start never applied the journal', PATIENCE_MS, 50);
      assert.deepEqual(await read('SELECT kind, value FROM wanted'), [{ kind: 'topic', value: 'queued' }]);
      assert.deepEqual(await read("SELECT value FROM kv WHERE key = 'download'"), [{ value: 'all' }]);
      assert.ok(!(await fs.readdir(path.join(next.dataDir, DATA_ID))).includes('pending-writes.sqlite'));
    } finally {
      holder?.close();
      if (pid !== null && !(await ended(pid))) process.kill(pid, 'SIGKILL');
      await window?.close();
      await next?.close();
      await kept.remove();
    }
  });
});
