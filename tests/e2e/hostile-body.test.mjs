// An article whose stored body tries every way that markup has to act on the window (a refresh, a
// move to another page, a base address, a style sheet, a box over the window, connection hints,
// scripts, frames, SVG and MathML, a form, a dialog) and whose texts hold words far longer than a
// line, in the real window: once the window has decided what the body could ask, it still shows
// the article, nothing reached the loopback listener that the body names, the page's own links
// work, the footnote opens and no page scrolls sideways. Screenshots go to build/e2e/.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { bodyRow, catalogRow } from '../support/records.mjs';
import { openWindow } from './harness.mjs';
import { importPack, samplePack } from './packs.mjs';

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
  const at = '2030-01-01T00:00:00Z';
  pack.catalog.push(catalogRow({
    id: HOSTILE, title, author: `הרב ${LONG_WORD}`, institution: LONG_WORD,
    main_source: `כתובות ${LONG_WORD}`, main_ref: 'Ketubot 12b', masechta: 'ketubot', daf_sort: 25,
    topics: [LONG_TOPIC, 'חזקה'], summary: `סיכום ${LONG_ADDRESS}`, published_at: at, updated_at: at,
    size: 1000,
  }));
  pack.bodies.push(bodyRow({
    id: HOSTILE,
    updated_at: at,
    body_html: hostileBody(origin),
    body_text: `פתיחה ${LONG_WORD} הסברא מיגו הוא כח להלכה`,
    refs: [{ ref: 'Ketubot 12b', source_text: `כתובות ${LONG_WORD}`, is_main: 1 }],
  }));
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
    await driver.waitFor(`return location.hash === ${JSON.stringify(hash)} && (${ready})`);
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
      // The words of 200 letters are given places to break (wbr).
      prose: ['a', 'div', 'h2', 'img', 'input', 'label', 'p', 'span', 'table', 'tbody', 'td', 'tr', 'wbr'],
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
