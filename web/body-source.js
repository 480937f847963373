// A stored body as the article page reads it: parsed inertly, as the sanitiser parses it, a piece of
// its text at a time (a body of megabytes parsed at once holds the page still for seconds), and cut,
// as the parser closes its elements, into blocks of bounded weight that can be sanitised and written
// apart and in any order: the body's top-level elements, and inside an element too heavy for one
// block (a table of thousands of rows, a list, everything wrapped in one `div`, a paragraph of
// thousands of lines) its rows, items and pieces, the element itself standing around them as a
// container. Runs of text and inline elements become blocks of their own, and a text too long for
// one is cut between words.
//
// What the page needs of the whole body is read here as the blocks are cut, so that any block can
// be written before those before it: the headings of the table of contents (numbered "s-1", "s-2", …
// in document order, the number set on the parsed heading, which the sanitiser keeps), and the owner
// of each footnote's id (the first block whose footnote declares it: an id is no earlier footnote's).
import { TEXT_PER_ELEMENT } from './parts.js';
import {
  HEADING_LEVELS,
  bodyWindow,
  cleanBlocks,
  droppedWhole,
  footnoteIds,
  insideDropped,
  isHeading,
  outermost,
  ownText,
  shellOf,
  textCut,
} from './sanitize.js';

// The most a block weighs (parts.js's units) where the body can be cut there: a few screens of text.
const BLOCK_WEIGHT = 500;
// The text given to the parser at a time, in UTF-16 units.
const CHUNK = 32 * 1024;
// The least size of a block: a line's worth of characters, however few it holds.
const LINE_SIZE = 60;
// The rows that a cell of a table section may still span below its own while the section is read.
const UNKNOWN_ROWS = 500;

// Elements laid out as blocks; every other element, and text, is inline.
const BLOCKS = new Set([
  'address', 'article', 'aside', 'blockquote', 'body', 'caption', 'center', 'col', 'colgroup', 'dd',
  'details', 'dialog', 'dir', 'div', 'dl', 'dt', 'fieldset', 'figcaption', 'figure', 'footer', 'form',
  'frameset', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header', 'hgroup', 'hr', 'legend', 'li', 'listing',
  'main', 'menu', 'nav', 'ol', 'optgroup', 'option', 'p', 'pre', 'search', 'section', 'summary',
  'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'ul',
]);
// Block elements that may stand as containers around blocks cut from what they hold: never a
// heading of the table of contents, a row or a cell (read whole).
const CONTAINERS = new Set([
  'address', 'article', 'aside', 'blockquote', 'center', 'dd', 'details', 'dialog', 'dir', 'div', 'dl',
  'dt', 'fieldset', 'figure', 'footer', 'form', 'h1', 'h4', 'h5', 'h6', 'header', 'hgroup', 'li',
  'listing', 'main', 'menu', 'nav', 'ol', 'p', 'pre', 'search', 'section', 'table', 'tbody', 'tfoot',
  'thead', 'ul',
]);
const SECTIONS = new Set(['tbody', 'thead', 'tfoot']);
// What a table keeps at its head wherever a window of its rows is written.
const TABLE_HEAD = new Set(['caption', 'colgroup', 'thead']);
const BLANK = /^[\t\n\f\r ]*$/;

// Whether the element `node` is laid out as a block.
export const isBlock = (node) => BLOCKS.has(node.localName);

// Whether `node` and all it holds weigh more than `limit`: a walk that stops once they do.
function heavier(node, limit) {
  let weight = 0;
  let at = node;
  while (at) {
    weight += at.nodeType === 1 ? 1 : at.nodeType === 3 ? at.data.length / TEXT_PER_ELEMENT : 0;
    if (weight > limit) return true;
    if (at.firstChild) {
      at = at.firstChild;
      continue;
    }
    while (at !== node && !at.nextSibling) at = at.parentNode;
    at = at === node ? null : at.nextSibling;
  }
  return false;
}

// The weight of `node` as parts.js counts it, and the size that stands for its height until it is
// laid out: its characters, and eight for each element.
function measureNode(node) {
  if (typeof node === 'string') return { weight: node.length / TEXT_PER_ELEMENT, size: node.length };
  if (node.nodeType === 3) return { weight: node.data.length / TEXT_PER_ELEMENT, size: node.data.length };
  if (node.nodeType !== 1) return { weight: 0, size: 0 };
  const elements = node.getElementsByTagName('*').length + 1;
  const chars = node.textContent.length;
  return { weight: elements + chars / TEXT_PER_ELEMENT, size: chars + 8 * elements };
}

// Whether `win`'s parser reads a document written in pieces as it reads the whole at once.
const streams = new WeakMap();
function canStream(win) {
  if (!streams.has(win)) {
    let ok = false;
    try {
      const doc = new win.DOMParser().parseFromString('', 'text/html');
      doc.open();
      doc.write('<p>a');
      doc.write('b</p>');
      ok = doc.body?.innerHTML === '<p>ab</p>';
      doc.close();
    } catch {
      ok = false;
    }
    streams.set(win, ok);
  }
  return streams.get(win);
}

// A body being read. Blocks, containers and the table of contents' entries grow as it is read
// (`read`), in document order:
// - a block is { nodes, container, run, size, element, row, item }: its nodes of the parsed body
//   (texts cut from a longer one are strings), the index of the container it stands in (-1: the body
//   itself), whether it is a run of inline content, the size that stands for its height until it is
//   laid out, its element when it is one, and its position among the rows of a table section or the
//   items of a list;
// - a container is { parent, tag, shell, head, rows, items, start, reversed, closed }: its own
//   container, its element's name and markup as the sanitiser keeps it without content, the blocks of
//   a table's head, the rows or items read in it, a list's numbering, whether it is read whole;
// - an entry is { id, text, level, n, block }: a heading's id, plain text and level, its number in
//   the table of contents (second-level headings only) and its block.
// Called on the main thread only; the parsed document is the reader's alone.
export class BodySource {
  // `whole`: the text is parsed at once (for a body read whole, not shown while it is read).
  constructor(html, { whole = false } = {}) {
    const win = bodyWindow();
    this.html = typeof html === 'string' ? html : '';
    this.length = this.html.length;
    this.stream = !whole && canStream(win);
    this.win = win;
    this.doc = null;
    this.at = 0; // the text given to the parser
    this.finished = false; // the parser has the whole text
    this.blocks = [];
    this.containers = [];
    this.entries = [];
    this.owner = new Map(); // footnote id -> its block
    this.size = 0; // the sizes of the blocks read
    this.numbered = 0;
    // Where cutting stands: for each element being cut, the last child taken and the flow its blocks
    // join: { container, run, last, blank } (`blank`: white space waiting for the next block).
    this.stack = null;
    // The parser drops white space at the start of a document; the sanitiser keeps it.
    this.leading = /^[\r\n\t ]+/.exec(this.html)?.[0] ?? '';
  }

  get done() {
    return this.finished && this.stack !== null && this.stack.length === 0;
  }

  // The part of the text read (0 to 1).
  get progress() {
    return this.length === 0 ? 1 : this.at / this.length;
  }

  // Reads for about `ms` milliseconds (everything with no bound): gives more text to the parser and
  // cuts what it has closed into blocks. Gives whether anything was added.
  read(ms = Infinity) {
    const started = performance.now();
    const deadline = started + ms;
    const before = this.blocks.length;
    do {
      if (this.cut(deadline) && !this.finished) {
        this.feed();
        this.cut(deadline);
      }
    } while (!this.done && performance.now() < deadline);
    return this.blocks.length !== before;
  }

  // Gives the parser the next piece of the text, or all of it when it cannot read in pieces; never
  // ends a piece between the halves of a pair or of a line break.
  feed() {
    if (!this.stream) {
      this.doc = new this.win.DOMParser().parseFromString(this.html, 'text/html');
      this.at = this.length;
      this.finished = true;
      return;
    }
    if (!this.doc) {
      this.doc = new this.win.DOMParser().parseFromString('', 'text/html');
      this.doc.open();
    }
    if (this.at >= this.length) {
      this.doc.close();
      this.finished = true;
      return;
    }
    let end = Math.min(this.length, this.at + CHUNK);
    if (end < this.length) {
      const last = this.html.charCodeAt(end - 1);
      if ((last >= 0xd800 && last <= 0xdbff) || last === 13) end -= 1;
    }
    this.doc.write(this.html.slice(this.at, end));
    this.at = end;
  }

  // Whether the parser may still add to `node`: it is on the path of last children from the body
  // down. (While a table is open, the parser also puts what a table may not hold just before it: a
  // block taken from there is read again, whole, whenever it is written.)
  isOpen(node) {
    if (this.finished) return false;
    if (node === this.stack[0].raw || node === this.doc.documentElement) return true;
    const parent = node.parentNode;
    return parent !== null && parent.nodeType === 1 && node === parent.lastChild && this.isOpen(parent);
  }

  // Cuts what the parser has closed into blocks, until `deadline`. Gives whether it stopped for want
  // of more of the body (true) or of time.
  cut(deadline) {
    if (this.stack === null) {
      if (!this.doc?.body) return true;
      this.stack = [{ raw: this.doc.body, last: null, flow: this.flow(-1) }];
      if (this.leading) this.stack[0].flow.blank.push(this.leading);
    }
    let count = 0;
    while (this.stack.length > 0) {
      if (++count % 64 === 0 && performance.now() > deadline) return false;
      const entry = this.stack.at(-1);
      const node = entry.last ? entry.last.nextSibling : entry.raw.firstChild;
      if (node === null) {
        if (this.isOpen(entry.raw)) return true;
        this.stack.pop();
        if (this.stack.length === 0 || this.stack.at(-1).flow !== entry.flow) this.end(entry.flow);
        continue;
      }
      if (this.isOpen(node)) {
        // An element still being parsed is entered early once it is too heavy for a block, so that
        // what it already holds can be shown; anything else waits until it is closed. Not a table:
        // while a table is open, the parser puts what a table may not hold just before it.
        if (!(node.nodeType === 1 && node.localName !== 'table' && this.enters(node))) return true;
        entry.last = node;
        this.enter(entry, node);
        continue;
      }
      entry.last = node;
      this.take(entry, node);
    }
    return true;
  }

  flow(container) {
    return { container, run: null, last: -1, blank: [] };
  }

  enters(element) {
    return isBlock(element) && CONTAINERS.has(element.localName) && heavier(element, BLOCK_WEIGHT);
  }

  // Takes the closed node `node` of the element that `entry` cuts.
  take(entry, node) {
    const flow = entry.flow;
    if (node.nodeType === 3) {
      if (BLANK.test(node.data)) this.blank(flow, node);
      else this.inline(flow, node);
      return;
    }
    if (node.nodeType !== 1 || droppedWhole(node)) return;
    if (!isBlock(node)) {
      this.inline(flow, node);
      return;
    }
    // What the element holds is read once: to weigh it, and to index it as a block.
    const inner = node.firstElementChild ? node.querySelectorAll('*') : [];
    const chars = node.textContent.length;
    if (CONTAINERS.has(node.localName) && inner.length + 1 + chars / TEXT_PER_ELEMENT > BLOCK_WEIGHT) {
      this.enter(entry, node);
      return;
    }
    this.endRun(flow);
    const size = Math.max(chars, LINE_SIZE) + 8 * (inner.length + 1);
    this.add(flow, [...flow.blank, node], { run: false, size, element: node, inner });
  }

  // Starts cutting the element `node` as a container of blocks: kept, as the sanitiser keeps it
  // without content; dropped whole; or dropped for what it holds, which joins the flow around it.
  enter(entry, node) {
    this.endRun(entry.flow);
    const shell = shellOf(node);
    if (shell === false) return;
    let flow = entry.flow;
    if (shell !== null) {
      const holder = flow.container;
      const start = Number.parseInt(/ start="(-?[0-9]+)"/.exec(shell)?.[1] ?? '', 10);
      this.containers.push({
        parent: holder,
        tag: node.localName,
        shell,
        head: [],
        rows: 0,
        items: 0,
        start: Number.isNaN(start) ? null : start,
        reversed: / reversed(?:=|>| )/.test(shell),
        closed: false,
      });
      flow = this.flow(this.containers.length - 1);
      flow.blank = entry.flow.blank;
      entry.flow.blank = [];
    }
    this.stack.push({ raw: node, last: null, flow });
  }

  // A text of white space only: inside a run, its part; after a block, that block's; before any,
  // held for the next.
  blank(flow, node) {
    if (flow.run) flow.run.nodes.push(node);
    else if (flow.last >= 0) this.blocks[flow.last].nodes.push(node);
    else flow.blank.push(node);
  }

  // Inline content joins the flow's run, which becomes a block once it weighs enough; a long text is
  // cut between words into pieces that fill one run each.
  inline(flow, node) {
    if (node.nodeType === 3 && node.data.length / TEXT_PER_ELEMENT > BLOCK_WEIGHT) {
      let text = node.data;
      while (text.length > 0) {
        let room = Math.floor((BLOCK_WEIGHT - (flow.run?.weight ?? 0)) * TEXT_PER_ELEMENT);
        if (room < TEXT_PER_ELEMENT * 16) {
          this.endRun(flow);
          room = BLOCK_WEIGHT * TEXT_PER_ELEMENT;
        }
        const cut = textCut(text, room);
        const piece = text.slice(0, cut);
        this.addInline(flow, piece, measureNode(piece));
        text = text.slice(cut);
      }
      return;
    }
    const measured = measureNode(node);
    if (flow.run && flow.run.weight + measured.weight > BLOCK_WEIGHT) this.endRun(flow);
    this.addInline(flow, node, measured);
  }

  addInline(flow, node, { weight, size }) {
    if (!flow.run) {
      flow.run = { nodes: flow.blank, weight: 0, size: 0 };
      flow.blank = [];
    }
    flow.run.nodes.push(node);
    flow.run.weight += weight;
    flow.run.size += size;
    if (flow.run.weight >= BLOCK_WEIGHT) this.endRun(flow);
  }

  endRun(flow) {
    const run = flow.run;
    if (!run) return;
    flow.run = null;
    this.add(flow, run.nodes, { run: true, size: Math.max(run.size, LINE_SIZE) + 8, element: null });
  }

  // The flow of a container ends with it: its run, and white space left alone (a run of its own).
  end(flow) {
    this.endRun(flow);
    if (flow.blank.length > 0) {
      flow.run = { nodes: flow.blank, weight: 0, size: 0 };
      flow.blank = [];
      this.endRun(flow);
    }
    if (flow.container >= 0) this.containers[flow.container].closed = true;
  }

  // Adds a block of `nodes` to `flow`, and reads from it the table of contents' headings, numbered,
  // and the footnotes' ids it declares first.
  add(flow, nodes, { run, size, element, inner = null }) {
    const index = this.blocks.length;
    const container = flow.container >= 0 ? this.containers[flow.container] : null;
    const block = { nodes, container: flow.container, run, size, element, row: -1, item: -1 };
    const tag = element?.localName;
    if (container && tag === 'tr' && SECTIONS.has(container.tag)) block.row = container.rows++;
    if (container && tag === 'li' && (container.tag === 'ol' || container.tag === 'ul')) block.item = container.items++;
    if (container && container.tag === 'table' && TABLE_HEAD.has(tag)) container.head.push(index);
    this.blocks.push(block);
    flow.last = index;
    flow.blank = [];
    for (const node of nodes) {
      if (typeof node === 'string' || node.nodeType !== 1) continue;
      this.index(node, index, node === element && inner ? inner : node.firstElementChild ? node.querySelectorAll('*') : []);
    }
    this.size += size;
  }

  // Reads the headings of the table of contents and the footnotes' ids from the element `node` of
  // block `index` and the elements `inner` it holds (one query for all of them, sorted here).
  index(node, index, inner) {
    for (let k = -1; k < inner.length; k++) {
      const element = k < 0 ? node : inner[k];
      const name = element.localName;
      if (name === 'h2' || name === 'h3') this.heading(element, index, node);
      else if (name === 'span' && element.getAttribute('class')?.trim() === 'fn') this.footnote(element, index, node);
    }
  }

  // A heading of the table of contents, numbered: "s-1", "s-2", … in document order.
  // (The containers of a block are never dropped whole: only what is below its element `root` may be.)
  heading(heading, index, root) {
    if (!isHeading(heading) || insideDropped(heading, root.parentElement)) return;
    const id = `s-${this.entries.length + 1}`;
    heading.setAttribute('id', id);
    const level = HEADING_LEVELS[heading.nodeName];
    const text = ownText(heading, isHeading).trim();
    this.entries.push({ id, text, level, n: level === 2 ? ++this.numbered : null, block: index });
  }

  footnote(note, index, root) {
    for (const id of footnoteIds(note, root.parentElement)) if (!this.owner.has(id)) this.owner.set(id, index);
  }

  // Whether `id` names a place of the body (a heading, a footnote): true, false, or null while the
  // body is still read and the place may come further on.
  place(id) {
    if (this.blockOf(id) >= 0) return true;
    return this.done ? false : null;
  }

  // The block that holds the place `id`, or -1.
  blockOf(id) {
    const heading = /^s-([1-9][0-9]*)$/.exec(id);
    if (heading) return this.entries[Number(heading[1]) - 1]?.block ?? -1;
    return this.owner.get(id) ?? -1;
  }

  // Block i as the sanitiser takes it (see cleanBlocks).
  part(i) {
    const block = this.blocks[i];
    const container = block.container >= 0 ? this.containers[block.container] : null;
    let laterRows = 0;
    if (block.row >= 0) laterRows = container.closed ? container.rows - block.row - 1 : UNKNOWN_ROWS;
    return { nodes: block.nodes, owns: (id) => this.owner.get(id) === i, laterRows };
  }

  // The blocks [from, to) as the page keeps them, each a DocumentFragment of `doc`.
  clean(from, to, doc) {
    const parts = [];
    for (let i = from; i < to; i++) parts.push(this.part(i));
    return cleanBlocks(parts, doc, (id) => this.place(id));
  }

  // The containers that block i stands in, from the outermost.
  chain(i) {
    const chain = [];
    for (let c = this.blocks[i].container; c >= 0; c = this.containers[c].parent) chain.push(c);
    return chain.reverse();
  }

  // Container c's element, empty, in `doc`.
  shell(c, doc) {
    const template = doc.createElement('template');
    template.innerHTML = this.containers[c].shell;
    return template.content.firstElementChild;
  }
}

// The body `html` as the page shows it when it is written whole: an element of `doc` (by default an
// inert document) holding what the body keeps, its headings numbered, and the entries of its table
// of contents { id, text, level }. The stored text is not changed. What the element holds is one
// balanced piece of markup: a stray closing tag in the body cannot close the element that holds it.
export function readBody(html, doc = null) {
  const source = new BodySource(html, { whole: true });
  source.read(Infinity);
  doc ??= source.win.document.implementation.createHTMLDocument('');
  const root = doc.createElement('div');
  const fragments = source.clean(0, source.blocks.length, doc);
  // The containers open where the next block goes: [container, its element].
  const open = [];
  fragments.forEach((fragment, i) => {
    const chain = source.chain(i);
    let k = 0;
    while (k < open.length && k < chain.length && open[k][0] === chain[k]) k++;
    open.length = k;
    for (; k < chain.length; k++) {
      const element = source.shell(chain[k], doc);
      (open.at(-1)?.[1] ?? root).append(element);
      open.push([chain[k], element]);
    }
    (open.at(-1)?.[1] ?? root).append(fragment);
  });
  const headings = source.entries.map(({ id, text, level, n }) => ({ id, text, level, n }));
  return { body: root, headings };
}

// A footnote's body, by the class the sanitiser keeps (DOMPurify trims an attribute's value).
const isFootnoteBody = (element) =>
  element.nodeName === 'SPAN' && element.getAttribute('class')?.trim() === 'fn-body';

// The texts of the footnotes of a body read by `readBody`, in order, each trimmed; a footnote
// inside another is part of its text.
function footnoteTexts(body) {
  return outermost(body, isFootnoteBody).map((note) => note.textContent.trim());
}

// The texts of the footnotes of the body `html` as the page shows them (what `footnoteTexts` reads
// from the body that `readBody` keeps), for the search's excerpts of many bodies at once: the body
// is only parsed, inertly and as the sanitiser parses it, and only its footnotes, outside what the
// sanitiser drops whole, go through the sanitiser, which is what takes the time.
export function bodyFootnoteTexts(html) {
  const win = bodyWindow();
  const parsed = new win.DOMParser().parseFromString(typeof html === 'string' ? html : '', 'text/html');
  const notes = parsed.body ? outermost(parsed.body, isFootnoteBody, droppedWhole) : [];
  if (notes.length === 0) return [];
  return footnoteTexts(readBody(notes.map((note) => note.outerHTML).join('')).body);
}
