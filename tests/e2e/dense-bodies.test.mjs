// Bodies that cost the window the most for their size, in the real window: table cells that span
// tens of thousands of rows and a thousand columns, and an essay of 20,000 headings each with a
// footnote, which is written as a window onto it. Each opens while the page goes on answering: a
// heartbeat in the page (a chain of zero-delay timers) finds its longest pause from the change of
// address until the body is read and End has shown its last line. A loaded machine stretches every
// pause, so a pause is compared with a short article's, opened the same way in the same run.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { JSDOM } from 'jsdom';

import { readBody } from '../../web/body-source.js';
import { readBodiesWith } from '../../web/sanitize.js';
import { bodyRow, catalogRow } from '../support/records.mjs';
import { KEY, openWindow } from './harness.mjs';
import { NO_SIGNING_KEY, importPack, samplePack } from './packs.mjs';
import { FakeSite, json, routeSync } from './site.mjs';

const SPANS = 371;
const HEADINGS = 372;
const PLAIN = 373;
const HEADING_COUNT = 20_000;

// `count` headings, every fourth of the third level, each followed by a paragraph with a footnote.
function headingsBody(count) {
  const parts = [];
  for (let i = 1; i <= count; i++) {
    const tag = i % 4 === 0 ? 'h3' : 'h2';
    parts.push(
      `<${tag}>כותרת ${i}</${tag}><p>מיגו במקום חזקה<span class="fn"><input type="checkbox" id="fn-${i}">` +
        `<label for="fn-${i}">${i}</label><span class="fn-body">עיין בתוספות ${i}.</span></span> סוף ${i}.</p>`,
    );
  }
  return parts.join('');
}

// Long bodies of broken markup, which the window's parser is given a piece at a time (32 KB) and
// must read as it reads them whole (as jsdom's parser reads them too: not bare text among a table's
// rows, which the two parsers put on either side of the table): elements that a table may not hold
// among its rows, formatting left open
// across paragraphs, elements never closed, a table never closed, markup after the body's end, line
// breaks of two characters and pairs of UTF-16 units at every offset. Each is given an article id.
const filler = (n) => Array.from({ length: n }, (_, i) => `<p>${'מילה '.repeat(12)}${i}</p>`).join('');
const BROKEN = [
  ['stray markup among a table\'s rows', `<p>פתיחה</p><table>${Array.from({ length: 3000 }, (_, i) =>
    `<tr><td>${i}</td><td>מיגו</td></tr>${i % 40 === 0 ? `<b>תועה ${i}</b>${i % 80 === 0 ? '<div>בלוק' : ''}` : ''}`).join('')}</table><p>אחרי</p>`],
  ['formatting left open across paragraphs', Array.from({ length: 900 }, (_, i) => `<p><b>א${i} ${'מילה '.repeat(20)}<i>ב</p><p>ג</b>ד</i></p>`).join('')],
  ['elements never closed', `<div>${Array.from({ length: 1000 }, (_, i) => `<p>פסקה ${i} ${'מילה '.repeat(20)}<ul><li>א<li>ב</ul><dl><dt>ג<dd>ד</dl>`).join('')}`],
  ['a table never closed', `<h2>טבלה</h2><table><tr><td>${Array.from({ length: 6000 }, (_, i) => `${i}<td>מיגו<tr><td>`).join('')}`],
  ['markup after the end', `${filler(1200)}</body></html><p>אחרי הסוף</p><h2>כותרת אחרי</h2>${filler(400)}`],
  ['line breaks and pairs at every offset', `<pre>${'שורה\r\n😀'.repeat(6000)}</pre><p>${'😀א'.repeat(20_000)}</p>`],
].map(([name, body], i) => ({ name, id: 380 + i, body }));

const SPANS_BODY =
  `<p>טבלה</p><table>${'<tr><td colspan="1000" rowspan="65534">תא</td></tr>'.repeat(8)}</table><p>אחרי</p>`;

async function densePack() {
  const pack = await samplePack();
  const at = '2030-01-01T00:00:00Z';
  const add = (id, title, body) => {
    pack.catalog.push(catalogRow({ id, title, published_at: at, updated_at: at, size: body.length }));
    pack.bodies.push(bodyRow({ id, updated_at: at, body_html: body, body_text: 'מיגו' }));
  };
  add(SPANS, 'תאים רחבים', SPANS_BODY);
  add(HEADINGS, 'עשרים אלף כותרות', headingsBody(HEADING_COUNT));
  add(PLAIN, 'קצרה', '<p>מיגו במקום חזקה</p>');
  for (const { id, name, body } of BROKEN) add(id, name, body);
  pack.ids = pack.catalog.map((row) => row.id);
  return pack;
}

// Opens `hash` with a heartbeat running; resolves once `whole` (a script's expression) holds and
// the window has drawn two frames after that (WebKit lays out what was written before it draws),
// with the longest pause between beats, the beats and the milliseconds from the change of address.
const OPEN = (whole) => `const [hash, deadlineMs] = arguments;
const isWhole = () => ${whole};
return new Promise((resolve, reject) => {
  const started = performance.now();
  let previous = started;
  let longest = 0;
  let beats = 0;
  let state = 'opening';
  const beat = () => {
    if (state === 'done') return;
    const now = performance.now();
    longest = Math.max(longest, now - previous);
    previous = now;
    beats += 1;
    if (state === 'opening' && isWhole()) {
      state = 'drawing';
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const end = performance.now();
        longest = Math.max(longest, end - previous);
        state = 'done';
        resolve({ longest, beats, took: end - started });
      }));
    } else if (now - started > deadlineMs) {
      state = 'done';
      reject(new Error('not whole after ' + deadlineMs + ' ms: ' + hash));
      return;
    }
    setTimeout(beat, 0);
  };
  location.hash = hash;
  setTimeout(beat, 0);
});`;

const WHOLE = (extra = 'true') =>
  `location.hash.startsWith('#/chabura/') && document.querySelector('#view .prose:not([aria-busy])') !== null && ${extra}`;

// A heartbeat kept in the page (window.__beats): started with the change of address to `hash`,
// stopped by STOP_BEATS two frames after what is measured is on screen.
const START_BEATS = `const [hash] = arguments;
const beats = { started: performance.now(), previous: performance.now(), longest: 0, count: 0, on: true };
window.__beats = beats;
const beat = () => {
  if (!beats.on) return;
  const now = performance.now();
  beats.longest = Math.max(beats.longest, now - beats.previous);
  beats.previous = now;
  beats.count += 1;
  setTimeout(beat, 0);
};
location.hash = hash;
setTimeout(beat, 0);
return null;`;
const STOP_BEATS = `return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
  const beats = window.__beats;
  const now = performance.now();
  beats.longest = Math.max(beats.longest, now - beats.previous);
  beats.on = false;
  resolve({ longest: beats.longest, beats: beats.count, took: now - beats.started });
})));`;

// Whether the body's last paragraph (its text `last`) is on screen, the page at its end, nothing
// of the body standing in on screen, and the body read.
const LAST_SHOWN = (last) => `const p = [...document.querySelectorAll('#view .prose p')].at(-1);
if (!p || !p.textContent.endsWith(${JSON.stringify(last)}) || document.querySelector('#view .prose[aria-busy]')) return false;
const box = p.getBoundingClientRect();
const root = document.documentElement;
return box.top >= 0 && box.bottom <= innerHeight && Math.abs(scrollY + innerHeight - root.scrollHeight) <= 1;`;

// The points down the middle of the screen where the body stands in rather than shows a block.
const HOLES = `const holes = [];
for (const y of [2, innerHeight / 2, innerHeight - 2]) {
  const at = document.elementFromPoint(innerWidth / 2, y);
  if (at && at.closest('.stand-in')) holes.push(Math.round(y));
}
return holes;`;

// Scrolls the page from the body's top to its end two screens at a time, and gives every block written
// on the way (the writer marks each with its index, and the containers it stands in with theirs):
// { index: [markup, [[container, its markup without content], ...]] }.
const READ_THROUGH = `const prose = document.querySelector('#view .prose');
const seen = {};
const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const markup = (element) => {
  const copy = element.cloneNode(true);
  copy.removeAttribute('data-block');
  return copy.localName === 'div' && copy.className === 'run' ? copy.innerHTML : copy.outerHTML;
};
const chain = (element) => {
  const found = [];
  for (let up = element.parentElement; up !== prose; up = up.parentElement) {
    const shell = up.cloneNode(false);
    for (const name of ['data-container', 'start']) shell.removeAttribute(name);
    found.unshift([up.getAttribute('data-container'), shell.outerHTML]);
  }
  return found;
};
scrollTo(0, prose.getBoundingClientRect().top + scrollY);
for (let last = -1; last !== scrollY; ) {
  last = scrollY;
  await frame();
  for (const element of prose.querySelectorAll('[data-block]')) {
    const i = element.getAttribute('data-block');
    if (!(i in seen)) seen[i] = [markup(element), chain(element)];
  }
  // The window reaches a screen beyond the screen: two screens on, nothing between is missed.
  scrollBy(0, 2 * innerHeight - 80);
}
return seen;`;

// The blocks read through, put together in order in `doc`, each in its containers.
function assembled(seen, doc) {
  const root = doc.createElement('div');
  const open = [];
  const parse = (markup) => {
    const template = doc.createElement('template');
    template.innerHTML = markup;
    return template.content;
  };
  for (const i of Object.keys(seen).map(Number).sort((x, y) => x - y)) {
    const [markup, chain] = seen[i];
    let k = 0;
    while (k < open.length && k < chain.length && open[k][0] === chain[k][0]) k++;
    open.length = k;
    for (; k < chain.length; k++) {
      const shell = parse(chain[k][1]).firstElementChild;
      (open.at(-1)?.[1] ?? root).append(shell);
      open.push([chain[k][0], shell]);
    }
    (open.at(-1)?.[1] ?? root).append(parse(markup));
  }
  return root.innerHTML;
}

describe('bodies dense with costly markup open while the page answers', { skip: NO_SIGNING_KEY }, () => {
  let site;
  let pack;
  let window;
  let driver;

  before(async () => {
    site = await FakeSite.start();
    pack = await densePack();
    await routeSync(site, pack);
    window = await openWindow({ env: { VELMORIN_SITE: site.origin }, prepare: (dir) => importPack(dir, pack) });
    driver = window.driver;
    // Opening 20,000 headings on a loaded machine may take minutes, beyond the session's default.
    await driver.request('POST', `/session/${driver.session}/timeouts`, { script: 660_000 });
  });
  after(async () => {
    await window?.close();
    await site?.stop();
  });

  async function leave() {
    await driver.execute(`location.hash = '#/'; return null`);
    await driver.waitFor(`return document.querySelector('#view .prose') === null`);
  }

  async function open(id, whole, deadlineMs = 600_000) {
    await leave();
    return driver.execute(OPEN(whole), [`#/chabura/${id}`, deadlineMs], deadlineMs + 30_000);
  }

  // Opens article `id` with the heartbeat running, presses End as soon as anything of it is on
  // screen, and waits for the body's last paragraph (ending in `last`) on screen: the longest
  // pause from the change of address until then.
  async function openToEnd(id, last) {
    await leave();
    await driver.execute(START_BEATS, [`#/chabura/${id}`]);
    await driver.waitFor(`return document.querySelector('#view .toc li, #view .prose p') !== null`, 600_000);
    await driver.press([KEY.END]);
    await driver.waitFor(LAST_SHOWN(last), 600_000);
    return driver.execute(STOP_BEATS);
  }

  test('cells of huge spans open about as soon as a short article, their spans dropped', async (t) => {
    // The same opening of a short article is the measure of this machine, at this moment.
    const plain = await open(PLAIN, WHOLE());
    const spans = await open(SPANS, WHOLE());
    const seen = `spans: longest pause ${Math.round(spans.longest)} ms, open in ${Math.round(spans.took)} ms; ` +
      `short article: ${Math.round(plain.longest)} ms, ${Math.round(plain.took)} ms`;
    t.diagnostic(seen);
    assert.ok(spans.longest <= Math.max(1000, 5 * plain.longest), seen);
    assert.ok(spans.took <= Math.max(3000, 10 * plain.took), seen);
    const cells = await driver.execute(`return [...document.querySelectorAll('#view .prose td')]
      .map((td) => [td.colSpan, td.rowSpan, td.textContent])`);
    assert.deepEqual(cells, Array(8).fill([1, 1, 'תא']));
  });

  test('20,000 headings with footnotes: the page answers, End shows the last line, every entry leads to its heading', async (t) => {
    // A short article opened the same way is the measure of this machine, at this moment.
    const plain = await openToEnd(PLAIN, 'מיגו במקום חזקה');
    const dense = await openToEnd(HEADINGS, `סוף ${HEADING_COUNT}.`);
    const seen = `longest pause ${Math.round(dense.longest)} ms of ${Math.round(dense.took)} ms, ${dense.beats} beats; ` +
      `short article: ${Math.round(plain.longest)} ms of ${Math.round(plain.took)} ms`;
    t.diagnostic(seen);
    assert.ok(dense.beats >= 20, seen);
    // Its goal, 250 ms, is the body benchmark's to measure. On a machine with more busy threads
    // than cores a large body's pause grows with the load while a short article's stays a few
    // milliseconds (279 ms against 10 was seen), so the bound here is what tells a window from a
    // body written whole: that paused 725 ms on an idle machine and 1.6 s under load.
    assert.ok(dense.longest <= Math.max(600, 5 * plain.longest), seen);
    assert.deepEqual(await driver.execute(HOLES), []);

    // The last footnote opens by its mark.
    const note = `return getComputedStyle([...document.querySelectorAll('#view .prose .fn-body')].at(-1)).display`;
    await driver.execute(`[...document.querySelectorAll('#view .prose .fn label')].at(-1).click(); return null`);
    assert.equal(await driver.execute(note), 'block');

    // The table of contents, a window onto its entries, from its first to its last; an entry far
    // down it leads to its heading, written then at the top of the screen.
    const entries = `return [...document.querySelectorAll('#view .toc a')].map((a) => [a.getAttribute('href'), a.textContent])`;
    await driver.execute(`scrollTo(0, 0); return null`);
    await driver.waitFor(`return document.querySelector('#view .toc a')?.getAttribute('href') === '#s-1'`);
    assert.deepEqual((await driver.execute(entries))[0], ['#s-1', 'כותרת 1']);
    await driver.execute(`const prose = document.querySelector('#view .prose');
      scrollTo(0, prose.getBoundingClientRect().top + scrollY - innerHeight); return null`);
    await driver.waitFor(`const links = document.querySelectorAll('#view .toc a');
      return links.length > 0 && links[links.length - 1].getAttribute('href') === '#s-${HEADING_COUNT}'`);
    assert.deepEqual((await driver.execute(entries)).at(-1), [`#s-${HEADING_COUNT}`, `כותרת ${HEADING_COUNT}`]);
    await driver.execute(`const toc = document.querySelector('#view .toc');
      scrollTo(0, toc.getBoundingClientRect().top + scrollY + toc.getBoundingClientRect().height * 0.75); return null`);
    const far = await driver.waitFor(`const link = document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('.toc li')?.querySelector('a');
      return link ? [link.getAttribute('href'), link.textContent] : null`);
    const number = Number(far[0].slice(3));
    assert.ok(Math.abs(number - (3 * HEADING_COUNT) / 4) < HEADING_COUNT / 20, far.join(' '));
    assert.equal(far[1], `כותרת ${number}`);
    await driver.click(`#view .toc a[href="${far[0]}"]`);
    await driver.waitFor(`const heading = document.getElementById('s-${number}');
      const top = heading && heading.getBoundingClientRect().top;
      return heading !== null && heading.textContent === 'כותרת ${number}' && top >= 0 && top < 40`);
    assert.deepEqual(await driver.execute(HOLES), []);
  });

  test('broken markup given to the parser a piece at a time reads as it reads whole', async () => {
    const jsdom = new JSDOM('');
    readBodiesWith(jsdom.window);
    const doc = jsdom.window.document;
    for (const { id, name, body } of BROKEN) {
      assert.ok(body.length > 3 * 32 * 1024, name);
      await open(id, WHOLE(), 600_000);
      const seen = await driver.execute(READ_THROUGH, [], 600_000);
      const wholeBody = readBody(body, doc).body;
      for (const list of wholeBody.querySelectorAll('ol[start]')) list.removeAttribute('start');
      const whole = wholeBody.innerHTML;
      const read = assembled(seen, doc);
      let at = 0;
      while (at < read.length && read[at] === whole[at]) at++;
      const around = (text) => text.slice(Math.max(0, at - 150), at + 150);
      assert.ok(read === whole, `${name}: from ${at}: ${around(read)}\n  whole: ${around(whole)}`);
    }
  });

  test('a body written anew where the reader is shows its blocks there at once', async () => {
    await open(HEADINGS, WHOLE(), 600_000);
    // Deep in the body, where the reader has read: the block at the top of the screen.
    await driver.execute(`const prose = document.querySelector('#view .prose');
      scrollTo(0, prose.getBoundingClientRect().top + scrollY + prose.getBoundingClientRect().height * 0.6); return null`);
    const TOP = `const at = document.elementFromPoint(innerWidth / 2, 40)?.closest('[data-block]');
      return at ? [at.textContent, Math.round(at.getBoundingClientRect().top)] : null`;
    const before = await driver.waitFor(`const holes = (() => { ${HOLES} })(); const top = (() => { ${TOP} })();
      return holes.length === 0 && top !== null && { top, y: scrollY }`);
    // The view is written anew where it stands (a synchronisation changed the archive): the first
    // blocks written cover the screen before the page is scrolled or redrawn.
    await driver.execute(`const view = document.getElementById('view');
      const observer = new MutationObserver(() => {
        observer.disconnect();
        window.__rewritten = { holes: (() => { ${HOLES} })(), top: (() => { ${TOP} })(), y: scrollY };
      });
      window.__rewritten = null;
      observer.observe(view, { childList: true });
      return null`);
    const row = pack.catalog.find((article) => article.id === PLAIN);
    const changed = { ...row, updated_at: '2031-01-01T00:00:00Z' };
    await site.route('GET', '/api/sync/catalog',
      [json({ version: 2, cursor: '2031-01-01T00:00:00Z', rows: [changed], ids: pack.ids }),
        json({ version: 2, cursor: '2031-01-01T00:00:00Z', rows: [], ids: pack.ids })],
      { anyQuery: true });
    await driver.execute(`window.dispatchEvent(new Event('online')); return null`);
    const rewritten = await driver.waitFor(`return window.__rewritten`, 600_000);
    assert.deepEqual(rewritten, { holes: [], ...before });
  });
});
