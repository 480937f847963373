// A long list written as a window: the offsets and the rows at a scroll position, computed from
// given heights, and the list in a page document (happy-dom, which lays nothing out: the list's
// place on the page and the rows' heights are given), compared with the whole list written at once.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import {
  FOLIO,
  ITEM,
  ROW_HEIGHTS,
  WindowedList,
  folioRows,
  itemRows,
  rowOffsets,
  wholeList,
} from '../../web/long-list.js';
import { rowsMeeting, windowRows } from '../../web/windowing.js';
import { pageWindow, settle } from './support/shell.mjs';

const HEIGHTS = { [ITEM]: 100, [FOLIO]: 40 };
const F = { kind: FOLIO, label: 'f' };
const I = { kind: ITEM };

describe('the rows at a scroll position', () => {
  test('offsets are the sums of the rows\' heights', () => {
    assert.deepEqual([...rowOffsets([F, I, I, F, I], HEIGHTS)], [0, 40, 140, 240, 280, 380]);
    assert.deepEqual([...rowOffsets([], HEIGHTS)], [0]);
  });

  test('the rows that meet a band of the list', () => {
    const offsets = rowOffsets([F, I, I, F, I], HEIGHTS);
    const cases = [
      [0, 1, [0, 1]],
      [39, 41, [0, 2]],
      [40, 140, [1, 2]],
      [140, 140.5, [2, 3]],
      [100, 300, [1, 5]],
      [0, 380, [0, 5]],
      [-500, 10_000, [0, 5]],
      [-50, 0, [0, 0]],
      [-50, 10, [0, 1]],
      [379, 1000, [4, 5]],
      [380, 500, [0, 0]],
      [150, 150, [0, 0]],
      [200, 100, [0, 0]],
    ];
    for (const [top, bottom, want] of cases) assert.deepEqual(rowsMeeting(offsets, top, bottom), want, `${top}..${bottom}`);
    assert.deepEqual(rowsMeeting(rowOffsets([], HEIGHTS), 0, 100), [0, 0]);
  });

  test('at every position of a long list of both kinds, the rows that meet the screen, as a walk through the whole list finds them', () => {
    // Folio headings at irregular places, as a tractate has them.
    const rows = Array.from({ length: 3000 }, (_, i) => ((i * 7919) % 11 < 3 ? F : I));
    const offsets = rowOffsets(rows, HEIGHTS);
    const walk = (top, bottom) => {
      const meeting = [];
      let y = 0;
      rows.forEach((row, i) => {
        if (y < bottom && y + HEIGHTS[row.kind] > top) meeting.push(i);
        y += HEIGHTS[row.kind];
      });
      return meeting.length ? [meeting[0], meeting.at(-1) + 1] : [0, 0];
    };
    for (let top = -1000; top < offsets.at(-1) + 1000; top += 997) {
      for (const screen of [1, 40, 768]) {
        assert.deepEqual(rowsMeeting(offsets, top, top + screen), walk(top, top + screen), `${top} +${screen}`);
      }
    }
  });

  test('the window is written anew only when the screen comes near its edge', () => {
    const offsets = rowOffsets(Array(100).fill(I), HEIGHTS);
    const cases = [
      // top, bottom, written → window (margin 200: the screen and 100 either side must be written)
      [1000, 1500, [0, 0], [8, 17]],
      [1000, 1500, [8, 17], [8, 17]],
      [1050, 1550, [8, 17], [8, 17]],
      [1150, 1650, [8, 17], [9, 19]],
      [900, 1400, [8, 17], [8, 17]],
      [850, 1350, [8, 17], [6, 16]],
      [9500, 10_000, [8, 17], [93, 100]],
      [9600, 10_100, [93, 100], [93, 100]],
      [50_000, 50_500, [93, 100], [0, 0]],
    ];
    for (const [top, bottom, written, want] of cases) {
      assert.deepEqual(windowRows(offsets, top, bottom, 200, written), want, `${top}..${bottom} ${written}`);
    }
  });

  test('a tractate\'s rows: a folio heading before every run of neighbours with one label, also across a read', () => {
    const articles = ['a', 'a', 'b', 'a', 'a', 'c'].map((label, i) => ({ id: i + 1, label }));
    const labelOf = (row) => row.label;
    const show = (rows) => rows.map((row) => (row.kind === FOLIO ? row.label : `${row.row.id}@${row.position}`));
    assert.deepEqual(show(folioRows(articles, labelOf)), ['a', '1@1', '2@2', 'b', '3@3', 'a', '4@4', '5@5', 'c', '6@6']);
    // Read in two steps, split inside a run and between two: the rows of the whole.
    for (const split of [1, 2, 3, 4]) {
      const head = folioRows(articles.slice(0, split), labelOf);
      const tail = folioRows(articles.slice(split), labelOf, split + 1, articles[split - 1].label);
      assert.deepEqual(show([...head, ...tail]), show(folioRows(articles, labelOf)), `split at ${split}`);
    }
    assert.deepEqual(show(itemRows(articles.slice(0, 2), 7)), ['1@7', '2@8']);
  });
});

describe('a list written as a window', () => {
  // A tractate of 2,000 articles, a folio heading before every seventh, of which the first 300 are
  // read first; the list stands 500 pixels down the page, and the screen is 768 pixels high.
  const ARTICLES = 2000;
  const LIST_TOP = 500;
  const articles = Array.from({ length: ARTICLES }, (_, i) => ({ id: i + 1, folio: Math.floor(i / 7) }));
  const labelOf = (row) => `דף ${row.folio}`;
  const markup = (row) =>
    row.kind === FOLIO
      ? `<li class="daf" role="none"><h2>${row.label}</h2></li>`
      : `<li class="item"><a class="t" href="#/chabura/${row.row.id}">${row.row.id}</a></li>`;
  const whole = folioRows(articles, labelOf);
  const wholeOffsets = [];
  whole.reduce((y, row) => (wholeOffsets.push(y), y + ROW_HEIGHTS[row.kind]), 0);
  const wholeHeight = whole.reduce((y, row) => y + ROW_HEIGHTS[row.kind], 0);

  let win;
  let box;
  let frames;
  let list;
  let failRest;
  let readRest;
  beforeEach(() => {
    win = pageWindow();
    frames = [];
    win.requestAnimationFrame = (callback) => frames.push(callback);
    box = win.document.createElement('ul');
    win.document.body.append(box);
    box.getBoundingClientRect = () => ({ top: LIST_TOP - win.scrollY, height: parseFloat(box.style.height) });
    list = null;
  });
  afterEach(async () => {
    list?.stop();
    await win.happyDOM.close();
  });

  // Opens the list at `scrollY`, its rest held until `readRest()` (or failed by `failRest(error)`),
  // which gives it in one page.
  function open(scrollY = 0, failed = () => {}) {
    const first = folioRows(articles.slice(0, 300), labelOf);
    const rest = async function* rest() {
      yield await new Promise((resolve, reject) => {
        readRest = () => resolve(folioRows(articles.slice(300), labelOf, 301, labelOf(articles[299])));
        failRest = reject;
      });
    };
    win.scrollTo(0, scrollY);
    list = new WindowedList(box, { total: ARTICLES, rows: first, rest, markup }, { scrollY, failed });
  }
  // Runs the frames asked for, and lets the rest's read begin.
  const runFrames = async () => {
    while (frames.length > 0) frames.shift()();
    await settle(1);
  };
  const scroll = (y) => {
    win.scrollTo(0, y);
    win.dispatchEvent(new win.Event('scroll'));
  };
  // The rows written: their index in the whole list (found by their markup), top, and aria sizes.
  const written = (except = null) =>
    [...box.children].filter((element) => element !== except).map((element) => {
      const clean = element.cloneNode(true);
      for (const name of ['style', 'aria-setsize', 'aria-posinset']) clean.removeAttribute(name);
      return {
        element,
        html: clean.outerHTML,
        top: parseFloat(element.style.top),
        aria: [element.getAttribute('aria-posinset'), element.getAttribute('aria-setsize')],
      };
    });

  // The rows written are those of the whole list around the screen at `y`: in order, each at its
  // offset in the whole list, the screen covered, and an item's position among all the articles.
  function assertRowsAt(y, label, except = null) {
    const rows = written(except);
    assert.ok(rows.length > 0, label);
    const first = whole.findIndex((row) => markup(row) === rows[0].html);
    assert.ok(first >= 0, label);
    rows.forEach((row, k) => {
      const index = first + k;
      assert.equal(row.html, markup(whole[index]), `${label}: row ${k}`);
      assert.equal(row.top, wholeOffsets[index], `${label}: row ${k}`);
      const item = whole[index].kind === ITEM;
      assert.deepEqual(row.aria, item ? [String(whole[index].position), String(ARTICLES)] : [null, null], label);
    });
    const screenTop = y - LIST_TOP;
    const screenBottom = Math.min(screenTop + win.innerHeight, wholeHeight);
    assert.ok(rows[0].top <= Math.max(screenTop, 0), `${label}: ${rows[0].top} > ${screenTop}`);
    const last = first + rows.length - 1;
    assert.ok(wholeOffsets[last] + ROW_HEIGHTS[whole[last].kind] >= screenBottom, label);
    // A window, not the list: a few screens' rows.
    assert.ok(rows.length <= (4 * win.innerHeight) / ROW_HEIGHTS[FOLIO], `${label}: ${rows.length} rows`);
    return rows;
  }

  test('at any scroll position the rows written are the whole list\'s rows there; End writes the last rows', async () => {
    open();
    // The first screen is written at once, the list as tall as the read rows and the unread items.
    assert.equal(win.document.body.lastElementChild, box);
    assertRowsAt(0, 'first screen');
    const firstHeight = parseFloat(box.style.height);
    assert.equal(firstHeight, wholeOffsets[folioRows(articles.slice(0, 300), labelOf).length] + 1700 * ROW_HEIGHTS[ITEM]);
    // The rest is read once the first screen has been drawn, two frames on.
    assert.equal(readRest, undefined);
    frames.shift()();
    await settle(1);
    assert.equal(readRest, undefined);
    await runFrames();
    readRest();
    await settle(1);
    assert.equal(parseFloat(box.style.height), wholeHeight);

    const end = LIST_TOP + wholeHeight - win.innerHeight;
    const positions = [0, 300, LIST_TOP + 30_000, LIST_TOP + 30_050, LIST_TOP + 123_457, 150_000, 20_000, end, 0];
    for (const y of positions) {
      scroll(y);
      assertRowsAt(y, `at ${y}`);
    }
    scroll(end);
    const rows = assertRowsAt(end, 'End');
    assert.equal(rows.at(-1).html, markup(whole.at(-1)));
    assert.deepEqual(rows.at(-1).aria, [String(ARTICLES), String(ARTICLES)]);
  });

  test('a reader who pressed End before the rest was read is at the true end once it is', async () => {
    open();
    await runFrames();
    // The list's end is on screen, where only unread rows stand: nothing is written there yet.
    const end = LIST_TOP + parseFloat(box.style.height) - win.innerHeight;
    scroll(end);
    assert.equal(box.children.length, 0);
    readRest();
    await settle(1);
    // The headings of the rest made the list taller: the reader is moved with its end.
    assert.equal(win.scrollY, LIST_TOP + wholeHeight - win.innerHeight);
    const rows = assertRowsAt(win.scrollY, 'End');
    assert.equal(rows.at(-1).html, markup(whole.at(-1)));
  });

  test('End takes the page to its end at once; End in a field, Shift+End and a stopped list stay the browser\'s', async () => {
    open();
    await runFrames();
    const input = win.document.createElement('input');
    win.document.body.prepend(input);
    Object.defineProperty(win.document.documentElement, 'scrollHeight', { value: 400_000, configurable: true });
    const calls = [];
    win.scrollTo = (...args) => calls.push(args);
    const cases = [
      ['End on the page', win.document.body, {}, false, [[{ top: 400_000, behavior: 'instant' }]]],
      ['Ctrl+End', win.document.body, { ctrlKey: true }, false, [[{ top: 400_000, behavior: 'instant' }]]],
      ['Shift+End', win.document.body, { shiftKey: true }, false, []],
      ['End in a field', input, {}, false, []],
      ['Home', win.document.body, { key: 'Home' }, false, []],
      ['End once the list stopped', win.document.body, {}, true, []],
    ];
    for (const [label, target, keys, stop, want] of cases) {
      calls.length = 0;
      if (stop) list.stop();
      const event = new win.KeyboardEvent('keydown', { key: 'End', bubbles: true, cancelable: true, ...keys });
      target.dispatchEvent(event);
      assert.deepEqual(calls, want, label);
      assert.equal(event.defaultPrevented, want.length > 0, label);
    }
  });

  test('the focused row stays written, in its place and in order, while the screen is elsewhere, and is the same row when it comes back', async () => {
    open();
    await runFrames();
    readRest();
    await settle(1);
    const link = box.querySelector('a[href="#/chabura/3"]');
    link.focus();
    assert.equal(win.document.activeElement, link);
    const row = link.parentElement;
    const top = row.style.top;
    for (const y of [40_000, 160_000, LIST_TOP + wholeHeight - win.innerHeight]) {
      scroll(y);
      assert.equal(win.document.activeElement, link, `at ${y}`);
      assert.ok(row.isConnected, `at ${y}`);
      assert.equal(row.style.top, top);
      // The focused row first, then the window's rows in order.
      const rows = written();
      assert.equal(rows[0].element, row);
      const tops = rows.map((r) => r.top);
      assert.deepEqual(tops, [...tops].sort((a, b) => a - b));
      assertRowsAt(y, `at ${y}`, row);
    }
    scroll(0);
    assert.equal(win.document.activeElement, link);
    assert.equal(box.querySelectorAll('a[href="#/chabura/3"]').length, 1);
    assertRowsAt(0, 'back at the top');
    // Once the focus has left it, the row goes with the window.
    link.blur();
    scroll(80_000);
    assert.ok(!row.isConnected);
  });

  // Tab goes from the focused row to the next: the browser would go to the next element written,
  // which at the window's edge is what follows the list. The list moves the focus itself. Shift+Tab
  // comes as WebKitGTK sends it: its key unknown, its code Tab.
  const tab = (shiftKey = false, keys = {}) => {
    const key = shiftKey ? { key: 'Unidentified', code: 'Tab' } : { key: 'Tab', code: 'Tab' };
    const event = new win.KeyboardEvent('keydown', { ...key, shiftKey, bubbles: true, cancelable: true, ...keys });
    win.document.activeElement.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const focusedPosition = () => Number(win.document.activeElement.closest('li')?.getAttribute('aria-posinset'));
  // Whether the focused row stands on screen, wholly.
  const focusedOnScreen = () => {
    const top = LIST_TOP + parseFloat(win.document.activeElement.closest('li').style.top);
    return top >= win.scrollY && top + ROW_HEIGHTS[ITEM] <= win.scrollY + win.innerHeight;
  };
  const focusArticle = (id) => {
    const index = whole.findIndex((row) => row.kind === ITEM && row.row.id === id);
    scroll(LIST_TOP + wholeOffsets[index]);
    box.querySelector(`a[href="#/chabura/${id}"]`).focus();
  };

  test('Tab and Shift+Tab go through the whole list row by row, over every window boundary, and leave it only at its ends', async () => {
    open();
    await runFrames();
    readRest();
    await settle(1);
    box.querySelector('a[href="#/chabura/1"]').focus();
    const visited = [focusedPosition()];
    while (tab()) {
      visited.push(focusedPosition());
      assert.ok(focusedOnScreen(), `row ${focusedPosition()}`);
      assert.ok(box.children.length <= (4 * win.innerHeight) / ROW_HEIGHTS[FOLIO], `${box.children.length} rows`);
    }
    // Every article, in order, folio headings passed over; Tab on the last leaves the list.
    assert.deepEqual(visited, Array.from({ length: ARTICLES }, (_, i) => i + 1));
    assert.equal(focusedPosition(), ARTICLES);
    const back = [focusedPosition()];
    while (tab(true)) back.push(focusedPosition());
    assert.deepEqual(back, visited.reverse());

    // Keys that are not a row-to-row step, and a step inside the window, are the browser's own.
    focusArticle(1000);
    const cases = [
      ['Ctrl+Tab', () => tab(false, { ctrlKey: true }), false, 1000],
      ['Alt+Tab', () => tab(false, { altKey: true }), false, 1000],
      ['Tab', () => tab(), true, 1001],
      ['Shift+Tab', () => tab(true), true, 1000],
      ['Shift+Tab named Tab', () => tab(true, { key: 'Tab' }), true, 999],
      ['Tab on a key of another code', () => tab(false, { key: 'Unidentified', code: 'KeyQ' }), false, 999],
    ];
    for (const [name, press, prevented, position] of cases) {
      assert.equal(press(), prevented, name);
      assert.equal(focusedPosition(), position, name);
    }
  });

  test('Tab on the last row read waits for the rest, then goes on to the next row', async () => {
    open();
    await runFrames();
    focusArticle(300);
    assert.equal(tab(), true);
    assert.equal(focusedPosition(), 300);
    readRest();
    await settle(1);
    assert.equal(focusedPosition(), 301);
    assert.ok(focusedOnScreen());
  });

  test('rows measured at another height are laid out at it', async (t) => {
    // The windows of the tests share their element classes: the measure is this test's alone.
    const proto = win.HTMLElement.prototype;
    const measure = proto.getBoundingClientRect;
    t.after(() => {
      proto.getBoundingClientRect = measure;
    });
    proto.getBoundingClientRect = function () {
      return { top: 0, height: this.classList.contains('daf') ? 50 : 120 };
    };
    open();
    const rows = written();
    const heights = { [ITEM]: 120, [FOLIO]: 50 };
    const offsets = rowOffsets(folioRows(articles.slice(0, 300), labelOf), heights);
    rows.forEach((row, i) => assert.equal(row.top, offsets[i]));
    assert.equal(parseFloat(box.style.height), offsets.at(-1) + 1700 * 120);
  });

  test('a rest that cannot be read leaves the list its rows read and calls back once, unless the list was stopped', async () => {
    const read = folioRows(articles.slice(0, 300), labelOf);
    const readHeight = rowOffsets(read, ROW_HEIGHTS).at(-1);
    for (const stopped of [false, true]) {
      const errors = [];
      open(0, (error) => errors.push(error));
      await runFrames();
      if (stopped) list.stop();
      failRest('interrupted');
      await settle(1);
      if (stopped) {
        assert.deepEqual(errors, []);
        // A stopped list no longer follows the scroll.
        const before = box.innerHTML;
        scroll(60_000);
        assert.equal(box.innerHTML, before);
        continue;
      }
      assert.deepEqual(errors, ['interrupted']);
      // The list is the rows read, and still a window onto them: at its end, its last row, the
      // last of as many as were read.
      assert.equal(parseFloat(box.style.height), readHeight);
      scroll(LIST_TOP + readHeight - win.innerHeight);
      const last = box.lastElementChild;
      assert.equal(last.querySelector('a').getAttribute('href'), '#/chabura/300');
      assert.deepEqual([last.getAttribute('aria-posinset'), last.getAttribute('aria-setsize')], ['300', '300']);
      list.stop();
      box.replaceChildren();
    }
  });

  test('a list read whole', async () => {
    const first = itemRows(articles.slice(0, 2));
    const rest = async function* rest() {
      yield itemRows(articles.slice(2, 4), 3);
      yield itemRows(articles.slice(4, 5), 5);
    };
    const read = await wholeList({ total: 9, rows: first, rest, markup });
    assert.equal(read.total, 5);
    assert.equal(read.rest, null);
    assert.equal(read.failure, undefined);
    assert.deepEqual(read.rows.map((row) => row.position), [1, 2, 3, 4, 5]);
    // A page that cannot be read: the rows read before it, and the error.
    const failing = async function* failing() {
      yield itemRows(articles.slice(2, 4), 3);
      throw new Error('interrupted');
    };
    const cut = await wholeList({ total: 9, rows: first, rest: failing, markup });
    assert.deepEqual([cut.total, cut.rest, cut.failure?.message], [4, null, 'interrupted']);
    assert.deepEqual(cut.rows.map((row) => row.position), [1, 2, 3, 4]);
    // Written, it shows the rows read and says the rest failed, once.
    const errors = [];
    list = new WindowedList(box, cut, { failed: (error) => errors.push(error.message) });
    assert.deepEqual(errors, ['interrupted']);
    assert.deepEqual([...box.querySelectorAll('li')].map((li) => li.getAttribute('aria-posinset')), ['1', '2', '3', '4']);
  });
});
