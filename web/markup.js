// Small builders of the page's markup text: escaping, the labels of article types, authors, read
// counts, folios and sizes, the link of a topic, and the list item that stands for one article in
// every list.
// They return text and keep no state; the views write what they build into the page.

import { hebrewNumeral } from './hebrew.js';

// The article type keys of the archive and their Hebrew labels.
export const TYPE_LABELS = Object.freeze({
  chabura: 'חבורה',
  article: 'מאמר',
  shiur: 'שיעור',
  kovetz: 'קובץ',
  heara: 'הערה',
});

const ANONYMOUS = 'עילום שם';
const NOT_STORED = 'לא במחשב';
const GROUPED = new Intl.NumberFormat('he-IL');
// Isolate marks that keep a number and its Latin unit in order inside Hebrew text.
const LTR_ISOLATE = '\u2066';
const POP_ISOLATE = '\u2069';

// `text` with & < > and the double quotation mark written as entities; the ampersand goes first, so
// nothing is unescaped. The apostrophe stays: every attribute value stands in double quotes.
export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// The Hebrew label of a type key, or the key itself when it has none.
export function typeLabel(key) {
  return Object.hasOwn(TYPE_LABELS, key) ? TYPE_LABELS[key] : key;
}

// The author as shown: "עילום שם" for an anonymous article or one without an author's name.
export function authorLabel(row) {
  const named = !row.anonymous && typeof row.author_name === 'string' && row.author_name !== '';
  return named ? row.author_name : ANONYMOUS;
}

// A read count above zero as shown: "קריאה אחת", or the count with grouped digits and "קריאות".
export function viewsLabel(n) {
  return n === 1 ? 'קריאה אחת' : `${GROUPED.format(n)} קריאות`;
}

const isEmpty = (part) => part === null || part === undefined || part === '' || part === 0;

// The list item of one article row: its title as a link, a byline of the parts that are present,
// and the excerpt (markup already) or else the escaped summary. `showSource` hides the main source
// where the list is already grouped by it.
export function articleItem(row, showSource = true, snippet = '') {
  const stored = Boolean(row.downloaded);
  const parts = [
    authorLabel(row),
    row.institution,
    showSource ? row.main_source : null,
    row.type !== 'chabura' ? typeLabel(row.type) : null,
    row.date_hebrew,
    row.views > 0 ? viewsLabel(row.views) : null,
    stored ? null : NOT_STORED,
  ];
  const byline = parts
    .filter((part) => !isEmpty(part))
    .map((part) => `<span>${escapeHtml(part)}</span>`)
    .join('');
  let excerpt = '';
  if (typeof snippet === 'string' && snippet !== '') {
    excerpt = `<p class="snip">${snippet}</p>`;
  } else if (typeof row.summary === 'string' && row.summary !== '') {
    excerpt = `<p class="snip">${escapeHtml(row.summary)}</p>`;
  }
  return (
    `<li class="${stored ? 'item' : 'item absent'}">` +
    `<a class="t" href="#/chabura/${escapeHtml(row.id)}">${escapeHtml(row.title)}</a>` +
    `<div class="by">${byline}</div>` +
    excerpt +
    '</li>'
  );
}

// The link of a topic page: the topic encoded as a URI component.
export const topicHref = (topic) => `#/topics/${encodeURIComponent(topic)}`;

// The heading of the folio group in which a tractate page lists the article: "כללי" when it has no
// folio, else "דף" with the folio in Hebrew letters and the side that `main_ref` ends with.
export function folioLabel(row) {
  const folio = row.daf_sort ? Math.trunc(row.daf_sort / 2) : 0;
  if (folio === 0) return 'כללי';
  const ref = typeof row.main_ref === 'string' ? row.main_ref : '';
  const side = ref.endsWith('a') ? ' ע״א' : ref.endsWith('b') ? ' ע״ב' : '';
  return `דף ${hebrewNumeral(folio)}${side}`;
}

// A size in bytes in decimal units: whole KB (never 0 KB for a non-zero size) below a million
// bytes, MB with one decimal from there, inside left-to-right isolate marks.
export function sizeLabel(bytes) {
  let text;
  if (!bytes) text = '0 KB';
  else if (bytes < 1_000_000) text = `${Math.max(1, Math.round(bytes / 1000))} KB`;
  else text = `${(bytes / 1_000_000).toFixed(1)} MB`;
  return LTR_ISOLATE + text + POP_ISOLATE;
}
