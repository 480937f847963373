// What a stored body keeps when the article page shows it. A body is the site's HTML (or a pack's),
// written into the page as markup; DOMPurify reads it in an inert document and keeps only the markup
// of an essay: text and headings, lists, tables, quotations, emphasis, links to the web or to a place
// in the body itself, pictures carried in the body, and the footnotes that the style sheet opens and
// closes. Nothing kept can load, run, restyle the page, submit, reload, move the window or act as one
// of the page's own controls.
//
// The sanitiser is applied to a body block by block (body-source.js cuts a body into blocks and
// keeps what the page reads of it: its headings, the owners of its footnotes' ids): every block,
// whenever it is written, keeps what these rules let it keep, and no more.
import createDOMPurify from 'dompurify';

import { cutText } from './markup.js';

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
// given here so that what the page reads of a body as parsed (body-source.js: its headings, its
// footnotes for the search) skips the same elements. Of these, the body keeps `colgroup` and
// `thead`.
const DROPPED_WHOLE = [
  'annotation-xml', 'audio', 'colgroup', 'desc', 'foreignobject', 'head', 'iframe', 'math', 'mi',
  'mn', 'mo', 'ms', 'mtext', 'noembed', 'noframes', 'noscript', 'plaintext', 'script',
  'selectedcontent', 'style', 'svg', 'template', 'thead', 'title', 'video', 'xmp',
];
const SKIPPED_WHOLE = new Set(DROPPED_WHOLE.filter((tag) => !TAGS.includes(tag)));

const FOOTNOTE_CLASSES = new Set(['fn', 'fn-body']);
// The id of a footnote's checkbox, which its label names: never one of the page's own ids.
const FOOTNOTE_ID = /^fn-[\w-]+$/;
// The ids that the page gives the headings the table of contents lists: "s-1", "s-2", … in order.
const HEADING_ID = /^s-[1-9][0-9]*$/;
// The levels of the headings that the table of contents lists.
export const HEADING_LEVELS = Object.freeze({ H2: 2, H3: 3 });
export const isHeading = (element) => Object.hasOwn(HEADING_LEVELS, element.nodeName);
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
// checkboxes and on the headings that the page has numbered (it gives every heading of the body its
// number before the sanitiser reads it, so no id of the body's own is left on one), classes only of
// footnotes, a checkbox only. Links to a place in the page are kept here and decided once the body's
// own places are known.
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
      keep = (tag === 'INPUT' && FOOTNOTE_ID.test(value)) || (isHeading(node) && HEADING_ID.test(value));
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
// label its `for`, only when the label names a checkbox of its own footnote, and the block `body`
// owns the id (`owns(id)`: the id is no earlier block's footnote's) and no earlier footnote of the
// block has it: a label cannot work another footnote, nor anything of the page.
function keepFootnoteParts(body, owns) {
  for (const input of body.querySelectorAll('input')) {
    if (!isFootnote(input.parentElement) || input.getAttribute('type') !== 'checkbox') input.remove();
  }
  for (const label of body.querySelectorAll('label')) {
    if (!isFootnote(label.parentElement)) label.replaceWith(...label.childNodes);
  }
  const kept = new Set();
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
      if (id !== null && named.has(id) && !kept.has(id) && owns(id)) {
        kept.add(id);
        own.add(id);
      } else {
        box.removeAttribute('id');
      }
    }
    for (const label of labels) if (!own.has(label.getAttribute('for'))) label.removeAttribute('for');
  }
}

// The ids that the footnote `note` (a `span.fn` of a body as parsed) declares, unless the sanitiser
// drops it whole (looked for below `root`): the id of each of its checkboxes that a label of the same footnote names, as the
// sanitiser reads them (values trimmed). The ids that the sanitiser lets a footnote keep are among
// them.
export function footnoteIds(note, root = null) {
  if (insideDropped(note, root)) return [];
  const ids = [];
  const named = new Set();
  for (let part = note.firstElementChild; part; part = part.nextElementSibling) {
    if (part.localName === 'label') named.add(part.getAttribute('for')?.trim());
  }
  for (let part = note.firstElementChild; part; part = part.nextElementSibling) {
    const id = part.getAttribute('id')?.trim();
    if (part.localName === 'input' && part.getAttribute('type')?.trim() === 'checkbox' && FOOTNOTE_ID.test(id) && named.has(id)) {
      ids.push(id);
    }
  }
  return ids;
}

// The elements under `root` in document order that `take` accepts, without descending into them
// nor into those that `skip` accepts: one walk, so that an element nested in a taken one is neither
// taken nor visited again.
export function outermost(root, take, skip = () => false) {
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

// Whether the sanitiser drops `element` together with all it holds.
export const droppedWhole = (element) => SKIPPED_WHOLE.has(element.localName.toLowerCase());

// Whether `element` is inside an element that the sanitiser drops whole, below `root` (by default
// anywhere).
export function insideDropped(element, root = null) {
  for (let up = element.parentElement; up && up !== root; up = up.parentElement) if (droppedWhole(up)) return true;
  return false;
}

// The text of `element` as the reader sees it, without the text of the elements inside it that
// `skip` accepts (they are read on their own) nor of those that the sanitiser drops whole.
export function ownText(element, skip) {
  let text = '';
  const walker = element.ownerDocument.createTreeWalker(element, 5 /* elements and texts */, {
    acceptNode: (node) => (node !== element && node.nodeType === 1 && (skip(node) || droppedWhole(node)) ? 2 : 1),
  });
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === 3) text += node.data;
  }
  return text;
}

// A cell spans no more rows than its table section has from its own row on: its `rowspan` is
// lowered to that (and dropped where that is one row). One pass over each section that holds such
// a cell, so that a table of thousands of rows is read once. A section read in blocks has its rows
// directly in `root`, and `laterRows` more after them in the blocks that follow.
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

// Where `text` may be cut into pieces of at most `most` UTF-16 units: after a space in the last
// quarter of the piece when there is one, else never between the halves of a pair nor before a
// mark. Gives the length of the first piece.
export function textCut(text, most) {
  if (text.length <= most) return text.length;
  for (let i = most; i > (most * 3) / 4; i--) if (SPACE.test(text[i - 1])) return i;
  let cut = most;
  while (cut > 1 && (/[\udc00-\udfff]/.test(text[cut]) || MARK.test(text[cut]))) cut -= 1;
  return cut;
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

// The window whose parser reads bodies, inertly, as the sanitiser parses them.
export function bodyWindow() {
  if (!purifier) readBodiesWith(window);
  return reader;
}

// What the sanitiser makes of the element `element` of a parsed body as a container of blocks
// written apart (body-source.js): its markup without what it holds when it keeps it, null when it
// drops it and keeps what it holds in its place, or false when it drops it whole.
export function shellOf(element) {
  bodyWindow();
  const shell = element.cloneNode(false);
  const wrapper = element.ownerDocument.createElement('div');
  wrapper.append(shell);
  const kept = purifier.sanitize(wrapper).firstElementChild?.firstElementChild;
  if (kept) return kept.outerHTML;
  return droppedWhole(element) ? false : null;
}

// A link of the body keeps only what acts inside the body: a web address, or one of the body's own
// places (a heading, a footnote), written as the page looks it up; any other address (one of the
// page's routes, another page, a place the body does not have) goes, and its text stays. A place
// that the body may still have further on, in what is not read yet (`place(id)` is null), is named
// in the link's `data-place` for the writer to give it once the body is read.
function keepInnerLinks(part, place) {
  for (const link of part.querySelectorAll('a')) {
    if (!link.hasAttribute('href')) continue;
    const address = link.getAttribute('href').replace(URL_NOISE, '');
    if (WEB.test(address)) continue;
    link.removeAttribute('href');
    if (!address.startsWith('#')) continue;
    const id = address.slice(1);
    const known = place(id);
    if (known) link.setAttribute('href', `#${id}`);
    else if (known === null) link.setAttribute('data-place', id);
  }
}

// The blocks `blocks` of one body, as parsed (body-source.js), sanitised together and each given
// what the page adds: footnotes whose labels work their own boxes only (`owns(id)`), spans within
// their table section (`laterRows` rows follow the block's own in its section), links to the body's
// own places (`place(id)`: true, false, or null while unknown), words within bounds. A block is
// { nodes, owns, laterRows }, its nodes those of the parsed body or texts. Gives for each block its
// markup parsed anew in `doc` (as markup parsed in a template, so that rows and cells stay in their
// tables): a DocumentFragment.
export function cleanBlocks(blocks, doc, place) {
  bodyWindow();
  if (blocks.length === 0) return [];
  const raw = blocks.flatMap((block) => block.nodes).find((node) => typeof node !== 'string')?.ownerDocument ??
    new reader.DOMParser().parseFromString('', 'text/html');
  const wrapper = raw.createElement('div');
  for (const block of blocks) {
    const box = raw.createElement('div');
    for (const node of block.nodes) box.append(typeof node === 'string' ? raw.createTextNode(node) : node.cloneNode(true));
    wrapper.append(box);
  }
  let boxes = [];
  for (let box = purifier.sanitize(wrapper).firstElementChild?.firstElementChild; box; box = box.nextElementSibling) {
    boxes.push(box);
  }
  // Each block is a plain `div` there, which the sanitiser keeps; were one dropped, the blocks go
  // through it one by one.
  if (boxes.length !== blocks.length) {
    if (blocks.length === 1) boxes = [raw.createElement('div')];
    else return blocks.flatMap((block) => cleanBlocks([block], doc, place));
  }
  return boxes.map((box, i) => {
    const block = blocks[i];
    clampRowSpans(box, block.laterRows ?? 0);
    keepFootnoteParts(box, block.owns);
    keepInnerLinks(box, place);
    const template = doc.createElement('template');
    template.innerHTML = box.innerHTML;
    // Cut in the markup as parsed anew: a text's neighbours are one text there, and no list of an
    // element's children is kept live, which would make each piece's insertion cost the whole list.
    breakLongRuns(template.content);
    return template.content;
  });
}
