// An article whose stored body tries every way that markup has to act on the window (a refresh, a
// move to another page, a base address, a style sheet, a box over the window, connection hints,
// scripts, frames, SVG and MathML, a form, a dialog) and whose texts hold words far longer than a
// line, in the real window: once the window has decided what the body could ask, it still shows the article, nothing reached
// the loopback listener that the body names, the page's own links work, the footnote opens and no
// page scrolls sideways. Then the site's texts at their worst: a body's links to the page's own
// routes under a double-click, letters with thousands of marks in every text the page shows, an
// error that echoes them, and a body of 10 MB. Screenshots go to build/e2e/.
import Database from 'better-sqlite3';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { normalize } from '../../web/hebrew.js';
import { RECORD_COMMANDS, openWindow } from './harness.mjs';
import { NO_SIGNING_KEY, importPack, samplePack } from './packs.mjs';
import { FakeSite, json } from './site.mjs';

const HOSTILE = 360;
const ARTICLE_URL = `velmorin://localhost/index.html#/chabura/${HOSTILE}`;
const LONG_WORD = 'ספיקא'.repeat(40);
const LONG_ADDRESS = `https://example.org/${'a'.repeat(600)}`;
const LONG_TOPIC = `נושא${'ארוך'.repeat(60)}`;

// A TCP listener on the loopback that counts the connections it is offered.
async function listener() {
  const sockets = [];
  const server = net.createServer((socket) => {
    sockets.push(socket);
    socket.destroy();
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    connections: () => sockets.length,
    close: async () => {
      server.close();
      await once(server, 'close');
    },
  };
}

// The body: every hostile piece at once, around an essay with two headings and a footnote.
function hostileBody(origin) {
  return (
    '<meta http-equiv="refresh" content="1">' +
    '<meta http-equiv="refresh" content="0;url=velmorin://localhost/index.html#/import">' +
    `<base href="${origin}/base/">` +
    `<link rel="preconnect" href="${origin}/"><link rel="dns-prefetch" href="${origin}/">` +
    `<link rel="stylesheet" href="${origin}/sheet.css">` +
    '<style>.site-head{display:none} #view{visibility:hidden}</style>' +
    '<div style="position:fixed;inset:0;z-index:99;background:#c00">כיסוי</div>' +
    `<p onmouseover="window.__ran = true">פתיחה ${LONG_WORD}</p>` +
    '<script>window.__ran = true</script>' +
    `<img src="${origin}/picture.png" onerror="window.__ran = true">` +
    '<a href="javascript:window.__ran = true">קישור</a>' +
    '<iframe srcdoc="<script>parent.__ran = true</script>"></iframe>' +
    `<iframe src="${origin}/frame"></iframe><object data="${origin}/object"></object>` +
    `<svg><style>.page{display:none}</style><a href="${origin}/svg"><text y="20">ס</text></a></svg>` +
    `<math><mi style="position:fixed;inset:0" href="${origin}/math">מ</mi></math>` +
    '<noscript><meta http-equiv="refresh" content="0"></noscript>' +
    '<template><template><meta http-equiv="refresh" content="0"></template></template>' +
    `<form action="${origin}/form"><input name="x"><button>שלח</button></form>` +
    '<dialog open>מזויף</dialog>' +
    '<h2>הסברא</h2>' +
    '<p>מיגו<span class="fn"><input type="checkbox" id="fn-h-1"><label for="fn-h-1">1</label>' +
    '<span class="fn-body">עיין בתוספות.</span></span> הוא כח.</p>' +
    `<h2>להלכה</h2><p>${LONG_ADDRESS}</p><table><tr><td>${LONG_WORD}</td><td>ב</td></tr></table>`
  );
}

// The sample content and the hostile article, newest of all, on Ketubot, with long texts.
async function hostilePack(origin) {
  const pack = await samplePack();
  const title = `גוף שמנסה לפעול ${LONG_WORD}`;
  pack.catalog.push({
    id: HOSTILE, title, type: 'chabura', author: `הרב ${LONG_WORD}`, institution: LONG_WORD,
    main_source: `כתובות ${LONG_WORD}`, main_ref: 'Ketubot 12b', masechta: 'ketubot', daf_sort: 25,
    topics: [LONG_TOPIC, 'חזקה'], summary: `סיכום ${LONG_ADDRESS}`, version: 1, responds_to: null,
    date_hebrew: null, published_at: '2030-01-01T00:00:00Z', updated_at: '2030-01-01T00:00:00Z',
    views: 0, size: 1000, index: { title: normalize(title), body: '' },
  });
  pack.bodies.push({
    id: HOSTILE,
    updated_at: '2030-01-01T00:00:00Z',
    body_html: hostileBody(origin),
    body_text: `פתיחה ${LONG_WORD} הסברא מיגו הוא כח להלכה`,
    refs: [{ ref: 'Ketubot 12b', source_text: `כתובות ${LONG_WORD}`, is_main: 1 }],
    index_body: normalize(`פתיחה ${LONG_WORD} הסברא מיגו הוא כח להלכה`),
  });
  pack.meta.topics.push(LONG_TOPIC);
  pack.ids = pack.catalog.map((row) => row.id);
  return pack;
}

describe('a stored body that tries to act on the window', () => {
  let site;
  let window;
  let driver;

  const state = () =>
    driver.execute(`return { href: location.href, marker: window.__marker ?? null, ran: window.__ran === true }`);
  async function open(hash, ready) {
    await driver.execute(`location.hash = ${JSON.stringify(hash)}; return null`);
    await driver.waitFor(`return location.hash === ${JSON.stringify(hash)} && (${ready})`, 30_000);
  }

  before(async () => {
    site = await listener();
    const pack = await hostilePack(site.origin);
    window = await openWindow({ prepare: (dir) => importPack(dir, pack) });
    driver = window.driver;
  });
  after(async () => {
    await window?.close();
    await site?.close();
  });

  test('the window stays on the article, reads it, and reaches no host that the body names', async () => {
    await driver.execute(`window.__marker = 'before'; return null`);
    await open(`#/chabura/${HOSTILE}`, `document.querySelector('#view .prose h2') !== null`);
    // The body's slowest refresh would be due a second after it was written.
    await driver.settleNavigations(1000);
    assert.deepEqual(await state(), { href: ARTICLE_URL, marker: 'before', ran: false });

    const page = await driver.execute(`const centre = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
      const fixed = (e) => e !== null && (getComputedStyle(e).position === 'fixed' || fixed(e.parentElement));
      return {
        base: document.baseURI,
        head: getComputedStyle(document.querySelector('.site-head')).display,
        view: getComputedStyle(document.getElementById('view')).visibility,
        centre: document.querySelector('.page').contains(centre) && !fixed(centre),
        toc: [...document.querySelectorAll('#view .toc a')].map((a) => a.getAttribute('href')),
        prose: [...new Set([...document.querySelectorAll('#view .prose *')].map((e) => e.localName))].sort(),
        styled: document.querySelectorAll('#view .prose [style], #view .prose [onmouseover]').length,
        dialogs: [...document.querySelectorAll('dialog')].map((d) => d.id),
      }`);
    assert.deepEqual(page, {
      base: 'velmorin://localhost/index.html#/chabura/360',
      head: 'grid',
      view: 'visible',
      centre: true,
      toc: ['#s-1', '#s-2'],
      prose: ['a', 'div', 'h2', 'img', 'input', 'label', 'p', 'span', 'table', 'tbody', 'td', 'tr'],
      styled: 0,
      dialogs: ['share-dlg', 'source-dlg'],
    });
    await driver.execute(`document.querySelector('#view .summary').scrollIntoView(); return null`);
    await driver.screenshot('article-hostile.png');

    // The footnote opens and closes by its mark.
    const note = `return getComputedStyle(document.querySelector('#view .prose .fn-body')).display`;
    await driver.click('#view .prose .fn label');
    assert.equal(await driver.execute(note), 'block');
    await driver.click('#view .prose .fn label');
    assert.equal(await driver.execute(note), 'none');

    // The table of contents moves within the article, its route left in the address; the header's
    // links stay inside the application.
    await driver.click('#view .toc a[href="#s-2"]');
    await driver.waitFor(`const top = document.getElementById('s-2').getBoundingClientRect().top;
      return location.hash === '#/chabura/${HOSTILE}' && top >= 0 && top < 40`);
    await driver.click('.site-head a[data-nav="topics"]');
    await driver.waitFor(`return location.hash === '#/topics' && document.querySelector('#view .topic-index')`);
    assert.deepEqual(await state(), { href: 'velmorin://localhost/index.html#/topics', marker: 'before', ran: false });
    assert.equal(site.connections(), 0);
  });

  test('markup added to the page cannot cover it, connect, re-target links, post, reload or move the window', async () => {
    await open(`#/chabura/${HOSTILE}`, `document.querySelector('#view .prose h2') !== null`);
    await driver.execute(`window.__marker = 'before'; return null`);

    // A box fixed over the whole window, inside the body, covers the body's own box at most.
    const covered = await driver.execute(`scrollTo(0, 0);
      document.querySelector('#view .prose').insertAdjacentHTML('afterbegin',
        '<div id="cover" style="position:fixed;inset:0;z-index:99;background:#c00"></div>');
      const search = document.querySelector('.site-head .search button').getBoundingClientRect();
      const hit = document.elementFromPoint(search.x + search.width / 2, search.y + search.height / 2);
      document.getElementById('cover').remove();
      return hit.closest('#cover') !== null;`);
    assert.equal(covered, false);

    const violations = await driver.execute(`const [origin] = arguments;
      const seen = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
      const add = (html) => document.head.insertAdjacentHTML('beforeend', html);
      add('<link rel="preconnect" href="' + origin + '/hint"><link rel="dns-prefetch" href="' + origin + '/">');
      add('<base href="' + origin + '/base/">');
      const form = document.createElement('form');
      form.action = 'velmorin://localhost/index.html?posted';
      document.body.append(form);
      form.requestSubmit();
      // A frame of the page's own origin would have the bridge: none loads.
      const frame = document.createElement('iframe');
      frame.src = 'velmorin://localhost/index.html#/import';
      document.body.append(frame);
      // The three refusals are reported as they happen; no more may come with them.
      return new Promise((resolve, reject) => {
        const end = Date.now() + 20000;
        const check = () => {
          if (seen.length >= 3) resolve({ seen, base: document.baseURI });
          else if (Date.now() > end) reject(new Error('policy violations seen: ' + seen));
          else setTimeout(check, 20);
        };
        check();
      });`,
    [site.origin]);
    assert.deepEqual(violations, { seen: ['base-uri', 'form-action', 'frame-src'], base: ARTICLE_URL });

    // A refresh to another address of the page, then a load of the page again: both refused.
    await driver.execute(`const meta = document.createElement('meta');
      meta.httpEquiv = 'refresh';
      meta.content = '0;url=velmorin://localhost/index.html?moved#/import';
      document.head.append(meta);
      return null`);
    await driver.settleNavigations();
    await driver.execute(`location.href = 'velmorin://localhost/index.html'; return null`);
    await driver.settleNavigations();
    assert.deepEqual(await state(), { href: ARTICLE_URL, marker: 'before', ran: false });
    assert.equal(site.connections(), 0);
  });

  test('no page scrolls sideways at 1,100 or 480 pixels, whatever the length of a word', async () => {
    const search = `#/search?${new URLSearchParams({ q: LONG_WORD })}`;
    const routes = [
      ['#/', `document.querySelector('#view .section') !== null`],
      [`#/chabura/${HOSTILE}`, `document.querySelector('#view .prose') !== null`],
      ['#/shas/ketubot', `document.querySelector('#view .daf') !== null`],
      ['#/topics', `document.querySelector('#view .topic-index') !== null`],
      [`#/topics/${encodeURIComponent(LONG_TOPIC)}`, `document.querySelector('#view .list') !== null`],
      [search, `document.querySelector('#view .count') !== null`],
    ];
    const widths = `return [document.documentElement.scrollWidth, document.documentElement.clientWidth]`;
    const wide = [];
    for (const width of [1100, 480]) {
      await driver.request('POST', `/session/${driver.session}/window/rect`, { width, height: 820 });
      await driver.waitFor(`return innerWidth === ${width}`);
      for (const [hash, ready] of routes) {
        await open(hash, ready);
        const [scroll, client] = await driver.execute(widths);
        if (scroll > client) wide.push(`${hash.slice(0, 40)} at ${width}px: ${scroll} > ${client}`);
      }
    }
    assert.deepEqual(wide, []);
    await open(`#/chabura/${HOSTILE}`, `document.querySelector('#view .prose') !== null`);
    await driver.execute(`document.querySelector('#view .summary').scrollIntoView(); return null`);
    await driver.screenshot('article-hostile-480.png');
  });
});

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

// A body of about `size` characters: paragraphs, a footnote in every tenth, headings.
function longBody(size) {
  const words = 'מיגו במקום חזקה ויש להקשות על דבריהם ומתרץ בדרך אחרת וכך נראה להלכה '.repeat(6);
  const parts = [];
  let length = 0;
  for (let i = 1; length < size; i++) {
    let part = i % 100 === 1 ? `<h2>פרק ${i}</h2>` : i % 50 === 1 ? `<h3>סעיף ${i}</h3>` : '';
    const note =
      i % 10 === 0
        ? `<span class="fn"><input type="checkbox" id="fn-${i}"><label for="fn-${i}">${i}</label>` +
          `<span class="fn-body">עיין בתוספות ${i}.</span></span>`
        : '';
    part += `<p>${words}${note} סוף.</p>`;
    parts.push(part);
    length += part.length;
  }
  return parts.join('');
}

// The sample content and four articles, newest of all: one whose every text is a letter with 3,000
// marks; one with such a title and a body of 10 MB; one whose title is a word of 600 letters; one
// whose body links to two routes of the page with links many lines long.
async function siteTextPack() {
  const pack = await samplePack();
  const add = (id, day, fields, body, refs = []) => {
    const title = fields.title;
    pack.catalog.push({
      id, type: 'chabura', author: null, institution: null, main_source: null, main_ref: null,
      masechta: 'ketubot', daf_sort: 25, topics: [], summary: null, version: 1, responds_to: null,
      date_hebrew: null, published_at: `2030-01-0${day}T00:00:00Z`, updated_at: '2030-01-01T00:00:00Z',
      views: 0, size: body.length, index: { title: normalize(title), body: '' }, ...fields,
    });
    pack.bodies.push({ id, updated_at: '2030-01-01T00:00:00Z', body_html: body, body_text: 'מיגו', refs, index_body: 'מיגו' });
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

  async function open(hash, ready, timeoutMs = 30_000) {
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
    await driver.waitFor(`return document.getElementById('status').textContent.includes('לא מחובר (')`, 30_000);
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
      await open(`#/chabura/${LINKS}`, `document.querySelector('#view .prose p') !== null`);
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

  test('an article of 10 MB is written in parts: the window answers while it fills, and does not widen', async (t) => {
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
    await open(`#/chabura/${BIG}`, `document.querySelector('#view h1') !== null`, 120_000);
    const inParts = await driver.execute(`return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
      window.__pauses.on = true;
      window.__pauses.last = performance.now();
      window.__pauses.from = window.__pauses.last;
      resolve(document.querySelector('#view .responses') === null);
    })))`);
    assert.equal(inParts, true);
    await driver.waitFor(`return document.querySelector('#view .responses') !== null`, 180_000);
    const { longest, beats, fill } = await driver.execute(`window.__pauses.on = false;
      return { ...window.__pauses, fill: performance.now() - window.__pauses.from }`);
    // The page's own work ran between the parts, many times, and no part kept it still for long: a
    // body written whole (or in a few large parts) would be one pause as long as most of the
    // writing. How short the pauses are is the window benchmark's to measure (its goal is 200 ms):
    // on a loaded machine every pause grows with the writing.
    const seen = `the longest pause ${Math.round(longest)} ms of ${Math.round(fill)} ms, ${beats} beats`;
    t.diagnostic(seen);
    assert.ok(beats >= 50, seen);
    assert.ok(longest <= Math.max(1000, fill / 4), seen);
    const widths = `return [document.documentElement.scrollWidth, document.documentElement.clientWidth]`;
    const [scroll, client] = await driver.execute(widths);
    assert.ok(scroll <= client, `${scroll} > ${client} at 1,100 px`);
    await resize(480);
    const [narrowScroll, narrowClient] = await driver.execute(widths);
    assert.ok(narrowScroll <= narrowClient, `${narrowScroll} > ${narrowClient} at 480 px`);
  });
});
