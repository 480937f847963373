// The first start of a copy of the executable that ships a large archive (5,000 generated articles
// and one that quotes a verse with its cantillation marks): while the shipped archive is imported
// the page says so instead of inviting an import; the import page, left and found again while an
// import of a file runs, shows it running and then its outcome; the verse drawn with its marks
// (a screenshot in build/e2e/).
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { writePackDocument } from '../../bench/archive.mjs';
import { EXE, PATIENCE_MS, lockedArchive, openWindow, tempDir } from './harness.mjs';
import { NO_SIGNING_KEY, signPack } from './packs.mjs';

// An import of the large archive takes seconds on an idle machine and minutes on a loaded one.
const IMPORT_MS = 5 * PATIENCE_MS;

const GENERATED = 5000;
const VERSE_ID = GENERATED + 1;
const VERSE = 'בְּרֵאשִׁ֖ית בָּרָ֣א אֱלֹהִ֑ים אֵ֥ת הַשָּׁמַ֖יִם וְאֵ֥ת הָאָֽרֶץ׃';

// The article that quotes the verse, newer than every generated one.
const verseArticle = {
  article: {
    id: VERSE_ID,
    title: 'בְּרֵאשִׁ֖ית בָּרָ֣א',
    type: 'chabura',
    author_name: 'הרב טעמים',
    institution_id: 1,
    main_source: null,
    main_ref: null,
    masechta: null,
    daf_sort: null,
    summary: null,
    published_at: '2025-01-01',
    views: 0,
    size: 200,
    body_html: `<p>כתוב בתורה:</p><blockquote><p>${VERSE}</p></blockquote><p>ומכאן למדנו.</p>`,
    body_text: `כתוב בתורה:\n${VERSE}\nומכאן למדנו.`,
    topics: [],
  },
  refs: [],
};

// The page's state as the reader sees it, then whether the archive records the shipped archive
// as imported: read in that order, so a false `done` means the page was read while it ran.
const PAGE_THEN_ARCHIVE = `const view = document.getElementById('view');
const page = {
  title: document.title,
  text: view.textContent,
  invitations: view.querySelectorAll('a[href="#/import"]').length,
  status: document.getElementById('status').textContent.split(' · ')[0],
};
return window.__velmorin.invoke('query', {
  sql: "SELECT count(*) AS n FROM kv WHERE key = 'bundled_imported'", params: [],
}).then((rows) => ({ ...page, done: rows[0].n === 1 }));`;

// The import page's message and whether its button is disabled.
const IMPORT_PAGE = `const message = document.querySelector('#view .import-msg');
const button = document.querySelector('#view [data-action="import"]');
return message && button && { message: message.textContent, disabled: button.disabled };`;

describe('the first start with a large shipped archive', { skip: NO_SIGNING_KEY }, () => {
  let scratch;
  let shipped;
  let app;
  let holder; // a connection that holds the archive's write lock until the page has been read

  before(async () => {
    // A copy of the executable beside a resources folder of its own, which holds the archive.
    scratch = await tempDir('velmorin-first-run-');
    const exe = path.join(scratch.dir, 'velmorin');
    await fs.copyFile(EXE, exe);
    await fs.chmod(exe, 0o755);
    await fs.mkdir(path.join(scratch.dir, 'resources'));
    const json = path.join(scratch.dir, 'archive.json');
    writePackDocument(json, GENERATED, [verseArticle]);
    shipped = path.join(scratch.dir, 'resources', 'archive.velmorin');
    await signPack(json, shipped);
    await fs.rm(json);
    // The archive as a first start that was ended during its import leaves it: empty, and marked
    // as being imported. Its write lock held, the import waits for as long as the test needs, so
    // the page is read while the import runs. (The start marks its own import without waiting for
    // the lock, which it may not hold up behind another program: the mark comes first here.)
    const prepare = async (dir) => {
      holder = await lockedArchive(dir, "INSERT INTO kv (key, value) VALUES ('bundled_importing', '1')");
    };
    app = await openWindow({ binary: exe, env: { VELMORIN_TEST_DIALOG_PATH: shipped }, prepare });
  });
  after(async () => {
    if (holder?.open) holder.close();
    await app?.close();
    await scratch?.remove();
  });

  test('while the shipped archive is imported, the page says so and invites no import', async () => {
    const { driver } = app;
    const page = await driver.execute(PAGE_THEN_ARCHIVE);
    assert.equal(page.done, false, 'the import had ended before the page was read');
    assert.equal(page.title, 'ברוכים הבאים');
    assert.match(page.text, /מייבא את המאגר…/);
    assert.equal(page.invitations, 0);
    assert.doesNotMatch(page.text, /עוד אין חבורות/);
    assert.equal(page.status, 'מייבא את המאגר…');

    // The lock freed, the import goes on; when it has ended the page shows the archive, as after
    // a synchronisation.
    holder.exec('ROLLBACK');
    holder.close();
    await driver.waitFor(`return document.getElementById('status').textContent.includes('מתוך ${VERSE_ID} חבורות במחשב')
      && document.querySelector('#view .section-head') !== null`, IMPORT_MS);
    const after = await driver.execute(PAGE_THEN_ARCHIVE);
    assert.equal(after.done, true);
    assert.equal(after.title, 'Velmorin');
  });

  test('the header\'s search box shows the focus', async () => {
    const { driver } = app;
    await driver.click('#q');
    const outline = await driver.execute(`const style = getComputedStyle(document.querySelector('form.search'));
      return [document.activeElement.id, style.outlineStyle, style.outlineWidth];`);
    assert.deepEqual(outline, ['q', 'solid', '2px']);
  });

  test('the import page, left and found again while an import runs, shows it and then its outcome', async () => {
    const { driver } = app;
    await driver.execute(`location.hash = '#/import'; return true;`);
    await driver.waitFor(IMPORT_PAGE);
    // The dialog answers with the shipped archive itself: every article is rewritten.
    await driver.click('#view [data-action="import"]');
    const running = await driver.waitFor(`const page = (() => { ${IMPORT_PAGE} })();
      return page && page.message !== '' && page;`);
    assert.deepEqual(running, { message: 'מייבא…', disabled: true });

    await driver.execute(`location.hash = '#/'; return true;`);
    await driver.waitFor(`return document.querySelector('#view .section-head') !== null`);
    await driver.execute(`location.hash = '#/import'; return true;`);
    const back = await driver.waitFor(`const page = (() => { ${IMPORT_PAGE} })();
      return page && document.title === 'ייבוא קובץ מאגר' && page;`);
    assert.deepEqual(back, { message: 'מייבא…', disabled: true });

    const outcome = await driver.waitFor(`const page = (() => { ${IMPORT_PAGE} })();
      return page && page.message !== 'מייבא…' && page;`, IMPORT_MS);
    assert.match(outcome.message, new RegExp(`^הקובץ יובא\\. ${VERSE_ID} עודכנו\\. הקובץ מיום 2024-06-01\\.$`));
    assert.equal(outcome.disabled, false);
  });

  test('a verse with its cantillation marks', async () => {
    const { driver } = app;
    await driver.execute(`location.hash = '#/chabura/${VERSE_ID}'; return true;`);
    await driver.waitFor(`return document.querySelector('#view .prose blockquote') !== null
      && document.fonts.status === 'loaded'`);
    const page = await driver.execute(`return {
      verse: document.querySelector('#view .prose blockquote').textContent,
      marks: [...document.fonts].filter((f) => f.family === 'Hebrew Marks').map((f) => f.status),
    }`);
    // The face that draws the marks was asked for and loaded.
    assert.deepEqual(page, { verse: VERSE, marks: ['loaded'] });
    await driver.screenshot('verse-marks.png');
  });
});
