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
// ids kept.
function keepFootnoteParts(body) {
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
// a cell, so that a table of thousands of rows is read once.
function clampRowSpans(body) {
  const left = new Map(); // row -> the rows of its section from it on
  for (const cell of body.querySelectorAll('td[rowspan], th[rowspan]')) {
    const row = cell.parentElement;
    if (row?.nodeName === 'TR' && !left.has(row)) {
      const rows = [...row.parentElement.children].filter((child) => child.nodeName === 'TR');
      rows.forEach((sibling, i) => left.set(sibling, rows.length - i));
    }
    const most = left.get(row) ?? 1;
    if (Number(cell.getAttribute('rowspan')) <= most) continue;
    if (most > 1) cell.setAttribute('rowspan', String(most));
    else cell.removeAttribute('rowspan');
  }
}

const isHeading = (element) => Object.hasOwn(HEADING_LEVELS, element.nodeName);

// Numbers the second- and third-level headings of `body` in document order, "s-1", "s-2", …, as
// their ids. Gives one entry { id, text, level } per heading, its text plain and trimmed (the text
// of a heading inside another is its own entry's).
function numberHeadings(body) {
  const headings = [];
  for (const heading of body.querySelectorAll('h2, h3')) {
    const id = `s-${headings.length + 1}`;
    heading.setAttribute('id', id);
    const text = ownText(heading, isHeading).trim();
    headings.push({ id, text, level: HEADING_LEVELS[heading.nodeName] });
  }
  return headings;
}

// A link of the body keeps only what acts inside the body: a web address, or one of the body's own
// places (a heading, a footnote), written as the page looks it up; any other address (one of the
// page's routes, another page, a place the body does not have) goes, and its text stays.
function keepInnerLinks(body, places) {
  for (const link of body.querySelectorAll('a[href]')) {
    const address = link.getAttribute('href').replace(URL_NOISE, '');
    if (WEB.test(address)) continue;
    const place = address.slice(1);
    if (address.startsWith('#') && places.has(place)) link.setAttribute('href', `#${place}`);
    else link.removeAttribute('href');
  }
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

// The body `html` as the page shows it: an element of an inert document holding what the body
// keeps, its headings numbered, and the entries of its table of contents. The stored text is not
// changed. What the element holds is one balanced piece of markup: a stray closing tag in the body
// cannot close the element that holds it.
export function readBody(html) {
  if (!purifier) readBodiesWith(window);
  const body = purifier.sanitize(typeof html === 'string' ? html : '');
  clampRowSpans(body);
  const footnotes = keepFootnoteParts(body);
  const headings = numberHeadings(body);
  keepInnerLinks(body, new Set([...footnotes, ...headings.map((heading) => heading.id)]));
  return { body, headings };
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
