// Closing the window ends the program within two seconds, whatever it was doing, and loses
// nothing the reader did: a synchronisation that waits for the site is abandoned, the write queued
// behind it is applied, and a sending made meanwhile is kept in the outbox and sent once at the
// next start. The window is closed as a window manager closes it (WM_DELETE_WINDOW, through
// tests/tools/wm_close) and by the page itself (window.close()).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import Database from 'better-sqlite3';

import { CALL, DATA_ID, PATIENCE_MS, ended, openWindow, tempDir, timeToEnd, until, windowPid, wmClose } from './harness.mjs';
import { NO_SIGNING_KEY, samplePack, shippedArchiveShown } from './packs.mjs';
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

  // The program's end after its window closed: within two seconds (its grace for the jobs), a
  // bound checked generously here, for a loaded machine, and still far below the stalled
  // synchronisation's 60 s.
  async function assertEndedInTime(pid, start, t) {
    const took = await timeToEnd(pid, start, 30_000);
    t.diagnostic(`the program ended ${took} ms after its window closed`);
    assert.notEqual(took, null, 'the program was still running 30 s after its window closed');
    assert.ok(took <= 10_000, `the program ended ${took} ms after its window closed`);
  }

  // The process ended soon after the close; the archive is whole and as it was before the
  // abandoned synchronisation, with the queued write.
  async function assertEndedCleanly({ window, pid, file, before }, start, t) {
    // The end takes about a second (its grace for the jobs); the bound is generous for a loaded
    // machine and still far below the stalled synchronisation's 60 s.
    const took = await timeToEnd(pid, start, 30_000);
    t.diagnostic(`the program ended ${took} ms after its window closed`);
    try {
      assert.notEqual(took, null, 'the program was still running 30 s after its window closed');
      assert.ok(took <= 10_000, `the program ended ${took} ms after its window closed`);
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
});
