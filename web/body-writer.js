// The writer of an article's stored body into its `.prose` element, with the table of contents
// before it. A short body is written whole, at once. A long one is written as a window onto it, as a
// long list is (long-list.js): WebKit styles and lays out everything it is given, seen or not, and a
// body of megabytes, or of tens of thousands of headings, footnotes or rows, written whole holds the
// window still for seconds whenever more of it is written. So the body is read (parsed, cut into
// blocks, its headings and footnotes indexed: body-source.js) a few pieces a frame while the reader
// already reads, and only the blocks near the screen are sanitised and written, the others standing
// in at their height (measured once a block was laid out, estimated from its size until then) as one
// stand-in above the window and one below. The table of contents is a window onto its entries alike.
// Scrolling, End, a link to a heading not written, and a change of the window's size write the
// blocks that then meet the screen; the text under the reader's eyes stays where it is while blocks
// above it are measured. Find in page and printing see only what is written.
//
// The body is marked busy (`aria-busy`) until it is read whole. Reading and writing stop when the
// element leaves the page (another view was written).
import { BodySource, isBlock, readBody } from './body-source.js';
import { escapeHtml } from './markup.js';
import { SHORT_HTML } from './parts.js';
import { Heights, rowsMeeting, windowRows } from './windowing.js';

// The time a frame spends reading the body, in milliseconds; while End waits for the body's end, more.
const FRAME_BUDGET_MS = 30;
const END_BUDGET_MS = 120;
// The time spent reading before the first window is written, and at most while the scroll position
// to write it at is beyond what is read.
const FIRST_READ_MS = 20;
const REACH_READ_MS = 200;
// How far beyond the screen, above and below, the window reaches, in screens.
const MARGIN_SCREENS = 1;
// The table of contents shows from this many headings on.
const TOC_LEAST = 2;
// First guesses of a height per unit of size (body-source.js: a character, or eight for an element),
// and of a table of contents entry's, in CSS pixels, until blocks are laid out and measured.
const BODY_PER_UNIT = 0.5;
const ENTRY_PER_UNIT = 0.8;
const ENTRY_SIZE = 40;
// The size of the body's text still to read, per character of it, until some is read.
const SIZE_PER_CHAR = 0.8;

const STAND_IN = 'stand-in';
const RUN = 'run';

// The markup of a table of contents entry: a third-level heading's marked `sub`, the others numbered.
function entryMarkup(entry) {
  const head = entry.level === 3 ? '<li class="sub">' : `<li data-n="${entry.n}">`;
  return `${head}<a href="#${entry.id}">${escapeHtml(entry.text)}</a></li>`;
}

const TOC_NAV = '<nav class="toc" aria-label="תוכן החבורה"></nav>';

// Writes a short body whole: the body, and its table of contents before it.
function writeWhole(prose, html) {
  const { body, headings } = readBody(html, prose.ownerDocument);
  prose.append(...body.childNodes);
  if (headings.length >= TOC_LEAST) {
    prose.insertAdjacentHTML('beforebegin', TOC_NAV);
    prose.previousElementSibling.innerHTML = `<ol>${headings.map(entryMarkup).join('')}</ol>`;
  }
  prose.removeAttribute('aria-busy');
}

function standIn(doc) {
  const element = doc.createElement('div');
  element.className = STAND_IN;
  element.setAttribute('aria-hidden', 'true');
  element.style.height = '0px';
  return element;
}

// A window onto a sequence of items laid out one under another in `box`, between two stand-ins:
// the items [from, to) are written, the others stand in at their heights. What an item is and how
// it is written is the subclass's: `add(indexes, atStart)` writes items next to those written,
// `drop(i)` removes one, `clear()` all, `element(i)` gives the element that item i's height is
// measured on (or null: no height).
class Strip {
  constructor(box, heights) {
    this.box = box;
    this.heights = heights;
    this.range = [0, 0];
    this.extra = 0; // height below the last item: what is still to read
    this.above = 0; // height that the first written item's containers add above it
    // How far below its offset the window stands: what measuring the items above the reader moved,
    // taken up by the stand-in above rather than by scrolling the page under the reader (which
    // would stop the browser's own scrolling, by the keys, midway).
    this.skew = 0;
    this.top = standIn(box.ownerDocument);
    this.bottom = standIn(box.ownerDocument);
  }

  // The page's offset of the strip's top, from the top of the page scrolled to `scrollY`.
  origin(scrollY) {
    return this.top.getBoundingClientRect().top + scrollY;
  }

  // Writes the items that meet the band from `top` to `bottom` (offsets from the strip's top, as laid
  // out) and a margin, or keeps the window while it still covers the band with half the margin;
  // `jump` writes the band's items anew. Gives whether the window changed.
  place(top, bottom, margin, jump = false) {
    const offsets = this.heights.offsets;
    const [from, to] = windowRows(offsets, top - this.skew, bottom - this.skew, margin, jump ? [0, 0] : this.range);
    const [was, until] = this.range;
    if (from === was && to === until) {
      if (jump) this.settle();
      return false;
    }
    this.range = [from, to];
    if (jump || to <= was || from >= until || was === until) {
      this.clear();
      if (from < to) this.add(indexes(from, to), false);
    } else {
      for (let i = was; i < from; i++) this.drop(i);
      for (let i = to; i < until; i++) this.drop(i);
      if (from < was) this.add(indexes(from, was), true);
      if (until < to) this.add(indexes(until, to), false);
    }
    this.settle();
    return true;
  }

  // Writes the items [from, to) where a window written before had them.
  restore([from, to], skew) {
    this.clear();
    this.skew = skew;
    this.range = [from, to];
    if (from < to) this.add(indexes(from, to), false);
    this.settle();
  }

  // Sets the stand-ins to the heights of the items they stand for: the one above as far as the first
  // written item's offset and the skew, less what the item's containers add above it (`above`). A
  // window from the first item has nothing above it to stand in, and no skew but that.
  stand() {
    const offsets = this.heights.offsets;
    const [from, to] = this.range;
    if (from === 0 || offsets[from] + this.skew < this.above) this.skew = this.above - offsets[from];
    this.top.style.height = `${offsets[from] + this.skew - this.above}px`;
    this.bottom.style.height = `${offsets[this.heights.count] - offsets[to] + this.extra}px`;
  }

  // After the window was written: the written items measured as laid out, and the stand-in above
  // them set so that the first written item stands at its offset, whatever its containers add above
  // it (a table's head, say).
  settle() {
    this.above = 0;
    this.stand();
    const [from, to] = this.range;
    if (from === to) return;
    const first = this.measure(this.bottom.getBoundingClientRect().top);
    // The first window measured gives the estimates of all the rest.
    this.heights.learn();
    if (first === null) return;
    this.above = first - this.top.getBoundingClientRect().bottom;
    this.stand();
  }

  // Measures the written items, from the last up, each as high as from its top to the next one's
  // (`next`: the top of what follows the last). Gives the top of the first, or null.
  measure(next) {
    const [from, to] = this.range;
    let first = null;
    for (let i = to - 1; i >= from; i--) {
      const element = this.element(i);
      if (!element?.isConnected) {
        this.heights.measure(i, 0);
        continue;
      }
      const top = element.getBoundingClientRect().top;
      this.heights.measure(i, Math.max(0, next - top));
      next = top;
      first = top;
    }
    return first;
  }

  // The item at `top` (an offset from the strip's top, as laid out), and where it stands from there
  // as laid out now: [item, offset], or null past the ends.
  itemAt(top) {
    const offsets = this.heights.offsets;
    const at = top - this.skew;
    if (at < 0 || at >= offsets[this.heights.count]) return null;
    const item = rowsMeeting(offsets, at, at + 1)[0];
    return [item, offsets[item] - at];
  }

  owns(element) {
    return this.box.contains(element);
  }

  // The first written item on screen: [element, its top], or null.
  anchor() {
    const [from, to] = this.range;
    for (let i = from; i < to; i++) {
      const element = this.element(i);
      if (!element?.isConnected) continue;
      const box = element.getBoundingClientRect();
      if (box.bottom > 0 && box.top < window.innerHeight) return [element, box.top];
    }
    return null;
  }
}

const indexes = (from, to) => Array.from({ length: to - from }, (_, k) => from + k);

// The table of contents as a window onto its entries: one list between the stand-ins.
class ContentsStrip extends Strip {
  constructor(nav, entries, heights) {
    super(nav, heights);
    this.entries = entries;
    this.list = nav.ownerDocument.createElement('ol');
    this.written = new Map();
    nav.append(this.top, this.list, this.bottom);
  }

  add(items, atStart) {
    const template = this.box.ownerDocument.createElement('template');
    template.innerHTML = items.map((i) => entryMarkup(this.entries[i])).join('');
    let element = template.content.firstElementChild;
    for (const i of items) {
      this.written.set(i, element);
      element = element.nextElementSibling;
    }
    if (atStart) this.list.prepend(template.content);
    else this.list.append(template.content);
  }

  drop(i) {
    this.written.get(i)?.remove();
    this.written.delete(i);
  }

  clear() {
    this.list.replaceChildren();
    this.written.clear();
  }

  element(i) {
    return this.written.get(i) ?? null;
  }
}

// Containers within which a block is not wrapped: tables and lists hold their rows and items only.
const BARE = new Set(['table', 'tbody', 'thead', 'tfoot', 'ol', 'ul', 'dl']);
const ELEMENT = 1;

// The body as a window onto its blocks, each written in the containers it stands in (a table with
// its head, a list numbered from its first written item), the containers written once each.
class BodyStrip extends Strip {
  constructor(prose, source, heights) {
    super(prose, heights);
    this.source = source;
    this.written = new Map(); // block -> { nodes, element }
    this.shells = new Map(); // container -> { element, count, kept }
    this.checked = new Set(); // the ids of the footnotes the reader opened
    prose.append(this.top, this.bottom);
  }

  // The written form of blocks: the sanitised block's nodes, a run (or a block that is not one
  // element) in a `div` of its own, the element measured marked with its block's index.
  forms(items) {
    const doc = this.box.ownerDocument;
    const fragments = this.source.clean(items[0], items.at(-1) + 1, doc);
    return fragments.map((fragment, k) => {
      const i = items[k];
      const block = this.source.blocks[i];
      const nodes = [...fragment.childNodes];
      const elements = nodes.filter((node) => node.nodeType === ELEMENT);
      const blank = nodes.every((node) => node.nodeType === ELEMENT || node.data.trim() === '');
      let element = !block.run && elements.length === 1 && blank && isBlock(elements[0]) ? elements[0] : null;
      const container = block.container >= 0 ? this.source.containers[block.container].tag : null;
      if (element === null && nodes.length > 0 && !BARE.has(container)) {
        element = doc.createElement('div');
        element.className = RUN;
        element.append(...nodes);
        nodes.length = 0;
        nodes.push(element);
      }
      element?.setAttribute('data-block', String(i));
      for (const box of element?.querySelectorAll('.fn > input[id]') ?? []) if (this.checked.has(box.id)) box.checked = true;
      return { nodes, element };
    });
  }

  // Where block i's nodes go: the element to put them in, and the node to put them before.
  spot(i, atStart) {
    let parent = this.box;
    let before = atStart ? this.top.nextSibling : this.bottom;
    for (const c of this.source.chain(i)) {
      let shell = this.shells.get(c);
      if (!shell) {
        const element = this.source.shell(c, this.box.ownerDocument);
        element.setAttribute('data-container', String(c));
        shell = { element, count: 0, kept: [] };
        this.shells.set(c, shell);
        parent.insertBefore(element, before);
      }
      shell.count += 1;
      parent = shell.element;
      before = atStart ? parent.firstChild : null;
    }
    return [parent, before];
  }

  add(items, atStart) {
    this.unkeepHeads();
    const forms = this.forms(items);
    const order = atStart ? items.map((_, k) => items.length - 1 - k) : items.map((_, k) => k);
    for (const k of order) {
      const [parent, before] = this.spot(items[k], atStart);
      for (const node of forms[k].nodes) parent.insertBefore(node, before);
      this.written.set(items[k], forms[k]);
    }
    this.keepHeads();
  }

  drop(i) {
    const form = this.written.get(i);
    if (!form) return;
    for (const box of form.element?.querySelectorAll('.fn > input[id]') ?? []) {
      if (box.checked) this.checked.add(box.id);
      else this.checked.delete(box.id);
    }
    for (const node of form.nodes) node.remove();
    this.written.delete(i);
    for (const c of this.source.chain(i).reverse()) {
      const shell = this.shells.get(c);
      shell.count -= 1;
      if (shell.count === 0) {
        shell.element.remove();
        this.shells.delete(c);
      }
    }
  }

  clear() {
    for (const i of [...this.written.keys()]) this.drop(i);
  }

  element(i) {
    return this.written.get(i)?.element ?? null;
  }

  unkeepHeads() {
    for (const shell of this.shells.values()) {
      for (const node of shell.kept) node.remove();
      shell.kept = [];
    }
  }

  // A table written from a row after its head has its head written too (not measured: it stands
  // above the first row); an ordered list written from an item after its first is numbered from it.
  keepHeads() {
    const doc = this.box.ownerDocument;
    for (const [c, shell] of this.shells) {
      const container = this.source.containers[c];
      const first = this.firstWritten(c);
      if (first < 0) continue;
      if (container.tag === 'table' && container.head.length > 0 && first > container.head.at(-1)) {
        const heads = this.source.clean(container.head[0], container.head.at(-1) + 1, doc);
        shell.kept = heads.flatMap((fragment) => [...fragment.childNodes]);
        shell.element.prepend(...shell.kept);
      }
      if (container.tag === 'ol') {
        const item = this.source.blocks[first].item;
        const base = container.start ?? (container.reversed ? container.items : 1);
        if (item > 0) shell.element.setAttribute('start', String(container.reversed ? base - item : base + item));
        else if (container.start === null) shell.element.removeAttribute('start');
        else shell.element.setAttribute('start', String(container.start));
      }
    }
  }

  // The first written block inside container c.
  firstWritten(c) {
    for (let i = this.range[0]; i < this.range[1]; i++) {
      if (this.written.has(i) && this.source.chain(i).includes(c)) return i;
    }
    return -1;
  }
}

// The body written last as a window, its reading kept while the same body is written again (the
// view written anew where it was: after a synchronisation, say): { html, source, body, contents,
// width, owner }.
let kept = null;

// A long body written as a window into `prose`, and its table of contents. Called on the main
// thread only; it stops itself once `prose` has left the page.
class WindowedBody {
  constructor(prose, html, scrollY) {
    this.prose = prose;
    this.stopped = false;
    this.wantEnd = false;
    const width = prose.getBoundingClientRect().width;
    const again = kept !== null && kept.html === html ? kept : null;
    this.source = again?.source ?? new BodySource(html);
    const sameWidth = again !== null && Math.abs(again.width - width) < 0.5;
    const bodyHeights = sameWidth ? again.body : new Heights(BODY_PER_UNIT);
    this.contentsHeights = sameWidth ? again.contents : new Heights(ENTRY_PER_UNIT);
    this.width = width;
    kept = { html, source: this.source, body: bodyHeights, contents: this.contentsHeights, width, owner: this };
    this.body = new BodyStrip(prose, this.source, bodyHeights);
    this.contents = null;
    this.onScroll = () => this.update();
    this.onResize = () => this.resized();
    this.onKey = (event) => this.endKey(event);
    window.addEventListener('scroll', this.onScroll, { passive: true });
    window.addEventListener('resize', this.onResize, { passive: true });
    window.addEventListener('keydown', this.onKey);

    this.readMore(FIRST_READ_MS);
    // The window at the reader's scroll position (the first screen, or where the reader was), read
    // that far first, for a bounded time. The same body written anew has the windows it had first:
    // blocks not measured before would move what is below them on screen.
    const reachBy = performance.now() + REACH_READ_MS;
    while (!this.source.done && this.shortOf(scrollY) && performance.now() < reachBy) this.readMore(FIRST_READ_MS);
    if (sameWidth && again.owner) {
      const { contents, body } = again.owner;
      if (contents) this.contents?.restore(contents.range, contents.skew);
      this.body.restore(body.range, body.skew);
    }
    this.update({ scrollY, anchor: null, aim: false });
    if (this.source.done) this.finished();
    else this.next();
  }

  live() {
    if (!this.stopped && !this.prose.isConnected) this.stop();
    return !this.stopped;
  }

  stop() {
    this.stopped = true;
    window.removeEventListener('scroll', this.onScroll);
    window.removeEventListener('resize', this.onResize);
    window.removeEventListener('keydown', this.onKey);
    if (kept?.owner === this) kept = null;
  }

  // The next step of reading, once the page has had its turn: the browser draws and answers the
  // reader between two steps.
  next() {
    window.setTimeout(() => this.step(), 0);
  }

  // One step of reading, and the window written where what was read meets the screen.
  step() {
    if (!this.live()) return;
    const anchor = this.anchor();
    this.readMore(this.wantEnd ? END_BUDGET_MS : FRAME_BUDGET_MS);
    this.update({ anchor });
    if (this.source.done) this.finished();
    else this.next();
  }

  // Reads for about `ms` and adds the blocks and entries read to the strips; the table of contents
  // is written once the body has two headings.
  readMore(ms) {
    const source = this.source;
    if (!source.done) source.read(ms);
    const heights = this.body.heights;
    for (let i = heights.count; i < source.blocks.length; i++) heights.push(source.blocks[i].size);
    if (this.contents === null && source.entries.length >= TOC_LEAST) {
      this.prose.insertAdjacentHTML('beforebegin', TOC_NAV);
      this.contents = new ContentsStrip(this.prose.previousElementSibling, source.entries, this.contentsHeights);
    }
    if (this.contents) {
      const entries = this.contents.heights;
      for (let i = entries.count; i < source.entries.length; i++) entries.push(ENTRY_SIZE + source.entries[i].text.length);
    }
    this.stand();
  }

  // The stand-ins below the strips take the height that what is still to read will take.
  stand() {
    const source = this.source;
    const left = 1 - source.progress;
    const perChar = source.at > 0 && source.size > 0 ? source.size / source.at : SIZE_PER_CHAR;
    this.body.extra = left > 0 ? (source.length - source.at) * perChar * this.body.heights.ratio : 0;
    if (this.contents) {
      const unread = source.at > 0 && left > 0 ? (source.entries.length / source.at) * (source.length - source.at) : 0;
      this.contents.extra = unread * ENTRY_SIZE * this.contents.heights.ratio;
      this.contents.stand();
    }
    this.body.stand();
  }

  // Whether what is read of the body ends above the screen's bottom at `scrollY`.
  shortOf(scrollY) {
    const top = this.body.origin(window.scrollY);
    return top + this.body.heights.total < scrollY + window.innerHeight;
  }

  // The first block (or entry) on screen, and where it stands on screen: [element, top], or null.
  anchor() {
    return this.body.anchor() ?? this.contents?.anchor() ?? null;
  }

  // Writes the windows of the table of contents and of the body for the screen at `scrollY`. What
  // the reader sees stays where it is on screen while what is above it takes its measured height:
  // the `anchor` (by default the first block or entry on screen now), or, when nothing written is on
  // screen (the reader jumped), the block or entry that the screen's top was estimated to show.
  // `aim`: they are kept in place (not while the page is still to be scrolled to `scrollY`).
  update({ scrollY = window.scrollY, anchor = this.anchor(), jump = false, aim = true } = {}) {
    if (!this.live()) return;
    const height = window.innerHeight;
    const margin = MARGIN_SCREENS * height;
    const strips = [this.contents, this.body].filter((strip) => strip !== null);
    // Nothing written is on screen (the reader jumped): the windows are written anew where their
    // estimates put the screen, and what skew they had near their old place goes.
    if (aim && !anchor) for (const strip of strips) strip.skew = 0;
    let aimed = null; // [strip, item, where its top should stand on screen]
    let changed = false;
    for (const strip of strips) {
      const top = scrollY - strip.origin(window.scrollY);
      const at = anchor || aimed || !aim ? null : strip.itemAt(top);
      if (at) aimed = [strip, at[0], at[1]];
      changed = strip.place(top, top + height, margin, jump) || changed;
    }
    if (!aim) return;
    const held = anchor ?? (aimed && aimed[0].element(aimed[1]) ? [aimed[0].element(aimed[1]), aimed[2]] : null);
    if (!held) return;
    if (!this.hold(held) && !changed) return;
    // The window moved under the screen: what now meets the screen is written, the same block held.
    for (const strip of strips) {
      const top = window.scrollY - strip.origin(window.scrollY);
      strip.place(top, top + height, margin);
    }
    this.hold(held);
  }

  // Keeps the element of `held` where it stood on screen: the skew of its strip takes up what moved
  // it, and the page scrolls only for what the stand-in above cannot take.
  hold([element, top]) {
    if (!element.isConnected) return false;
    const moved = element.getBoundingClientRect().top - top;
    if (Math.abs(moved) < 0.5) return false;
    const strip = this.body.owns(element) ? this.body : this.contents;
    strip.skew -= moved;
    strip.stand();
    const left = element.getBoundingClientRect().top - top;
    if (Math.abs(left) >= 0.5) window.scrollBy(0, left);
    return true;
  }

  // The body is read whole: the links to places further on get their addresses, and the reader who
  // pressed End meanwhile is taken to the end.
  finished() {
    this.prose.removeAttribute('aria-busy');
    this.stand();
    for (const link of this.prose.querySelectorAll('a[data-place]')) {
      const place = link.getAttribute('data-place');
      if (this.source.place(place)) link.setAttribute('href', `#${place}`);
      link.removeAttribute('data-place');
    }
    if (this.wantEnd) this.toEnd();
  }

  resized() {
    if (!this.live()) return;
    const width = this.prose.getBoundingClientRect().width;
    if (Math.abs(width - this.width) >= 0.5) {
      this.width = width;
      if (kept?.owner === this) kept.width = width;
      this.body.heights.forget();
      this.contents?.heights.forget();
      this.stand();
    }
    this.update({ jump: true });
  }

  // End (and Ctrl+End) takes the page to the body's true end: at once when the body is read, else
  // as soon as it is (read faster meanwhile). The browser's own End scrolls towards the end the page
  // has when the key is pressed, which blocks measured on the way move. Keys typed into a field, and
  // Shift+End or Shift+Home (a selection), stay the browser's.
  endKey(event) {
    if (!this.live()) return;
    if (!['End', 'Home'].includes(event.key) || event.defaultPrevented || event.altKey || event.shiftKey || event.metaKey) return;
    if (event.target.closest?.('input:not([type="checkbox"]):not([type="radio"]), textarea, select, [contenteditable]')) return;
    event.preventDefault();
    if (event.key === 'Home') this.toTop();
    else if (this.source.done) this.toEnd();
    else this.wantEnd = true;
  }

  // Home (and Ctrl+Home) take the page to its top at once: the browser's own Home scrolls there in
  // an animation, which the window's blocks measured on the way would stop.
  toTop() {
    this.wantEnd = false;
    window.scrollTo({ top: 0, behavior: 'instant' });
    this.update({ anchor: null, jump: true });
  }

  // Writes the body's last blocks and scrolls to the end of the page; the blocks measured on the way
  // change the body's height, so the window is placed again until it stands.
  toEnd() {
    this.wantEnd = false;
    const height = window.innerHeight;
    for (let round = 0; round < 3; round++) {
      const end = this.body.heights.total + this.body.skew;
      if (!this.body.place(end - height, end, MARGIN_SCREENS * height, round === 0)) break;
    }
    window.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' });
    this.update();
  }

  // Scrolls the place `id` of the body (a heading, a footnote) to the top of the screen, its block
  // written first. Gives whether the body has that place.
  show(id) {
    if (!this.live()) return false;
    const block = this.source.blockOf(id);
    if (block < 0) return false;
    const height = window.innerHeight;
    const top = this.body.heights.offsets[block] + this.body.skew;
    this.body.place(top, top + height, MARGIN_SCREENS * height, true);
    const element = [...this.prose.querySelectorAll('[id]')].find((e) => e.id === id);
    element?.scrollIntoView({ block: 'start' });
    this.update();
    return element !== undefined;
  }
}

// The windowed bodies on the page, by their element.
const windowed = new WeakMap();

// Writes the body `html` into `prose` (empty, in the view, marked busy), and its table of contents
// before it: a short body whole; a long one as a window onto it from the scroll position `scrollY`
// (the page is scrolled there once the view is written).
export function writeBody(prose, html, scrollY = 0) {
  if (html.length <= SHORT_HTML) {
    writeWhole(prose, html);
    return;
  }
  windowed.set(prose, new WindowedBody(prose, html, scrollY));
}

// Scrolls the place `id` (a heading, a footnote) of the body written into `prose` into view when it
// is not written yet. Gives whether it did.
export function showPlace(prose, id) {
  return windowed.get(prose)?.show(id) ?? false;
}
