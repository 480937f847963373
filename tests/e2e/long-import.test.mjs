// A long import in the real window, under WebKitWebDriver as every window test runs: an archive
// file of 20,000 generated articles (bench/archive.mjs), signed with the build's key, imported
// from the import page. The page is read once a second while the import runs and until 25 s after
// it has ended: long enough for the web view to let go of its script context for the page's
// messages, which it does after some ten seconds without one. Every read is answered, and the
// program is still running at the end.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { writePackDocument } from '../../bench/archive.mjs';
import { CALL, ended, openWindow, tempDir, windowPid } from './harness.mjs';
import { NO_SIGNING_KEY, samplePack, shippedArchiveShown, signPack } from './packs.mjs';

const ARTICLES = 20_000;
const QUIET_AFTER_MS = 25_000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('a long import', { skip: NO_SIGNING_KEY }, () => {
  let scratch;
  let packFile;
  let window;

  before(async () => {
    scratch = await tempDir();
    const json = path.join(scratch.dir, 'archive.json');
    packFile = path.join(scratch.dir, 'long.velmorin');
    writePackDocument(json, ARTICLES);
    await signPack(json, packFile);
    window = await openWindow({ env: { VELMORIN_TEST_DIALOG_PATH: packFile } });
    await shippedArchiveShown(window.driver, await samplePack());
  });
  after(async () => {
    await window?.close();
    await scratch?.remove();
  });

  test('the window lives on after it', async (t) => {
    const { driver } = window;
    const pid = await windowPid(window.display);
    await driver.click('.site-head a[data-nav="import"]');
    await driver.waitFor(`return document.querySelector('#view .import-msg') !== null`);
    await driver.click('#view button[data-action="import"]');

    // Reads of the page only, through the driver: none of them is a message of the page's.
    const read = () => driver.execute(`return document.querySelector('.import-msg')?.textContent ?? null`, [], 10_000);
    const started = Date.now();
    let endedAt = null;
    let shown = null;
    let reads = 0;
    while (endedAt === null || Date.now() - endedAt < QUIET_AFTER_MS) {
      assert.ok(Date.now() - started < 600_000, 'the import did not end within ten minutes');
      const text = await read();
      reads += 1;
      if (endedAt === null && text !== '' && text !== 'מייבא…') {
        endedAt = Date.now();
        shown = text;
      }
      await sleep(1000);
    }
    t.diagnostic(`the import took ${((endedAt - started) / 1000).toFixed(1)} s; ${reads} reads of the page`);
    assert.match(shown, /^הקובץ יובא\./);
    assert.equal(await ended(pid), false, 'the program has ended');
    assert.deepEqual(
      await driver.execute(CALL, ['query', { sql: 'SELECT count(*) AS n FROM articles', params: [] }]),
      { ok: [{ n: ARTICLES }] },
    );
  });
});
