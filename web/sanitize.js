// What a stored body keeps when the article page shows it. A body is the site's HTML (or a pack's),
// written into the page as markup; DOMPurify reads it in an inert document and keeps only the
// markup of an essay: text and headings, lists, tables, quotations, emphasis, links to the web or
// inside the page, pictures carried in the body itself, and the footnotes that the style sheet
// opens and closes. Nothing kept can load, run, restyle the page, submit, reload or move the window.
import createDOMPurify from 'dompurify';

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

const FOOTNOTE_CLASSES = new Set(['fn', 'fn-body']);
// The ids that the table of contents gives headings ("s-1", "s-2", …).
const HEADING_ID = /^s-[0-9]+$/;
const HEADING = /^H[1-6]$/;
// Browsers drop white space and control characters inside an address before reading its scheme.
const URL_NOISE = /[\u0000-\u0020\u007f-\u009f]/g;
// A link goes to the web or to a place in the page; a picture comes with the body.
const LINK = /^(?:https?:|#)/i;
const PICTURE = /^data:image\//i;

// Decides an attribute that the list above lets through, by its element: ids only where the table
// of contents and the footnotes need them, classes only of footnotes, a checkbox only.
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
    case 'id':
      keep = tag === 'INPUT' || (HEADING.test(tag) && HEADING_ID.test(value));
      break;
    case 'class':
      keep = tag === 'SPAN' && FOOTNOTE_CLASSES.has(value);
      break;
    case 'type':
      keep = tag === 'INPUT' && value.toLowerCase() === 'checkbox';
      break;
    case 'for':
      keep = tag === 'LABEL';
      break;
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
  RETURN_DOM: true,
});

const isFootnote = (element) =>
  element?.nodeName === 'SPAN' && element.getAttribute('class') === 'fn';

// A footnote is a `span.fn` holding its checkbox, the checkbox's label and its `span.fn-body`: a
// checkbox or a label anywhere else goes (the label's text stays).
function keepFootnoteParts(body) {
  for (const input of body.querySelectorAll('input')) {
    if (!isFootnote(input.parentElement) || input.getAttribute('type') !== 'checkbox') input.remove();
  }
  for (const label of body.querySelectorAll('label')) {
    if (!isFootnote(label.parentElement)) label.replaceWith(...label.childNodes);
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

// Reads bodies with the parser of `win` from now on; by default the page's own window does.
export function readBodiesWith(win) {
  purifier = makePurifier(win);
}

// The body `html` as the page may show it. The result is one balanced piece of markup: a stray
// closing tag in the body cannot close the element that holds it. The stored text is not changed.
export function sanitizeBody(html) {
  purifier ??= makePurifier(window);
  const body = purifier.sanitize(html);
  keepFootnoteParts(body);
  return body.innerHTML;
}
