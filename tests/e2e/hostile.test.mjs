// The site's texts at their worst, in the real window: a body's links to the page's own routes
// under a double-click, letters with thousands of marks in every text the page shows, an error that
// echoes them, and a body of 10 MB. (A stored body that tries to act on the window:
// hostile-body.test.mjs.) Screenshots go to build/e2e/.
import Database from 'better-sqlite3';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { bodyRow, catalogRow } from '../support/records.mjs';
import { PATIENCE_MS, RECORD_COMMANDS, openWindow } from './harness.mjs';
import { NO_SIGNING_KEY, importPack, longBody, samplePack } from './packs.mjs';
import { FakeSite, json } from './site.mjs';

// A letter and 3,000 marks after it: one character for line breaking, which no rule can break.
// Hebrew points and cantillation, and marks that the page's fonts lack, drawn as boxes.
const MARK_RUN = '\u05B8\u0591\u0301\u20DD\u1AB0\u0489'.repeat(500);
const marked = (letter) => `${letter}${MARK_RUN}`;
const MARKED = 361;
const BIG = 362;
const WIDE_TITLE = 363;
const LINKS = 364;
const STORAGE_LINK = 'לחצו כאן לשמירה ';
const ARTICLE_LINK = 'לחצו כאן לחבורה ';

// The sample content and four articles, newest of all: one whose every text is a letter with 3,000
// marks; one with such a title and a body of 10 MB; one whose title is a word of 600 letters; one
// whose body links to two routes of the page with links many lines long.
async function siteTextPack() {
  const pack = await samplePack();
  const at = '2030-01-01T00:00:00Z';
  const add = (id, day, fields, body, refs = []) => {
    pack.catalog.push(catalogRow({
      id, masechta: 'ketubot', daf_sort: 25, published_at: `2030-01-0${day}T00:00:00Z`, updated_at: at,
      size: body.length, ...fields,
    }));
    pack.bodies.push(bodyRow({ id, updated_at: at, body_html: body, body_text: 'מיגו', refs }));
  };
  add(MARKED, 1, {
    title: `כותרת ${marked('ס')}`, author: marked('ר'), institution: marked('י'), main_source: marked('מ'),
    main_ref: 'Ketubot 12b', topics: [marked('נ'), ' חזקה\u00a0', '   '], summary: marked('ק'), date_hebrew: marked('ת'),
  }, `<h2>${marked('כ')}</h2><p>${marked('פ')}</p><h2>סוף</h2>`, [{ ref: 'Ketubot 12b', source_text: marked('ה'), is_main: 1 }]);
  add(BIG, 2, { title: `ארוך ${marked('א')}` }, longBody(10_000_000));
  add(WIDE_TITLE, 3, { title: 'ל'.repeat(600) }, '<p>קצר</p>');
  add(LINKS, 4, { title: 'קישורים' },
    `<p><a href="#/storage">${STORAGE_LINK.repeat(300)}</a></p><p><a href="#/chabura/101">${ARTICLE_LINK.repeat(300)}</a></p>`);
  pack.meta.topics.push(marked('נ'));
  pack.ids = pack.catalog.map((row) => row.id);
  return pack;
}

describe('site text that would move the page under a double-click, hang the window or widen it', { skip: NO_SIGNING_KEY }, () => {
  let site;
  let window;
  let driver;

  async function open(hash, ready, timeoutMs = PATIENCE_MS) {
    await driver.execute(`location.hash = ${JSON.stringify(hash)}; return null`);
    await driver.waitFor(`return location.hash === ${JSON.stringify(hash)} && (${ready})`, timeoutMs);
  }
  const resize = async (width, height = 820) => {
    await driver.request('POST', `/session/${driver.session}/window/rect`, { width, height });
    await driver.waitFor(`return innerWidth === ${width}`);
  };

  before(async () => {
    site = await FakeSite.start();
    // Every synchronisation fails on a catalogue whose version is a string of the site's, which
    // the error's text echoes; a source's text is a letter with its marks.
    await site.route('GET', '/api/sync/catalog', json({ version: marked('ג'), cursor: 'c', rows: [], ids: [] }), {
      anyQuery: true,
    });
    await site.route('GET', '/api/source', json({ text: [marked('ט'), 'פסקה'], he: 'x' }), { anyQuery: true });
    const pack = await siteTextPack();
    window = await openWindow({
      env: { VELMORIN_SITE: site.origin },
      prepare: async (dir) => {
        await importPack(dir, pack);
        // Download mode "chosen" with article 101 kept, and two sendings that wait, one of them
        // refused with the site's reasons.
        const db = new Database(path.join(dir, 'archive.sqlite'));
        db.exec(`INSERT OR REPLACE INTO kv (key, value) VALUES ('download', 'chosen');
          INSERT INTO wanted (kind, value) VALUES ('article', '101');
          INSERT INTO outbox (kind, fields) VALUES ('share', '{"article":101,"to":"a@b.example"}');`);
        db.prepare("INSERT INTO outbox (kind, fields, last_error) VALUES ('share', '{\"article\":102,\"to\":\"c@d.example\"}', ?)")
          .run(marked('ש'));
        db.close();
      },
    });
    driver = window.driver;
    await driver.waitFor(`return document.getElementById('status').textContent.includes('לא מחובר (')`);
  });
  after(async () => {
    await window?.close();
    await site?.stop();
  });

  // What the page keeps of the archive: the sendings that wait, and the kept article with its body.
  const kept = () =>
    driver.execute(`const ask = (sql) => window.__velmorin.invoke('query', { sql, params: [] });
      return Promise.all([
        ask('SELECT count(*) AS n FROM outbox'),
        ask("SELECT count(*) AS n FROM wanted WHERE kind = 'article' AND value = '101'"),
        ask('SELECT body_html IS NOT NULL AS n FROM articles WHERE id = 101'),
      ]).then((rows) => rows.map(([row]) => row.n));`);

  test('a double-click on a body\'s link to a route of the page leaves the sendings and the kept body', async () => {
    // Tall enough that the storage page's first cancel button shows without scrolling.
    await resize(1100, 1024);
    assert.deepEqual(await kept(), [2, 1, 1]);
    const cases = [
      ['#/storage', '#view li.item button[data-action="discard"]', STORAGE_LINK],
      ['#/chabura/101', '#view .article-actions [data-action="unkeep"]', ARTICLE_LINK],
    ];
    for (const [route, button, linkText] of cases) {
      // Where the button stands when its page is shown (every render scrolls to the top)...
      await open(route, `document.querySelector(${JSON.stringify(button)}) !== null`);
      const [x, y, height] = await driver.execute(`const box = document.querySelector(${JSON.stringify(button)}).getBoundingClientRect();
        return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2), innerHeight]`);
      assert.ok(y < height, `${route}: the button stands at ${y}, below the window's ${height} pixels`);
      // ... is where the body's link stands, the article scrolled so.
      // (The article of the links, not the one before it, which has paragraphs too.)
      await open(`#/chabura/${LINKS}`, `[...document.querySelectorAll('#view .prose a')]
        .some((a) => a.textContent.startsWith(${JSON.stringify(linkText)}))`);
      const under = await driver.execute(`const [x, y, text] = arguments;
        const link = [...document.querySelectorAll('#view .prose a')].find((a) => a.textContent.startsWith(text));
        // A whole line of the link (not its last) that can be scrolled to the button's height.
        const lines = [...link.getClientRects()].slice(0, -1);
        const line = lines.find((rect) => rect.top + scrollY > y + 50);
        scrollBy(0, line.top + line.height / 2 - y);
        const hit = document.elementFromPoint(x, y);
        if (window.__clicks === undefined) document.addEventListener('click', () => window.__clicks++, true);
        window.__clicks = 0;
        return { href: link.getAttribute('href'), hit: link.contains(hit) };`, [x, y, linkText]);
      assert.deepEqual(under, { href: null, hit: true }, route);
      await driver.execute(RECORD_COMMANDS);
      await driver.request('POST', `/session/${driver.session}/actions`, {
        actions: [{
          type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', duration: 0, x, y, origin: 'viewport' },
            { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
            { type: 'pause', duration: 250 },
            { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
          ],
        }],
      });
      await driver.request('DELETE', `/session/${driver.session}/actions`);
      await driver.waitFor(`return window.__clicks === 2 && window.__sent.length === window.__answered.length`);
      assert.deepEqual(await driver.execute(`return [location.hash, window.__sent.filter((cmd) => cmd !== 'query')]`),
        [`#/chabura/${LINKS}`, []], route);
      assert.deepEqual(await kept(), [2, 1, 1], route);
    }
  });

  test('no view scrolls sideways at 1,100 or 480 pixels, whatever the site\'s texts hold', async () => {
    const search = `#/search?${new URLSearchParams({ q: 'כותרת' })}`;
    const routes = [
      ['#/', `document.querySelector('#view .section') !== null`],
      [`#/chabura/${MARKED}`, `document.querySelector('#view .prose') !== null`],
      [`#/chabura/${WIDE_TITLE}`, `document.querySelector('#view .prose') !== null`],
      ['#/shas/ketubot', `document.querySelector('#view .daf') !== null`],
      ['#/topics', `document.querySelector('#view .topic-index') !== null`],
      [`#/topics/${encodeURIComponent(marked('נ'))}`, `document.querySelector('#view .list') !== null`],
      [search, `document.querySelector('#view .count') !== null`],
      ['#/storage', `document.querySelector('#view li.item') !== null`],
      [`#/send?re=${MARKED}`, `document.querySelector('#view form.app-send') !== null`],
    ];
    // The page, and the boxes that scroll on their own (but the tables of a body, which do by
    // design), that are wider than they show.
    const wideBoxes = `const boxes = [document.documentElement, ...document.querySelectorAll('#view *, .site-foot *')]
        .filter((e) => e === document.documentElement || (['auto', 'scroll'].includes(getComputedStyle(e).overflowX) && !e.matches('.prose table')));
      return boxes.filter((e) => e.scrollWidth > e.clientWidth + 1)
        .map((e) => (e.id || e.className || e.localName) + ': ' + e.scrollWidth + ' > ' + e.clientWidth);`;
    const wide = [];
    for (const width of [1100, 480]) {
      await resize(width);
      for (const [hash, ready] of routes) {
        await open(hash, ready);
        for (const box of await driver.execute(wideBoxes)) wide.push(`${hash.slice(0, 20)} at ${width}px: ${box}`);
      }
      // The source dialog, its title and its text the site's.
      await open(`#/chabura/${MARKED}`, `document.querySelector('#view .sources') !== null`);
      await driver.click('#view .sources [data-action="source"]');
      await driver.waitFor(`return document.querySelectorAll('#source-dlg .source-text p').length === 2`);
      for (const box of await driver.execute(wideBoxes)) wide.push(`source dialog at ${width}px: ${box}`);
      await driver.click('#source-dlg [data-action="close-dlg"]');
    }
    assert.deepEqual(wide, []);
    // The synchronisation's error in the status line: the site's string cut, and kept to itself.
    const status = await driver.execute(`const detail = document.querySelector('#status bdi');
      return detail && { length: detail.textContent.length, end: detail.textContent.endsWith('…') }`);
    assert.deepEqual(status, { length: 201, end: true });
    await open(`#/chabura/${MARKED}`, `document.querySelector('#view .prose') !== null`);
    await driver.screenshot('article-marks-480.png');
  });

  test('a topic sent with blanks around it is that topic, and one of blanks alone is not shown', async () => {
    await open(`#/chabura/${MARKED}`, `document.querySelector('#view .app-topics') !== null`);
    const chips = await driver.execute(`return [...document.querySelectorAll('#view .app-topics .chip')]
      .map((chip) => [chip.textContent, chip.getAttribute('href')])`);
    const chip = (topic) => [topic, `#/topics/${encodeURIComponent(topic)}`];
    assert.deepEqual(chips, [chip(marked('נ')), chip('חזקה')]);
    await driver.click('#view .app-topics .chip:last-child');
    await driver.waitFor(`return location.hash === ${JSON.stringify(chip('חזקה')[1])}
      && document.querySelector('#view .list a[href="#/chabura/${MARKED}"]') !== null`);
    await open('#/topics', `document.querySelector('#view .topic-index') !== null`);
    const names = await driver.execute(`return [...document.querySelectorAll('#view .topic-index a > span:first-child')]
      .map((name) => name.textContent)`);
    assert.deepEqual(names.filter((name) => name.trim() !== name || name === ''), []);
  });

  test('an article of 10 MB is read while the window answers, and does not widen', async (t) => {
    await resize(1100);
    // The page's longest pause while the body is written, from its first part on.
    await driver.execute(`window.__pauses = { last: performance.now(), longest: 0, on: false, beats: 0, from: 0 };
      const beat = () => {
        const now = performance.now();
        if (window.__pauses.on) {
          window.__pauses.longest = Math.max(window.__pauses.longest, now - window.__pauses.last);
          window.__pauses.beats += 1;
        }
        window.__pauses.last = now;
        setTimeout(beat, 0);
      };
      beat();
      return null`);
    // Its first part is on screen while the rest of the body is still to be written; from then
    // on, while it is written, the page answers.
    await open(`#/chabura/${BIG}`, `document.querySelector('#view .prose') !== null`, 5 * PATIENCE_MS);
    const inParts = await driver.execute(`return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
      window.__pauses.on = true;
      window.__pauses.last = performance.now();
      window.__pauses.from = window.__pauses.last;
      resolve(document.querySelector('#view .prose[aria-busy="true"]') !== null);
    })))`);
    assert.equal(inParts, true);
    // Seconds when idle; minutes on a loaded machine.
    await driver.waitFor(`return document.querySelector('#view .prose:not([aria-busy])') !== null`, 10 * PATIENCE_MS);
    const { longest, beats, fill } = await driver.execute(`window.__pauses.on = false;
      return { ...window.__pauses, fill: performance.now() - window.__pauses.from }`);
    // The page's own work ran while the body was read, and nothing kept it still for long: a body
    // written whole (or in a few large parts) would be one pause as long as most of the reading.
    // Only the blocks near the screen are written, so the reading may end within a few beats. How
    // short the pauses are is the window benchmark's to measure: on a loaded machine every pause
    // grows.
    const seen = `the longest pause ${Math.round(longest)} ms of ${Math.round(fill)} ms, ${beats} beats`;
    t.diagnostic(seen);
    assert.ok(beats >= 1, seen);
    assert.ok(longest <= Math.max(1000, fill / 4), seen);
    const widths = `return [document.documentElement.scrollWidth, document.documentElement.clientWidth]`;
    const [scroll, client] = await driver.execute(widths);
    assert.ok(scroll <= client, `${scroll} > ${client} at 1,100 px`);
    await resize(480);
    const [narrowScroll, narrowClient] = await driver.execute(widths);
    assert.ok(narrowScroll <= narrowClient, `${narrowScroll} > ${narrowClient} at 480 px`);
  });
});
