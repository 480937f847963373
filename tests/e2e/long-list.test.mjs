// A tractate of 6,000 essays in the real window: the End key shows its true last row, written in
// a list as tall as the whole tractate that holds only the rows near the screen. Screenshots go to
// build/e2e/.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { hebrewNumeral } from '../../web/hebrew.js';
import { catalogRow } from '../support/records.mjs';
import { PATIENCE_MS, openWindow } from './harness.mjs';
import { NO_SIGNING_KEY, importPack, samplePack } from './packs.mjs';

const ESSAYS = 6000;
const FIRST_ID = 10_001;
// Twelve essays a folio side, from folio 2a on.
const PER_SIDE = 12;

// The sample content with a tractate of ESSAYS essays (catalogue rows, no bodies), folio by folio,
// each side's essays published on the same day.
async function longTractatePack() {
  const pack = await samplePack();
  for (let i = 0; i < ESSAYS; i++) {
    const side = Math.floor(i / PER_SIDE);
    const folio = 2 + Math.floor(side / 2);
    const title = `חבורה ${i + 1} בגיטין`;
    pack.catalog.push(catalogRow({
      id: FIRST_ID + i, title, author: 'הרב משה לוי', main_ref: `Gittin ${folio}${side % 2 ? 'b' : 'a'}`,
      masechta: 'gittin', daf_sort: 2 * folio + (side % 2), summary: `סיכום החבורה ${i + 1}, `.repeat(6),
      published_at: '2024-05-01T00:00:00Z', updated_at: '2024-05-01T00:00:00Z', size: 1000,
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

describe('a tractate of 6,000 essays', { skip: NO_SIGNING_KEY }, () => {
  let window;
  let driver;

  before(async () => {
    const pack = await longTractatePack();
    window = await openWindow({ prepare: (dir) => importPack(dir, pack) });
    driver = window.driver;
  });
  after(async () => {
    await window?.close();
  });

  test('End shows its true last row', async () => {
    await driver.execute(`location.hash = '#/shas/gittin'; return null`);
    await driver.waitFor(`return document.querySelector('#view h1')?.textContent === 'מסכת גיטין'
      && document.querySelector('#view ul.rows > li.item') !== null`, PATIENCE_MS);
    const line = await driver.execute(`return document.querySelector('#view p.muted').textContent`);
    assert.equal(line, `סדר נשים · ${ESSAYS} חבורות`);

    // The End key, as the reader presses it, whether the rest of the rows has come or not.
    const END = '\uE010';
    await driver.request('POST', `/session/${driver.session}/actions`, {
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: END }, { type: 'keyUp', value: END }] }],
    });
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
});
