// A list of thousands of articles (a tractate's, a topic's) written as a window onto it. The list's
// element is as tall as the whole list, and holds only the rows near the screen, each placed at its
// own offset; scrolling and resizing rewrite the window from the rows already read. WebKit styles
// and lays out every element it is given, seen or not: a list written whole costs seconds of layout,
// a window a few dozen rows, wherever the reader is (End, Page Down, a drag of the scroll bar).
//
// Every row has a fixed height by its kind (the style sheet's `.rows` rules): an article's item, or
// a folio heading. The rows' offsets are then sums of those heights, and the rows at any scroll
// position are found by a binary search, with nothing to lay out but the rows written. The heights
// are measured on the first rows written, so that a change of the style sheet or of the font size
// moves nothing out of place.
//
// A list is described by `{ total, rows, rest, markup }`: the number of articles in it, the rows
// read so far (see `itemRows` and `folioRows`), `rest`, which gives the pages of the other rows (an
// asynchronous iterator of arrays of rows; null when there are none), and `markup(row)`, which
// gives the HTML of one row's `li`. A list whose rest could not be read whole says so in `failure`
// (the error), its `rows` those read.
//
// The list is a list for the keyboard as well: Tab and Shift+Tab go from row to row through the
// whole list, not only the rows written, and leave it after its last row or before its first. The
// browser moves the focus to the next element of the document as it stands when the key arrives,
// which in a window is the next row written, or what follows the list; so the list moves the focus
// itself, writing the row it goes to.

import { windowRows } from './windowing.js';

export const ITEM = 'item';
export const FOLIO = 'folio';

// The heights of the rows, in CSS pixels, until the rows written are measured: those of the style
// sheet at the default font size.
export const ROW_HEIGHTS = Object.freeze({ [ITEM]: 148, [FOLIO]: 56 });

// How far beyond the screen, above and below, the window reaches, in screens. The window is
// written anew only when the screen has come within half of that of its edge, so that a scroll of
// a few lines writes nothing.
const MARGIN_SCREENS = 1;

// The class of the list's element.
const ROWS = 'rows';

// The list rows of article `rows` given as list rows, each article an item; `first` is the position
// in the list of the first of them (1 for the list's first article).
export function itemRows(rows, first = 1) {
  return rows.map((row, i) => ({ kind: ITEM, row, position: first + i }));
}

// The list rows of a tractate's article `rows`: each article an item, and a folio heading before
// every run of neighbours with the same label (`labelOf(row)`). Only neighbours merge, so a label
// that comes back after another opens a run of its own. `last` is the label of the run that the
// rows before these end with (null at the start of the list), which the first of them may continue.
export function folioRows(rows, labelOf, first = 1, last = null) {
  const out = [];
  let label = last;
  rows.forEach((row, i) => {
    const own = labelOf(row);
    if (own !== label) out.push({ kind: FOLIO, label: own });
    label = own;
    out.push({ kind: ITEM, row, position: first + i });
  });
  return out;
}

// The number of articles among `rows`.
const itemCount = (rows) => rows.reduce((n, row) => n + (row.kind === ITEM), 0);

// The offset of each row from the top of the list: `offsets[i]` is the top of row i, and
// `offsets[rows.length]` the height of all of them.
export function rowOffsets(rows, heights) {
  const offsets = new Float64Array(rows.length + 1);
  for (let i = 0; i < rows.length; i++) offsets[i + 1] = offsets[i] + heights[rows[i].kind];
  return offsets;
}

// The list `list` with all its rows read: the pages of the rest read and added to the rows read
// before. When a page cannot be read, the rows read until then, with the error as `failure`.
export async function wholeList(list) {
  if (!list.rest) return list;
  const rows = [...list.rows];
  let failure = null;
  try {
    for await (const page of list.rest()) rows.push(...page);
  } catch (error) {
    failure = error;
  }
  return { ...list, rows, total: itemCount(rows), rest: null, ...(failure === null ? {} : { failure }) };
}

// Whether `event` is the End key (or Ctrl+End) that takes the page to its end, not one typed into
// a field nor one that selects.
export const isEndKey = (event) =>
  event.key === 'End' &&
  !event.altKey &&
  !event.shiftKey &&
  !event.metaKey &&
  !event.target?.closest?.('input, textarea, select, [contenteditable]');

// Whether `event` is a press of the Tab key. WebKitGTK names Shift+Tab by its X key symbol
// (ISO_Left_Tab), which it does not know: its key is "Unidentified", its code "Tab".
const isTab = (event) => event.key === 'Tab' || event.code === 'Tab';

// The elements inside `element` that Tab stops at, in document order.
const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const tabStops = (element) => [...element.querySelectorAll(FOCUSABLE)];

// A list written as a window into its element `box` (an empty `ul` in the page), from the scroll
// position `scrollY`. It reads the list's rest page by page once its first rows are on screen (two
// frames on). When a page cannot be read, the rows read stay, and it calls `failed(error)`, unless
// it was stopped before; so it does for a list given with a `failure`. Called on the main thread
// only; `stop()` ends it, after which it neither reads, writes nor calls back.
export class WindowedList {
  constructor(box, list, { scrollY = 0, failed = () => {} } = {}) {
    this.box = box;
    this.total = list.total;
    this.rows = list.rows;
    this.markup = list.markup;
    this.failed = failed;
    this.stopped = false;
    this.heights = { ...ROW_HEIGHTS };
    this.measured = false;
    // The rows written: index → element, and element → index (for the focused element's row).
    this.written = new Map();
    this.indexOf = new WeakMap();
    this.range = [0, 0];
    this.onScroll = () => this.update();
    this.onResize = () => {
      this.measured = false;
      this.update();
    };
    this.onKey = (event) => this.endKey(event) || this.tabKey(event);
    // The step (1 or -1) of a Tab pressed on the last row read while the rest is still being read:
    // it is taken once the next page is in.
    this.pendingStep = 0;
    this.reading = false;
    box.classList.add(ROWS);
    this.layout();
    this.update(scrollY);
    window.addEventListener('scroll', this.onScroll, { passive: true });
    window.addEventListener('resize', this.onResize, { passive: true });
    window.addEventListener('keydown', this.onKey);
    if (list.rest) {
      this.reading = true;
      const read = () => this.stopped || this.readRest(list.rest);
      window.requestAnimationFrame(() => window.requestAnimationFrame(read));
    } else if (list.failure !== undefined) {
      failed(list.failure);
    }
  }

  stop() {
    this.stopped = true;
    window.removeEventListener('scroll', this.onScroll);
    window.removeEventListener('resize', this.onResize);
    window.removeEventListener('keydown', this.onKey);
  }

  // The End key takes the page to its end at once. The browser's own End scrolls in an animation
  // towards the end that the list had when the key was pressed: when the rest of the rows comes in
  // meanwhile and makes the list taller, the animation stops that far above the true end. Keys
  // typed into a field, and Shift+End (a selection), stay the browser's.
  endKey(event) {
    if (event.defaultPrevented || !isEndKey(event)) return false;
    event.preventDefault();
    window.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' });
    return true;
  }

  // Tab or Shift+Tab on the first or last stop of a row goes to the next or previous row that has
  // one, written now if it was not, and scrolled into view. From the last row it leaves the list
  // as the browser would; from the last row read while the rest is read, it waits for the rest.
  tabKey(event) {
    if (!isTab(event) || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return false;
    const index = this.focusedRow();
    if (index < 0) return false;
    const step = event.shiftKey ? -1 : 1;
    const stops = tabStops(this.written.get(index));
    const at = stops.indexOf(document.activeElement);
    if (at >= 0 && at + step >= 0 && at + step < stops.length) return false;
    const next = this.rowWithStop(index, step);
    if (next < 0) {
      if (step < 0 || !this.reading) return false;
      this.pendingStep = step;
      event.preventDefault();
      return true;
    }
    event.preventDefault();
    this.pendingStep = 0;
    this.focusRow(next, step);
    return true;
  }

  // The index of the first row from `index` on in the direction `step` that has a stop for Tab,
  // written for that if it was not, or -1 when no row read has one.
  rowWithStop(index, step) {
    for (let next = index + step; next >= 0 && next < this.rows.length; next += step) {
      if (!this.written.has(next)) this.write([next]);
      if (tabStops(this.written.get(next)).length > 0) return next;
    }
    return -1;
  }

  // Scrolls row `index` (written) into view, writes the window around it, and focuses its first
  // stop (its last, going backwards).
  focusRow(index, step) {
    const element = this.written.get(index);
    const listTop = this.box.getBoundingClientRect().top + window.scrollY;
    const top = listTop + this.offsets[index];
    const bottom = top + this.heights[this.rows[index].kind];
    if (top < window.scrollY) window.scrollTo(0, top);
    else if (bottom > window.scrollY + window.innerHeight) window.scrollTo(0, bottom - window.innerHeight);
    const stops = tabStops(element);
    stops[step > 0 ? 0 : stops.length - 1].focus({ preventScroll: true, focusVisible: true });
    this.update();
  }

  // Reads the pages of the rows after those read and adds them; a reader who was at the end of the
  // list stays there, at its true end. A page that cannot be read ends the list at the rows read.
  async readRest(rest) {
    try {
      for await (const page of rest()) {
        if (this.stopped) return;
        this.add(page);
      }
    } catch (error) {
      if (this.stopped) return;
      this.end();
      this.failed(error);
      return;
    }
    if (this.stopped) return;
    this.end();
  }

  // Adds the rows `more` after those read; the reader who was at the list's end stays there, and a
  // Tab that waited for them is taken.
  add(more) {
    // The list's end on screen: the reader went to the end before the rows were there.
    const height = this.height;
    const bottom = this.box.getBoundingClientRect().top + height;
    const atEnd = window.scrollY > 0 && bottom <= window.innerHeight + 2;
    const last = this.rows.length - 1;
    this.rows = [...this.rows, ...more];
    this.layout();
    if (atEnd && this.height !== height) window.scrollTo(0, window.scrollY + this.height - height);
    this.update();
    if (this.pendingStep !== 0 && this.focusedRow() === last) {
      const next = this.rowWithStop(last, this.pendingStep);
      if (next >= 0) this.focusRow(next, this.pendingStep);
    }
    this.pendingStep = 0;
  }

  // The rows read are all the list has: its size is theirs.
  end() {
    this.reading = false;
    this.pendingStep = 0;
    const height = this.height;
    this.total = itemCount(this.rows);
    for (const [index, element] of this.written) {
      if (this.rows[index].kind === ITEM) element.setAttribute('aria-setsize', this.total);
    }
    this.layout();
    if (this.height !== height) this.update();
  }

  // The offsets of the rows read, and the element's height: theirs, and an item's for every
  // article not yet read.
  layout() {
    this.offsets = rowOffsets(this.rows, this.heights);
    const unread = Math.max(this.total - itemCount(this.rows), 0);
    this.height = this.offsets[this.rows.length] + unread * this.heights[ITEM];
    this.box.style.height = `${this.height}px`;
    for (const [index, element] of this.written) element.style.top = `${this.offsets[index]}px`;
  }

  // The heights of the written rows of each kind, when the layout gives them and they differ from
  // those in use: then the rows are laid out again.
  measure() {
    this.measured = true;
    const found = {};
    for (const [index, element] of this.written) {
      const kind = this.rows[index].kind;
      if (found[kind] === undefined) found[kind] = element.getBoundingClientRect().height;
    }
    let changed = false;
    for (const [kind, height] of Object.entries(found)) {
      if (height > 0 && Math.abs(height - this.heights[kind]) > 0.01) {
        this.heights[kind] = height;
        changed = true;
      }
    }
    if (changed) this.layout();
    return changed;
  }

  // The index of the row that holds the focused element, or -1.
  focusedRow() {
    const active = document.activeElement;
    if (!active || !this.box.contains(active)) return -1;
    for (let node = active; node && node !== this.box; node = node.parentElement) {
      const index = this.indexOf.get(node);
      if (index !== undefined) return index;
    }
    return -1;
  }

  // Writes the rows near the screen, the page scrolled to `scrollY`: the rows in the window stay as
  // they are, new ones are placed in index order among them, and those beyond the window go, but
  // for the row that holds the focus, which stays where it is until the window comes back to it.
  update(scrollY = window.scrollY) {
    if (this.stopped) return;
    const listTop = this.box.getBoundingClientRect().top + window.scrollY;
    const top = scrollY - listTop;
    const bottom = top + window.innerHeight;
    const margin = MARGIN_SCREENS * window.innerHeight;
    const [from, to] = windowRows(this.offsets, top, bottom, margin, this.range);
    if (from === this.range[0] && to === this.range[1] && this.measured) return;
    this.range = [from, to];
    const focused = this.focusedRow();
    for (const [index, element] of this.written) {
      if ((index < from || index >= to) && index !== focused) {
        element.remove();
        this.written.delete(index);
      }
    }
    const missing = [];
    for (let index = from; index < to; index++) if (!this.written.has(index)) missing.push(index);
    if (missing.length > 0) this.write(missing);
    if (!this.measured && this.written.size > 0 && this.measure()) {
      this.range = [0, 0];
      this.update(scrollY);
    }
  }

  // Writes the rows `indexes` (ascending), each before the first written row after it.
  write(indexes) {
    const template = document.createElement('template');
    template.innerHTML = indexes.map((index) => this.markup(this.rows[index])).join('');
    const elements = [...template.content.children];
    const after = [...this.written.keys()].sort((x, y) => x - y);
    let next = 0;
    indexes.forEach((index, i) => {
      const element = elements[i];
      const row = this.rows[index];
      element.style.top = `${this.offsets[index]}px`;
      if (row.kind === ITEM) {
        element.setAttribute('aria-setsize', this.total);
        element.setAttribute('aria-posinset', row.position);
      }
      while (next < after.length && after[next] < index) next++;
      const before = next < after.length ? this.written.get(after[next]) : null;
      this.box.insertBefore(element, before);
      this.written.set(index, element);
      this.indexOf.set(element, index);
    });
  }
}
