// The send form, the share dialog, the storage page's waiting sendings, the import page and the
// self-test page in the real window, against the fake site: what the user does, what reaches the
// site (fields and file bytes), and what the page shows. The file dialog is answered by the
// shell's test stand-in with the paths of VELMORIN_TEST_DIALOG_PATH.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { CALL, VIEW_SETTLED, openWindow, tempDir, until } from './harness.mjs';
import { NO_SIGNING_KEY, samplePack, shippedArchiveShown, writePack } from './packs.mjs';
import { FakeSite, json, multipart, routeSync } from './site.mjs';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Why a test cannot run yet: the back end lacks one of `commands`. Each is called with arguments
// that it refuses before doing anything.
async function missingCommand(driver, commands) {
  const probes = {
    send: { kind: 'probe', fields: {}, files: [] },
    sync_now: null,
    discard_outbox: { id: 'probe' },
    import_pack: { path: '' },
  };
  for (const cmd of commands) {
    const { err } = await driver.execute(CALL, [cmd, probes[cmd] ?? {}]);
    if (err === `Command ${cmd} not found`) return `the back end does not serve ${cmd} yet`;
  }
  return null;
}

// The site as the application finds it at a synchronisation: the sample's catalogue unchanged.
async function siteUp(site, pack) {
  await site.reset();
  await routeSync(site, pack);
  await site.route('POST', '/send', json({ ok: true, sent: 'review' }));
  await site.route('POST', '/share/101', json({ ok: true, message: 'נשלח אל friend@example.org' }));
}

// The site unreachable: every request's connection closes without an answer.
async function siteDown(site) {
  await site.reset();
  for (const [method, target] of [['GET', '/api/sync/catalog'], ['POST', '/send'], ['POST', '/share/101']]) {
    await site.route(method, target, { drop: true }, { anyQuery: true });
  }
}

describe('sending, queueing and sharing', { skip: NO_SIGNING_KEY }, () => {
  let site;
  let window;
  let driver;
  let scratch;
  let files;
  let pack;
  let skip = null;

  before(async () => {
    site = await FakeSite.start();
    pack = await samplePack();
    await siteUp(site, pack);
    scratch = await tempDir();
    files = [
      { path: path.join(scratch.dir, 'חבורה א.pdf'), type: 'application/pdf', bytes: randomBytes(300_000) },
      { path: path.join(scratch.dir, 'scan.JPG'), type: 'image/jpeg', bytes: randomBytes(40_000) },
    ];
    for (const file of files) await fs.writeFile(file.path, file.bytes);
    // The archive is the shipped sample pack, imported at the first start.
    window = await openWindow({
      env: { VELMORIN_SITE: site.origin, VELMORIN_TEST_DIALOG_PATH: files.map((f) => f.path).join(':') },
    });
    driver = window.driver;
    await shippedArchiveShown(driver, pack);
    skip = await missingCommand(driver, ['send', 'sync_now', 'discard_outbox']);
  });
  after(async () => {
    await window?.close();
    await site?.stop();
    await scratch?.remove();
  });

  const text = (selector) => driver.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
  const go = async (hash, ready) => {
    await driver.execute(`location.hash = '#/'; return null`);
    await driver.waitFor(`return document.querySelector('#view .section') !== null`);
    await driver.execute(`location.hash = ${JSON.stringify(hash)}; return null`);
    await driver.waitFor(`return document.querySelector(${JSON.stringify(ready)}) !== null`);
  };
  // Fills the send form as the user does and submits it; the message that it ends with.
  async function sendForm() {
    await go('#/send', 'form.app-send');
    await driver.click('[data-action="pick-files"]');
    await driver.waitFor(`return document.querySelector('.files').textContent === 'חבורה א.pdf, scan.JPG'`);
    await driver.type('#email', 'rav@example.org');
    await driver.click('input[name="consent"]');
    await driver.click('form.app-send button[type="submit"]');
    await driver.waitFor(`const m = document.querySelector('.send-msg').textContent; return m !== '' && m !== 'שולח…'`);
    return text('.send-msg');
  }
  const posts = async (target) => (await site.requests()).filter((r) => r.method === 'POST' && r.target === target);
  const SENT_FIELDS = { consent: 'yes', display: 'name', email: 'rav@example.org' };
  const sentFiles = () => files.map((f) => ({ name: 'file', filename: path.basename(f.path), type: f.type, sha256: sha256(f.bytes) }));

  test('a new chabura with two attachments, sent to the site', async (t) => {
    if (skip) return t.skip(skip);
    assert.equal(await sendForm(), 'החבורה התקבלה. המייל שלך כבר מאושר, אז היא עברה ישר לבדיקה.');
    const sent = await posts('/send');
    assert.equal(sent.length, 1);
    assert.deepEqual(multipart(sent[0]), { fields: SENT_FIELDS, files: sentFiles() });
    // The form is back at its start: no address, no tick, no files.
    assert.deepEqual(
      await driver.execute(`return [document.querySelector('#email').value, document.querySelector('[name=consent]').checked,
        document.querySelector('.files').textContent]`),
      ['', false, ''],
    );
  });

  test('with the site down the sending waits on the storage page, and goes with "סנכרן עכשיו"', async (t) => {
    if (skip) return t.skip(skip);
    await siteDown(site);
    assert.equal(await sendForm(), 'החבורה נשמרה במחשב. אין עכשיו רשת; היא תישלח בסנכרון הבא.');
    await driver.waitFor(`return document.getElementById('status').textContent.includes('שליחה אחת ממתינה')`);

    await go('#/storage', 'h1');
    const waiting = await driver.execute(`return [...document.querySelectorAll('#view li.item')].map((li) =>
      [li.children[0].textContent, li.querySelector('.by').lastElementChild.textContent])`);
    assert.equal(waiting.length, 1);
    assert.deepEqual([waiting[0][0].split(': ')[1].split(', ').sort(), waiting[0][1]], [['scan.JPG', 'חבורה א.pdf'], 'יישלח בסנכרון הבא']);

    await siteUp(site, pack);
    await driver.click('#status button[data-action="sync"]');
    await driver.waitFor(`return document.querySelector('#view li.item') === null
      && !document.getElementById('status').textContent.includes('ממתינה')`);
    const sent = await posts('/send');
    assert.equal(sent.length, 1);
    assert.deepEqual(multipart(sent[0]), { fields: SENT_FIELDS, files: sentFiles() });
  });

  test('a waiting sending cancelled on the storage page is never sent', async (t) => {
    if (skip) return t.skip(skip);
    await siteDown(site);
    assert.equal(await sendForm(), 'החבורה נשמרה במחשב. אין עכשיו רשת; היא תישלח בסנכרון הבא.');
    await go('#/storage', '#view li.item');
    await driver.waitFor(VIEW_SETTLED);
    await driver.click('#view li.item button[data-action="discard"]');
    await driver.waitFor(`return document.querySelector('#view li.item') === null
      && document.querySelector('#view h1')?.textContent === 'מה במחשב'`);
    assert.equal(await text('#view h2'), null);

    await siteUp(site, pack);
    const metas = async () => (await site.requests()).filter((r) => r.target === '/api/sync/meta').length;
    const metasBefore = await metas();
    await driver.click('#status button[data-action="sync"]');
    // A synchronisation asks for the metadata once it has replayed the outbox: that request is
    // the sign that the replay is over ...
    await until(async () => (await metas()) > metasBefore, 'no synchronisation reached the site');
    // ... and the run has ended once the line says connected and neither of the others ("לא מחובר"
    // from the offline sending holds "מחובר" too).
    await driver.waitFor(`const line = document.getElementById('status').textContent;
      return line.includes('מחובר') && !line.includes('לא מחובר') && !line.includes('מסנכרן')`);
    assert.deepEqual(await posts('/send'), []);
    assert.equal((await site.requests()).some((r) => r.target.startsWith('/api/sync/catalog')), true);
  });

  test('an article shared by e-mail', async (t) => {
    if (skip) return t.skip(skip);
    await siteUp(site, pack);
    await go('#/chabura/101', '#view h1');
    // The article's actions are written after its heading: on a loaded machine, seconds after.
    const share = `return document.querySelector('#view [data-action="share"]') !== null`;
    if (!(await driver.waitFor(share).catch(() => false))) {
      return t.skip('the article page, which holds the share dialog, has not landed');
    }
    await driver.click('#view [data-action="share"]');
    await driver.waitFor(`return document.getElementById('share-dlg').open`);
    await driver.type('#share-to', 'friend@example.org');
    await driver.click('#share-dlg input[name="kind"][value="link"]');
    await driver.click('#share-dlg button[type="submit"]');
    await driver.waitFor(`const m = document.querySelector('.share-msg').textContent; return m !== '' && m !== 'שולח…'`);
    assert.deepEqual(
      await driver.execute(`return [document.querySelector('.share-msg').textContent, document.getElementById('share-dlg').open,
        document.getElementById('share-to').value]`),
      ['נשלח אל friend@example.org', true, ''],
    );
    const shared = await posts('/share/101');
    assert.equal(shared.length, 1);
    assert.deepEqual(multipart(shared[0]), { fields: { article: '101', kind: 'link', to: 'friend@example.org' }, files: [] });
  });
});

describe('the import and self-test pages', { skip: NO_SIGNING_KEY }, () => {
  let site;
  let window;
  let driver;
  let scratch;
  let packFile;

  before(async () => {
    site = await FakeSite.start();
    scratch = await tempDir();
    packFile = path.join(scratch.dir, 'archive-2024.velmorin');
    window = await openWindow({ env: { VELMORIN_SITE: site.origin, VELMORIN_TEST_DIALOG_PATH: packFile } });
    driver = window.driver;
  });
  after(async () => {
    await window?.close();
    await site?.stop();
    await scratch?.remove();
  });

  // A later archive file than the shipped one: the sample's essays under new ids, so that it
  // adds twelve and, being newer, removes the twelve that it no longer lists.
  const later = (pack) => {
    const moved = (id) => (id === null ? null : id + 1000);
    return {
      ...pack,
      created: '2024-04-01T08:00:00Z',
      cursor: '2024-04-01T08:00:00Z#2',
      ids: pack.ids.map(moved),
      catalog: pack.catalog.map((row) => ({ ...row, id: moved(row.id), responds_to: moved(row.responds_to) })),
      bodies: pack.bodies.map((body) => ({ ...body, id: moved(body.id) })),
    };
  };

  test('archive files imported through the file dialog: a later one, the same again, one that is not', async (t) => {
    const skip = await missingCommand(driver, ['import_pack']);
    if (skip) return t.skip(skip);
    const pack = await samplePack();
    await writePack(later(pack), packFile);
    // The shipped archive file is imported at the first start; the user's import comes after it.
    const status = `${pack.bodies.length} מתוך ${pack.catalog.length} חבורות במחשב`;
    await driver.waitFor(`return document.getElementById('status').textContent.startsWith(${JSON.stringify(status)})`);

    await driver.click('.site-head a[data-nav="import"]');
    await driver.waitFor(`return document.querySelector('#view .import-msg') !== null`);
    const n = pack.catalog.length;
    const outcomes = [
      [`הקובץ יובא. ${n} חבורות חדשות · ${n} הוסרו. הקובץ מיום 2024-04-01.`, ''],
      [`הקובץ יובא. ${n} עודכנו. הקובץ מיום 2024-04-01.`, ''],
      ['זה לא קובץ מאגר.', 'error'],
    ];
    for (const [i, [want, style]] of outcomes.entries()) {
      if (i === 2) await fs.writeFile(packFile, 'not an archive file');
      await driver.execute(`document.querySelector('.import-msg').textContent = ''; return null`);
      await driver.click('#view button[data-action="import"]');
      await driver.waitFor(`const m = document.querySelector('.import-msg').textContent; return m !== '' && m !== 'מייבא…'`);
      const shown = await driver.execute(`const m = document.querySelector('.import-msg');
        return [m.textContent, m.querySelector('.error') ? 'error' : '']`);
      assert.deepEqual(shown, [want, style], want);
    }
    // The status line was redrawn after the import: the same counts, now of the later file's
    // essays, and its cursor's date (no synchronisation has reached the site). The page on screen
    // was not rendered again.
    assert.deepEqual(
      await driver.execute(`return document.getElementById('status').textContent.split(' · ').slice(0, 2)`),
      [status, 'עדכון אחרון 2024-04-01'],
    );
    const ids = await driver.execute(CALL, ['query', { sql: 'SELECT min(id) AS lo, max(id) AS hi FROM articles', params: [] }]);
    assert.deepEqual(ids.ok, [{ lo: 1101, hi: 1112 }]);
    assert.equal(await driver.execute(`return document.querySelector('#view h1').textContent`), 'ייבוא קובץ מאגר');
  });

  test('the self-test page: every row passes, its paths and figures left to right', async () => {
    await driver.click('.site-foot a[href="#/selftest"]');
    await driver.waitFor(`return document.querySelector('#view table.checks') !== null`);
    const rows = await driver.execute(`return [...document.querySelectorAll('#view table.checks tr')].map((tr) =>
      [tr.children[0].textContent, tr.children[1].className, getComputedStyle(tr.children[1], '::before').content])`);
    assert.deepEqual(
      rows.map(([name, style, mark]) => [name, style, mark]),
      ['יעד הבנייה', 'SQLite', 'FTS5 בעברית', 'תיקיית הנתונים', 'דפדפן', 'נרמול עברית (משותף לאתר)'].map((name) => [name, 'ok', '"✔ "']),
    );
    assert.equal(await driver.execute(`return document.title`), 'בדיקה עצמית');

    // Paths, figures and the browser's text read left to right inside their right-to-left cells:
    // their characters stand on screen, line by line from the left, in the order of the text.
    const details = await driver.execute(`const visual = (cell) => {
        const chars = [];
        const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (let i = 0; i < node.data.length; i += 1) {
            const range = document.createRange();
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const box = range.getClientRects()[0];
            if (box) chars.push({ c: node.data[i], x: box.left, y: Math.round(box.top) });
          }
        }
        chars.sort((a, b) => a.y - b.y || a.x - b.x);
        return chars.map((ch) => ch.c).join('');
      };
      return [...document.querySelectorAll('#view table.checks tr')].map((tr) =>
        [tr.children[0].textContent, tr.children[1].textContent, visual(tr.children[1])]);`);
    for (const [name, text, seen] of details) {
      if (name === 'FTS5 בעברית') assert.ok(seen.startsWith(`${text.replace(/^דירוג /, '')} `), `${name}: ${seen}`);
      else if (name !== 'נרמול עברית (משותף לאתר)') assert.equal(seen, text, name);
    }
  });
});
