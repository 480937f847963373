// What a stored body keeps when the article page shows it, and what the page reads from it. A body
// is the site's HTML (or a pack's), written into the page as markup; DOMPurify reads it in an inert
// document and keeps only the markup of an essay: text and headings, lists, tables, quotations,
// emphasis, links to the web or to a place in the body itself, pictures carried in the body, and the
// footnotes that the style sheet opens and closes. Nothing kept can load, run, restyle the page,
// submit, reload, move the window or act as one of the page's own controls.
//
// Everything the page reads of a body (its headings for the table of contents, the texts of its
// footnotes for the search) is read from that same document, as the reader sees it, in one pass.
import createDOMPurify from 'dompurify';

import { cutText } from './markup.js';
import { PART_WEIGHT, weigh } from './parts.js';

const TAGS = [
  'a', 'abbr', 'b', 'bdi', 'bdo', 'blockquote', 'br', 'caption', 'cite', 'code', 'col', 'colgroup',
  'dd', 'del', 'dfn', 'div', 'dl', 'dt', 'em', 'figcaption', 'figure', 'h1', 'h2', 'h3', 'h4', 'h5',
  'h6', 'hr', 'i', 'img', 'ins', 'kbd', 'li', 'mark', 'ol', 'p', 'pre', 'q', 's', 'samp', 'small',
  'span', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'u', 'ul',
  'var', 'wbr',
  // Only as parts of a footnote (below).
  'input', 'label',
];

// Every other attribute goes: event handlers, `style`, `data-*` (the page's own actions), `aria-*`,
// `name`, `target`, `srcdoc`, `ping`, form attributes.
const ATTRIBUTES = [
  'href', 'src', 'alt', 'title', 'dir', 'lang', 'cite', 'datetime', 'colspan', 'rowspan', 'scope',
  'start', 'reversed', 'id', 'class', 'type', 'for',
];

// What the sanitiser drops together with all it holds, its text included: DOMPurify's own list,
// given here so that the search's reading of footnotes (below) skips the same elements. Of these,
// the body keeps `colgroup` and `thead`.
const DROPPED_WHOLE = [
  'annotation-xml', 'audio', 'colgroup', 'desc', 'foreignobject', 'head', 'iframe', 'math', 'mi',
  'mn', 'mo', 'ms', 'mtext', 'noembed', 'noframes', 'noscript', 'plaintext', 'script',
  'selectedcontent', 'style', 'svg', 'template', 'thead', 'title', 'video', 'xmp',
];
const SKIPPED_WHOLE = new Set(DROPPED_WHOLE.filter((tag) => !TAGS.includes(tag)));

const FOOTNOTE_CLASSES = new Set(['fn', 'fn-body']);
// The id of a footnote's checkbox, which its label names: never one of the page's own ids.
const FOOTNOTE_ID = /^fn-[\w-]+$/;
// The levels of the headings that the table of contents lists.
const HEADING_LEVELS = Object.freeze({ H2: 2, H3: 3 });
// Browsers drop white space and control characters inside an address before reading its scheme.
const URL_NOISE = /[\u0000-\u0020\u007f-\u009f]/g;
const WEB = /^https?:/i;
// A link goes to the web or to a place in the page (of a link, only a place in the body stays).
const LINK = /^(?:https?:|#)/i;
// A picture comes with the body, and only as a picture that is drawn as it is: no SVG, which can
// take the window minutes to draw.
const PICTURE = /^data:image\/(?:png|jpeg|gif|webp)[;,]/i;
// A title shows as a tooltip, which the windowing toolkit lays out in the program's own process:
// it is cut to this many UTF-16 units and an ellipsis.
const TITLE_LENGTH = 200;
// The spans a table cell keeps, as a plain number of columns or rows: every essay's table fits
// them, while a few cells spanning thousands of rows and columns cost WebKit minutes of table
// layout. A span outside them goes, and the cell spans one.
const SPAN = /^[0-9]+$/;
const MOST_SPANNED = Object.freeze({ colspan: 100, rowspan: 500 });

// Decides an attribute that the list above lets through, by its element: ids only on footnote
// checkboxes (the table of contents numbers the headings itself), classes only of footnotes, a
// checkbox only. Links to a place in the page are kept here and decided once the body's own places
// are known.
function keepAttribute(node, data) {
  const tag = node.nodeName;
  const value = data.attrValue;
  let keep = true;
  switch (data.attrName) {
    case 'href':
    case 'cite':
      keep = LINK.test(value.replace(URL_NOISE, ''));
      break;
    case 'src':
      keep = tag === 'IMG' && PICTURE.test(value.replace(URL_NOISE, ''));
      break;
    case 'title':
      data.attrValue = cutText(value, TITLE_LENGTH);
      break;
    case 'id':
      keep = tag === 'INPUT' && FOOTNOTE_ID.test(value);
      break;
    case 'class':
      keep = tag === 'SPAN' && FOOTNOTE_CLASSES.has(value);
      break;
    case 'type':
      keep = tag === 'INPUT' && value.toLowerCase() === 'checkbox';
      break;
    case 'for':
      keep = tag === 'LABEL' && FOOTNOTE_ID.test(value);
      break;
    case 'colspan':
    case 'rowspan': {
      const span = SPAN.test(value) ? Number(value) : 0;
      keep = (tag === 'TD' || tag === 'TH') && span >= 1 && span <= MOST_SPANNED[data.attrName];
      if (keep) data.attrValue = String(span);
      break;
    }
    default:
      break;
  }
  if (!keep) data.keepAttr = false;
}

const CONFIG = Object.freeze({
  ALLOWED_TAGS: TAGS,
  ALLOWED_ATTR: ATTRIBUTES,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  FORBID_CONTENTS: DROPPED_WHOLE,
  RETURN_DOM: true,
});

const isFootnote = (element) =>
  element?.nodeName === 'SPAN' && element.getAttribute('class') === 'fn';

// A footnote is a `span.fn` holding its checkbox, the checkbox's label and its `span.fn-body`: a
// checkbox or a label anywhere else goes (the label's text stays). A checkbox keeps its id, and a
// label its `for`, only when the label names a checkbox of its own footnote, and the id is no
// earlier footnote's: a label cannot work another footnote, nor anything of the page. Gives the
// ids kept, which `kept` (the ids of the footnotes before `body`) gathers.
function keepFootnoteParts(body, kept = new Set()) {
  for (const input of body.querySelectorAll('input')) {
    if (!isFootnote(input.parentElement) || input.getAttribute('type') !== 'checkbox') input.remove();
  }
  for (const label of body.querySelectorAll('label')) {
    if (!isFootnote(label.parentElement)) label.replaceWith(...label.childNodes);
  }
  for (const note of body.querySelectorAll('span.fn')) {
    const boxes = [];
    const labels = [];
    for (const part of note.children) {
      if (part.nodeName === 'INPUT') boxes.push(part);
      else if (part.nodeName === 'LABEL') labels.push(part);
    }
    const named = new Set(labels.map((label) => label.getAttribute('for')));
    const own = new Set();
    for (const box of boxes) {
      const id = box.getAttribute('id');
      if (id !== null && named.has(id) && !kept.has(id)) {
        kept.add(id);
        own.add(id);
      } else {
        box.removeAttribute('id');
      }
    }
    for (const label of labels) if (!own.has(label.getAttribute('for'))) label.removeAttribute('for');
  }
  return kept;
}

// The elements under `root` in document order that `take` accepts, without descending into them
// nor into those that `skip` accepts: one walk, so that an element nested in a taken one is neither
// taken nor visited again.
function outermost(root, take, skip = () => false) {
  const found = [];
  let node = root.firstElementChild;
  while (node) {
    if (take(node)) {
      found.push(node);
    } else if (node.firstElementChild && !skip(node)) {
      node = node.firstElementChild;
      continue;
    }
    while (node && node !== root && !node.nextElementSibling) node = node.parentElement;
    node = node === root || !node ? null : node.nextElementSibling;
  }
  return found;
}

// The text of `element` as the reader sees it, without the text of the elements inside it that
// `skip` accepts (they are read on their own).
function ownText(element, skip) {
  let text = '';
  const walker = element.ownerDocument.createTreeWalker(element, 5 /* elements and texts */, {
    acceptNode: (node) => (node !== element && node.nodeType === 1 && skip(node) ? 2 : 1),
  });
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === 3) text += node.data;
  }
  return text;
}

// A cell spans no more rows than its table section has from its own row on: its `rowspan` is
// lowered to that (and dropped where that is one row). One pass over each section that holds such
// a cell, so that a table of thousands of rows is read once. A section read in parts has its rows
// directly in `root`, and `laterRows` more after them that are still to be read.
function clampRowSpans(root, laterRows = 0) {
  const left = new Map(); // row -> the rows of its section from it on
  for (const cell of root.querySelectorAll('td[rowspan], th[rowspan]')) {
    const row = cell.parentElement;
    if (row?.nodeName === 'TR' && !left.has(row)) {
      const section = row.parentElement;
      const rows = [...section.children].filter((child) => child.nodeName === 'TR');
      const later = section === root ? laterRows : 0;
      rows.forEach((sibling, i) => left.set(sibling, rows.length - i + later));
    }
    const most = left.get(row) ?? 1;
    if (Number(cell.getAttribute('rowspan')) <= most) continue;
    if (most > 1) cell.setAttribute('rowspan', String(most));
    else cell.removeAttribute('rowspan');
  }
}

// What the window's line breaking is given at most without a place to break: a word of a million
// letters, or a letter with thousands of marks (one character to line breaking, which no style rule
// can break), holds the page still for seconds while WebKit lays it out. Such a run is cut into
// pieces of this many UTF-16 units, with a break opportunity (`wbr`) between them; the text the
// reader reads is unchanged.
const LONGEST_WORD = 60;
const MOST_MARKS = 30;
const LONG_RUN = new RegExp(`\\S{${LONGEST_WORD + 1}}|\\p{M}{${MOST_MARKS + 1}}`, 'u');
const MARK = /\p{M}/u;
const SPACE = /\s/;

// The places in `text` where a run of letters without a space reaches LONGEST_WORD, or a run of
// marks MOST_MARKS, never between the halves of a pair.
function runCuts(text) {
  const cuts = [];
  let word = 0;
  let marks = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xdc00 && unit <= 0xdfff) continue; // the second half of a pair: counted with the first
    const char = text[i];
    if (SPACE.test(char)) {
      word = 0;
      marks = 0;
      continue;
    }
    if (word >= LONGEST_WORD || (marks >= MOST_MARKS && MARK.test(char))) {
      cuts.push(i);
      word = 0;
      marks = 0;
    }
    word += 1;
    marks = MARK.test(char) ? marks + 1 : 0;
  }
  return cuts;
}

// Cuts every over-long run of the texts of `body` as above.
function breakLongRuns(body) {
  const doc = body.ownerDocument;
  const long = [];
  const walker = doc.createTreeWalker(body, 4 /* texts */);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.data.length > MOST_MARKS && LONG_RUN.test(node.data)) long.push(node);
  }
  for (const node of long) {
    const text = node.data;
    const pieces = [];
    let from = 0;
    for (const cut of runCuts(text)) {
      pieces.push(doc.createTextNode(text.slice(from, cut)), doc.createElement('wbr'));
      from = cut;
    }
    pieces.push(doc.createTextNode(text.slice(from)));
    node.replaceWith(...pieces);
  }
}

const isHeading = (element) => Object.hasOwn(HEADING_LEVELS, element.nodeName);

// Numbers the second- and third-level headings of `root` in document order, after the `before`
// headings read already: "s-1", "s-2", …, as their ids. Gives one entry { id, text, level } per
// heading, its text plain and trimmed (the text of a heading inside another is its own entry's).
function numberHeadings(root, before) {
  const headings = [];
  for (const heading of root.querySelectorAll('h2, h3')) {
    const id = `s-${before + headings.length + 1}`;
    heading.setAttribute('id', id);
    const text = ownText(heading, isHeading).trim();
    headings.push({ id, text, level: HEADING_LEVELS[heading.nodeName] });
  }
  return headings;
}

function makePurifier(win) {
  const purifier = createDOMPurify(win);
  if (!purifier.isSupported) throw new Error('DOMPurify cannot work in this window');
  purifier.setConfig(CONFIG);
  purifier.addHook('uponSanitizeAttribute', keepAttribute);
  return purifier;
}

let purifier = null;
let reader = null; // the window whose parser reads bodies

// Reads bodies with the parser of `win` from now on; by default the page's own window does.
export function readBodiesWith(win) {
  purifier = makePurifier(win);
  reader = win;
}

const HTML_NS = 'http://www.w3.org/1999/xhtml';

// Whether an element too heavy for a part is written empty and then filled: not a heading nor a
// footnote, which are read whole (the table of contents and the footnote's parts need all of it).
const splits = (node) =>
  node.nodeType === 1 &&
  node.firstChild !== null &&
  !isHeading(node) &&
  !(node.nodeName === 'SPAN' && node.getAttribute('class')?.trim() === 'fn');

// A stored body read and written in parts, so that no step of a long body holds the page for long:
// the body is parsed once, inertly, as the sanitiser parses it; then each part goes through the
// sanitiser apart, gets what the page adds (numbered headings, footnotes whose labels work their
// own boxes only, spans and words within bounds), and is written at the end of the element it
// belongs in under `root` (an element of any document), as markup parsed in a template, so that
// rows and cells stay in their tables. The parts together are the body that the sanitiser keeps of
// the whole. A link to a place of the body further on is written without its address, which
// `finish` gives it once the whole body is read.
export class BodyReader {
  constructor(html, root) {
    if (!purifier) readBodiesWith(window);
    const text = typeof html === 'string' ? html : '';
    const doc = new reader.DOMParser().parseFromString(text, 'text/html');
    const body = doc.body ?? doc.createElement('body');
    // The parser drops white space at the start of a document; the sanitiser keeps it.
    const leading = /^[\r\n\t ]+/.exec(text)?.[0];
    if (leading) body.insertBefore(doc.createTextNode(leading), body.firstChild);
    this.doc = doc;
    this.root = root;
    // Where reading stands: for each element being filled, the next node of the body to read into
    // it, the element written for it, and the rows (of a table section) still to read in it.
    this.stack = [{ next: body.firstChild, into: root, rows: 0 }];
    this.headings = 0;
    // The ids of the body's places read so far, headings' and footnotes' (a footnote's id is no
    // earlier footnote's).
    this.places = new Set();
    this.links = 0; // the links written so far
    this.pending = []; // [link's position among them, place] of the links to places not yet read
  }

  get done() {
    return this.stack.length === 0;
  }

  // Reads and writes about `weight` of the body; gives the entries of the headings written.
  // With no bound (Infinity), the whole body is read and written as one part.
  read(weight = PART_WEIGHT) {
    const whole = weight === Infinity;
    const headings = [];
    let used = 0;
    while (used < weight && this.stack.length > 0) {
      const top = this.stack.at(-1);
      if (top.next === null) {
        this.stack.pop();
        continue;
      }
      const batch = [];
      let batchWeight = 0;
      while (top.next !== null && used + batchWeight < weight) {
        const node = top.next;
        const nodeWeight = whole ? 0 : weigh(node);
        if (nodeWeight > PART_WEIGHT && splits(node)) {
          if (batch.length === 0) {
            top.next = node.nextSibling;
            this.open(node, top.into, headings);
            used += 1;
          }
          break;
        }
        batch.push(node);
        batchWeight += nodeWeight;
        top.next = node.nextSibling;
        if (node.nodeName === 'TR') top.rows -= 1;
      }
      if (batch.length > 0) {
        this.write(batch, top.into, top.rows, headings);
        used += batchWeight;
      }
    }
    return headings;
  }

  // Writes the element `node` of the body empty into `into`, and reads what it holds next: into
  // the element written, or, where the sanitiser drops the element and keeps what it holds, into
  // `into`; what the sanitiser drops whole is not read.
  open(node, into, headings) {
    const [kept] = this.write([node.cloneNode(false)], into, 0, headings);
    let target = null;
    if (kept !== undefined) target = kept;
    else if (node.namespaceURI === HTML_NS && !SKIPPED_WHOLE.has(node.localName)) target = into;
    if (target === null) return;
    let rows = 0;
    for (let child = node.firstElementChild; child; child = child.nextElementSibling) {
      if (child.nodeName === 'TR') rows += 1;
    }
    this.stack.push({ next: node.firstChild, into: target, rows });
  }

  // Sanitises the nodes `batch` of the body together, as one piece of markup, and writes what they
  // keep at the end of `into`; gives the elements written there.
  write(batch, into, laterRows, headings) {
    const wrapper = this.doc.createElement('div');
    for (const node of batch) wrapper.appendChild(node);
    const part = purifier.sanitize(wrapper).firstElementChild;
    if (!part) return [];
    clampRowSpans(part, laterRows);
    keepFootnoteParts(part, this.places);
    const found = numberHeadings(part, this.headings);
    this.headings += found.length;
    headings.push(...found);
    this.keepInnerLinks(part, found);
    const template = into.ownerDocument.createElement('template');
    template.innerHTML = part.innerHTML;
    // Cut in the markup as parsed anew: a text's neighbours are one text there, and no list of an
    // element's children is kept live, which would make each piece's insertion cost the whole list.
    breakLongRuns(template.content);
    const written = [];
    for (let e = template.content.firstElementChild; e; e = e.nextElementSibling) written.push(e);
    into.append(template.content);
    return written;
  }

  // A link of the body keeps only what acts inside the body: a web address, or one of the body's
  // own places (a heading, a footnote), written as the page looks it up; any other address (one of
  // the page's routes, another page, a place the body does not have) goes, and its text stays.
  keepInnerLinks(part, found) {
    for (const heading of found) this.places.add(heading.id);
    for (const link of part.querySelectorAll('a')) {
      const position = this.links++;
      if (!link.hasAttribute('href')) continue;
      const address = link.getAttribute('href').replace(URL_NOISE, '');
      if (WEB.test(address)) continue;
      const place = address.slice(1);
      if (address.startsWith('#') && this.places.has(place)) {
        link.setAttribute('href', `#${place}`);
        continue;
      }
      link.removeAttribute('href');
      if (address.startsWith('#')) this.pending.push([position, place]);
    }
  }

  // Once the whole body is written: the links to places further on that the body has.
  finish() {
    if (this.pending.length === 0) return;
    const links = this.root.querySelectorAll('a');
    for (const [position, place] of this.pending) {
      if (this.places.has(place)) links[position]?.setAttribute('href', `#${place}`);
    }
    this.pending = [];
  }
}

// The body `html` as the page shows it: an element of an inert document holding what the body
// keeps, its headings numbered, and the entries of its table of contents. The stored text is not
// changed. What the element holds is one balanced piece of markup: a stray closing tag in the body
// cannot close the element that holds it.
export function readBody(html) {
  if (!purifier) readBodiesWith(window);
  const container = reader.document.implementation.createHTMLDocument('').createElement('div');
  const read = new BodyReader(html, container);
  const headings = [];
  while (!read.done) headings.push(...read.read(Infinity));
  read.finish();
  return { body: container, headings };
}

// A footnote's body, by the class the sanitiser keeps (DOMPurify trims an attribute's value).
const isFootnoteBody = (element) =>
  element.nodeName === 'SPAN' && element.getAttribute('class')?.trim() === 'fn-body';
const droppedWhole = (element) => SKIPPED_WHOLE.has(element.localName.toLowerCase());

// The texts of the footnotes of a body read by `readBody`, in order, each trimmed; a footnote
// inside another is part of its text.
export function footnoteTexts(body) {
  return outermost(body, isFootnoteBody).map((note) => note.textContent.trim());
}

// The texts of the footnotes of the body `html` as the page shows them (what `footnoteTexts` reads
// from the body that `readBody` keeps), for the search's excerpts of many bodies at once: the body
// is only parsed, inertly and as the sanitiser parses it, and only its footnotes, outside what the
// sanitiser drops whole, go through the sanitiser, which is what takes the time.
export function bodyFootnoteTexts(html) {
  if (!purifier) readBodiesWith(window);
  const parsed = new reader.DOMParser().parseFromString(typeof html === 'string' ? html : '', 'text/html');
  const notes = parsed.body ? outermost(parsed.body, isFootnoteBody, droppedWhole) : [];
  if (notes.length === 0) return [];
  return footnoteTexts(readBody(notes.map((note) => note.outerHTML).join('')).body);
}
