// A tractate of 6,000 essays in the real window: the End key shows its true last row, written in
// a list as tall as the whole tractate that holds only the rows near the screen, also when it was
// pressed before the list was written; Tab held goes through it row by row; following the tractate
// writes the view anew where the reader is; the list and the storage page pass axe-core's checks.
// Screenshots go to build/e2e/.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { hebrewNumeral } from '../../web/hebrew.js';
import { catalogRow } from '../support/records.mjs';
import {
  CALL,
  FOCUS_FOLLOW_MID_LIST,
  FOCUS_LIST_ROW,
  KEY,
  PATIENCE_MS,
  ROOT,
  openWindow,
  tabTrail,
} from './harness.mjs';
import { NO_SIGNING_KEY, importPack, samplePack } from './packs.mjs';

const ESSAYS = 6000;
const FIRST_ID = 10_001;
// Twelve essays a folio side, from folio 2a on.
const PER_SIDE = 12;
// The first essay's author, too long for the byline's one line.
const LONG_AUTHOR = `הרב ${'אברהם יצחק '.repeat(12)}הכהן`;


// The sample content with a tractate of ESSAYS essays (catalogue rows, no bodies), folio by folio,
// each side's essays published on the same day.
async function longTractatePack() {
  const pack = await samplePack();
  for (let i = 0; i < ESSAYS; i++) {
    const side = Math.floor(i / PER_SIDE);
    const folio = 2 + Math.floor(side / 2);
    const title = `חבורה ${i + 1} בגיטין`;
    pack.catalog.push(catalogRow({
      id: FIRST_ID + i, title, author: i === 0 ? LONG_AUTHOR : 'הרב משה לוי',
      main_ref: `Gittin ${folio}${side % 2 ? 'b' : 'a'}`, masechta: 'gittin', daf_sort: 2 * folio + (side % 2),
      summary: `סיכום החבורה ${i + 1}, `.repeat(6), published_at: '2024-05-01T00:00:00Z',
      updated_at: '2024-05-01T00:00:00Z', size: 1000,
    }));
  }
  pack.ids = pack.catalog.map((row) => row.id);
  return pack;
}

// The list's rows as the window shows them: the rows written, the last article's row and where
// it stands on screen, and whether the page is scrolled to its end.
const LIST_STATE = `const [lastId] = arguments;
const list = document.querySelector('#view ul.rows');
const last = document.querySelector('#view a[href="#/chabura/' + lastId + '"]');
const rect = last && last.closest('li').getBoundingClientRect();
const root = document.documentElement;
return {
  written: list ? list.children.length : 0,
  last: last && {
    posinset: last.closest('li').getAttribute('aria-posinset'),
    setsize: last.closest('li').getAttribute('aria-setsize'),
    onScreen: rect.top >= 0 && rect.bottom <= innerHeight + 1,
  },
  atEnd: scrollY + innerHeight >= root.scrollHeight - 1,
};`;

// The tests share one window, in order.
describe('a tractate of 6,000 essays', { skip: NO_SIGNING_KEY }, () => {
  let window;
  let driver;
  const GITTIN = '#/shas/gittin';

  before(async () => {
    const pack = await longTractatePack();
    window = await openWindow({ prepare: (dir) => importPack(dir, pack) });
    driver = window.driver;
  });
  after(async () => {
    await window?.close();
  });

  test('End shows its true last row', async () => {
    await driver.execute(`location.hash = ${JSON.stringify(GITTIN)}; return null`);
    await driver.waitFor(`return document.querySelector('#view h1')?.textContent === 'מסכת גיטין'
      && document.querySelector('#view ul.rows > li.item') !== null`, PATIENCE_MS);
    const line = await driver.execute(`return document.querySelector('#view p.muted').textContent`);
    assert.equal(line, `סדר נשים · ${ESSAYS} חבורות`);

    // The End key, as the reader presses it, whether the rest of the rows has come or not.
    await driver.press([KEY.END]);
    // The last essay in the tractate's order: the last folio side's, the same day, highest id last.
    const lastId = FIRST_ID + ESSAYS - 1;
    const state = await driver.waitFor(`const state = (function () { ${LIST_STATE} })(${lastId});
      return state.last && state.last.onScreen && state.atEnd ? state : null;`, 60_000);
    assert.deepEqual(state.last, { posinset: String(ESSAYS), setsize: String(ESSAYS), onScreen: true });
    // A window onto the list, not the list.
    assert.ok(state.written > 0 && state.written < 200, `${state.written} rows written`);
    await driver.screenshot('long-list-end.png');

    // Half way down, the rows on screen are the tractate's rows there: consecutive essays, each
    // under the heading of its folio side.
    const middle = await driver.execute(`window.scrollTo(0, document.documentElement.scrollHeight / 2);
      return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const shown = [...document.querySelectorAll('#view ul.rows > li')].filter((li) => {
          const rect = li.getBoundingClientRect();
          return rect.bottom > 0 && rect.top < innerHeight;
        }).sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
        resolve(shown.map((li) => li.classList.contains('daf')
          ? li.textContent
          : [Number(li.getAttribute('aria-posinset')), Number(li.querySelector('a').getAttribute('href').slice(10))]));
      })));`);
    assert.ok(middle.filter(Array.isArray).length >= 3, JSON.stringify(middle));
    const at = middle.find(Array.isArray)[0];
    assert.ok(at > ESSAYS / 3 && at < (2 * ESSAYS) / 3, `${at}`);
    let position = at;
    for (const row of middle) {
      if (!Array.isArray(row)) {
        // A heading opens a folio side: the next essay is the first of its side.
        assert.equal((position - 1) % PER_SIDE, 0, `${row} before ${position}`);
        const side = (position - 1) / PER_SIDE;
        assert.equal(row, `דף ${hebrewNumeral(2 + Math.floor(side / 2))} ${side % 2 ? 'ע״ב' : 'ע״א'}`);
        continue;
      }
      assert.deepEqual(row, [position, FIRST_ID + position - 1]);
      position += 1;
    }
    await driver.screenshot('long-list-middle.png');
  });

  // Opens the tractate from another view and waits until its list is read whole.
  async function openTractate() {
    await driver.execute(`location.hash = '#/topics'; return null`);
    await driver.waitFor(`return document.querySelector('#view h1')?.textContent === 'נושאים'`, PATIENCE_MS);
    await driver.execute(`location.hash = ${JSON.stringify(GITTIN)}; return null`);
    await driver.waitFor(`const row = document.querySelector('#view ul.rows > li.item');
      return row !== null && row.getAttribute('aria-setsize') === '${ESSAYS}'
        && document.querySelector('#view ul.rows').offsetHeight > ${ESSAYS} * 100`, PATIENCE_MS);
  }

  test('Tab held goes through the list row by row and leaves it after its last row', async () => {
    await openTractate();
    const cases = [
      // from the row at, Tab presses, Shift held
      [1, 400, false],
      [ESSAYS - 20, 22, false],
      [40, 45, true],
    ];
    for (const [from, presses, back] of cases) {
      assert.equal(await driver.execute(FOCUS_LIST_ROW, [from]), true);
      // Real key events, as a key held down sends them; every press has moved the focus once it
      // has been handled.
      const trail = await tabTrail(window, presses, back);
      const rows = trail.filter((entry) => typeof entry === 'number');
      const step = back ? -1 : 1;
      const last = Math.min(Math.max(from + step * presses, 1), ESSAYS);
      const want = Array.from({ length: Math.abs(last - from) + 1 }, (_, i) => from + step * i);
      assert.deepEqual(rows, want, `from ${from}: ${JSON.stringify(trail.slice(0, 20))}…`);
      // Past either end the focus has left the list, once.
      const outside = trail.slice(rows.length);
      assert.equal(outside.length, presses + 1 - rows.length, JSON.stringify(outside));
      assert.ok(trail.slice(0, rows.length).every((entry) => typeof entry === 'number'));
    }
    await driver.screenshot('long-list-tab.png');
  });

  test('following the tractate writes it anew where the reader is, the focus on the button', async () => {
    assert.deepEqual(await driver.execute(CALL, ['set_download_mode', { mode: 'chosen' }]), { ok: null });
    await openTractate();
    await driver.waitFor(`return document.querySelector('#view button[data-action="follow"][data-on="1"]') !== null`);
    // The reader focuses the button, scrolls to the middle of the list, and presses Enter.
    const scrollY = await driver.execute(FOCUS_FOLLOW_MID_LIST);
    assert.ok(scrollY > 100_000, `${scrollY}`);
    await driver.press([KEY.ENTER]);
    const state = await driver.waitFor(`const button = document.querySelector('#view button[data-action="follow"][data-on="0"]');
      if (!button) return null;
      return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const shown = [...document.querySelectorAll('#view ul.rows > li.item')].filter((li) => {
          const rect = li.getBoundingClientRect();
          return rect.bottom > 0 && rect.top < innerHeight;
        });
        resolve({ scrollY, focused: document.activeElement === button, shown: shown.length });
      })));`, PATIENCE_MS);
    assert.ok(Math.abs(state.scrollY - scrollY) <= 1, `${state.scrollY} against ${scrollY}`);
    assert.equal(state.focused, true);
    assert.ok(state.shown >= 3, `${state.shown} rows on screen`);
    await driver.screenshot('long-list-followed.png');
  });

  test('End pressed before the list is written takes the reader to its end', async () => {
    await driver.execute(`location.hash = '#/storage'; return null`);
    await driver.waitFor(`return document.querySelector('#view h1')?.textContent === 'מה במחשב'`, PATIENCE_MS);
    // The archive's answers are held until the key has been pressed on the page shown before.
    await driver.execute(`const channel = window.webkit.messageHandlers.velmorin;
      const post = channel.postMessage.bind(channel);
      const held = [];
      window.__release = () => {
        channel.postMessage = post;
        for (const answer of held.splice(0)) answer();
      };
      channel.postMessage = (message) => {
        const answer = post(message);
        if (JSON.parse(message).cmd !== 'query') return answer;
        return new Promise((resolve, reject) => held.push(() => answer.then(resolve, reject)));
      };
      location.hash = ${JSON.stringify(GITTIN)};
      return true;`);
    await driver.press([KEY.END]);
    assert.equal(await driver.execute(`return document.querySelector('#view h1').textContent`), 'מה במחשב');
    await driver.execute('window.__release(); return true;');
    const lastId = FIRST_ID + ESSAYS - 1;
    const state = await driver.waitFor(`const state = (function () { ${LIST_STATE} })(${lastId});
      return state.last && state.last.onScreen && state.atEnd ? state : null;`, PATIENCE_MS);
    assert.deepEqual(state.last, { posinset: String(ESSAYS), setsize: String(ESSAYS), onScreen: true });
  });

  // axe-core's checks of structure, names and contrast (its WCAG A and AA rules, and its check of
  // empty table headers) on `context` (a selector; the document when null). The page's policy may
  // refuse a script element: axe's source runs as a script of the driver's.
  const AXE = readFileSync(path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
  async function axeViolations(context = null, rules = null) {
    if (!(await driver.execute('return typeof window.axe === "object"'))) {
      await driver.execute(`${AXE}\nreturn typeof window.axe === "object";`);
    }
    return driver.execute(`const [context, rules] = arguments;
      const runOnly = rules ?? { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] };
      return axe.run(context ? document.querySelector(context) : document, { runOnly, rules: rules ? {} : { 'empty-table-header': { enabled: true } } })
        .then((result) => result.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.html.slice(0, 120)) })));`,
    [context, rules], 2 * PATIENCE_MS);
  }

  test('the list with a folio heading on screen and the storage page pass axe-core; no byline mark is cut', async () => {
    await openTractate();
    await driver.execute('window.scrollTo(0, 0); return true;');
    await driver.waitFor(`return [...document.querySelectorAll('#view ul.rows > li.daf')].some((li) => {
      const rect = li.getBoundingClientRect();
      return rect.top >= 0 && rect.bottom <= innerHeight;
    })`);
    assert.deepEqual(await axeViolations(), []);
    // The first essay's author fills the byline: the mark after it is whole and inside the row.
    const mark = await driver.execute(`const span = document.querySelector('#view a[href="#/chabura/${FIRST_ID}"]')
        .closest('li').querySelector('.not-here');
      const row = span.closest('li').getBoundingClientRect();
      const rect = span.getBoundingClientRect();
      return { text: span.textContent, whole: span.scrollWidth <= span.clientWidth + 0.5,
        inside: rect.left >= row.left - 0.5 && rect.right <= row.right + 0.5 && rect.width > 0 };`);
    assert.deepEqual(mark, { text: 'לא במחשב', whole: true, inside: true });

    // In download mode "chosen", with the follow column.
    assert.deepEqual(await driver.execute(CALL, ['set_download_mode', { mode: 'chosen' }]), { ok: null });
    await driver.execute(`location.hash = '#/storage'; return null`);
    await driver.waitFor(`return document.querySelector('#view table.storage th:nth-child(4)') !== null`, PATIENCE_MS);
    assert.deepEqual(await axeViolations(), []);

    // The footer's muted button, under the pointer.
    const [x, y] = await driver.execute(`const button = document.querySelector('.site-foot [data-action="sync"]');
      button.scrollIntoView();
      const rect = button.getBoundingClientRect();
      return [Math.round(rect.left + rect.width / 2), Math.round(rect.top + rect.height / 2)];`);
    await driver.request('POST', `/session/${driver.session}/actions`, {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x, y }] }],
    });
    await driver.waitFor(`return document.querySelector('.site-foot [data-action="sync"]').matches(':hover')`);
    assert.deepEqual(await axeViolations('.site-foot', ['color-contrast']), []);
    await driver.request('DELETE', `/session/${driver.session}/actions`);
  });
});
