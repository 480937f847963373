// Bodies that cost the window the most for their size, in the real window: table cells that span
// tens of thousands of rows and a thousand columns, and an essay of 20,000 headings each with a
// footnote. Each opens while the page goes on answering: a heartbeat in the page (a chain of
// zero-delay timers) finds its longest pause from the change of address until the body is whole.
// A loaded machine stretches every pause, so a pause is compared with the page's own beats: many
// beats, and no pause longer than a second or a quarter of the whole opening.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { bodyRow, catalogRow } from '../support/records.mjs';
import { openWindow } from './harness.mjs';
import { NO_SIGNING_KEY, importPack, samplePack } from './packs.mjs';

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
        `<label for="fn-${i}">${i}</label><span class="fn-body">עיין בתוספות ${i}.</span></span> סוף.</p>`,
    );
  }
  return parts.join('');
}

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

describe('bodies dense with costly markup open while the page answers', { skip: NO_SIGNING_KEY }, () => {
  let window;
  let driver;

  before(async () => {
    const pack = await densePack();
    window = await openWindow({ prepare: (dir) => importPack(dir, pack) });
    driver = window.driver;
    // Opening 20,000 headings on a loaded machine may take minutes, beyond the session's default.
    await driver.request('POST', `/session/${driver.session}/timeouts`, { script: 660_000 });
  });
  after(async () => {
    await window?.close();
  });

  async function open(id, whole, deadlineMs = 600_000) {
    await driver.execute(`location.hash = '#/'; return null`);
    await driver.waitFor(`return document.querySelector('#view .prose') === null`);
    return driver.execute(OPEN(whole), [`#/chabura/${id}`, deadlineMs], deadlineMs + 30_000);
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

  test('20,000 headings with footnotes: the table of contents and the body whole, the page answering', async (t) => {
    const whole = WHOLE(`document.querySelectorAll('#view .toc li').length === ${HEADING_COUNT}`);
    const { longest, beats, took } = await open(HEADINGS, whole);
    const seen = `longest pause ${Math.round(longest)} ms of ${Math.round(took)} ms, ${beats} beats`;
    t.diagnostic(seen);
    assert.ok(beats >= 50, seen);
    assert.ok(longest <= Math.max(1000, took / 4), seen);

    const page = await driver.execute(`const toc = [...document.querySelectorAll('#view .toc a')];
      return {
        first: [toc[0].getAttribute('href'), toc[0].textContent],
        last: [toc.at(-1).getAttribute('href'), toc.at(-1).textContent],
        headings: document.querySelectorAll('#view .prose h2[id], #view .prose h3[id]').length,
        boxes: document.querySelectorAll('#view .prose .fn > input[id]').length,
      }`);
    assert.deepEqual(page, {
      first: ['#s-1', 'כותרת 1'],
      last: [`#s-${HEADING_COUNT}`, `כותרת ${HEADING_COUNT}`],
      headings: HEADING_COUNT,
      boxes: HEADING_COUNT,
    });
    // The last footnote opens by its mark, and an entry halfway leads to its heading.
    const note = `return getComputedStyle([...document.querySelectorAll('#view .prose .fn-body')].at(-1)).display`;
    await driver.execute(`[...document.querySelectorAll('#view .prose .fn label')].at(-1).scrollIntoView(); return null`);
    await driver.execute(`[...document.querySelectorAll('#view .prose .fn label')].at(-1).click(); return null`);
    assert.equal(await driver.execute(note), 'block');
    const half = HEADING_COUNT / 2;
    await driver.execute(`document.querySelectorAll('#view .toc a')[${half - 1}].click(); return null`);
    await driver.waitFor(`const top = document.getElementById('s-${half}').getBoundingClientRect().top;
      return top >= 0 && top < 40`);
  });
});
