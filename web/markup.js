// Small builders of the page's markup text: escaping, left-to-right texts isolated in right-to-left
// lines, the labels of article types, authors, read counts, folios and sizes, the link of a topic,
// and the list item that stands for one article in every list.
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
const SPECIAL_RE = /[&<>"]/;

export function escapeHtml(text) {
  const value = String(text);
  // Most texts hold none of the four: a list of thousands of articles escapes tens of thousands.
  if (!SPECIAL_RE.test(value)) return value;
  return value
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

const HEBREW_LETTER = /[\u0590-\u05FF\uFB1D-\uFB4F]/;
const LATIN_OR_DIGIT = /[A-Za-z0-9]/;
// A path of this or another system: "/…", "~/…", "C:\…", "\\server\…".
const PATH = /^(?:~?\/|[A-Za-z]:[\\/]|\\\\)/;
// Punctuation that ends the sentence around a left-to-right run rather than the run itself.
const TRAILING_PUNCTUATION = /[.,;:!?]+$/;

// `text` escaped for markup, with its left-to-right parts isolated (an element with dir="ltr"), so
// that a right-to-left line shows them in their own order: a path, or a text without a Hebrew
// letter, whole; in other text, each run of words that hold a Latin letter or a digit and no Hebrew
// letter (with the blanks and signs between them, without the sentence's closing punctuation).
export function isolateLtr(text) {
  const value = String(text);
  const ltr = (part) => `<span dir="ltr">${escapeHtml(part)}</span>`;
  if (!LATIN_OR_DIGIT.test(value)) return escapeHtml(value);
  if (PATH.test(value) || !HEBREW_LETTER.test(value)) return ltr(value);
  // Words at even indexes, the blanks between them at odd ones; a run is [first, last] of words.
  const parts = value.split(/(\s+)/);
  const runs = [];
  let first = -1;
  let last = -1;
  for (let i = 0; i < parts.length; i += 2) {
    if (HEBREW_LETTER.test(parts[i])) {
      if (first >= 0) runs.push([first, last]);
      first = -1;
    } else if (LATIN_OR_DIGIT.test(parts[i])) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first >= 0) runs.push([first, last]);
  let out = '';
  let next = 0;
  for (const [from, to] of runs) {
    out += escapeHtml(parts.slice(next, from).join(''));
    const run = parts.slice(from, to + 1).join('');
    const punctuation = run.match(TRAILING_PUNCTUATION)?.[0] ?? '';
    out += ltr(run.slice(0, run.length - punctuation.length)) + escapeHtml(punctuation);
    next = to + 1;
  }
  return out + escapeHtml(parts.slice(next).join(''));
}

// `text` cut to `length` UTF-16 units with an ellipsis after it, never between the two halves of a
// pair; shorter text as it is.
export function cutText(text, length) {
  if (text.length <= length) return text;
  let end = length;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${text.slice(0, end)}…`;
}

// The length to which an error's text is cut where a line shows it: it may echo the site's own
// strings, of any length.
const ERROR_LENGTH = 200;

// An error's text inside a line of the page: cut, escaped and isolated, so that whatever the site's
// strings in it hold (another direction, a direction override) keeps to itself.
export const errorDetail = (text) => `<bdi>${escapeHtml(cutText(String(text), ERROR_LENGTH))}</bdi>`;

// A name of either direction (a file's, an address), escaped and isolated, so that it keeps its own
// order beside the words and names around it.
export const isolateName = (name) => `<bdi>${escapeHtml(name)}</bdi>`;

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

// The parts of an article row's byline that are present, each as text: author, institution, main
// source (unless `showSource` is false: the list is grouped by it), type, date and read count.
function bylineParts(row, showSource) {
  return [
    authorLabel(row),
    row.institution,
    showSource ? row.main_source : null,
    row.type !== 'chabura' ? typeLabel(row.type) : null,
    row.date_hebrew,
    row.views > 0 ? viewsLabel(row.views) : null,
  ].filter((part) => !isEmpty(part));
}

// The length to which each text of a row's tooltip is cut: the window lays out a tooltip in one
// piece, and a title of megabytes would stop it.
const TOOLTIP_LENGTH = 300;

// The list item of one article row: its title as a link, a byline of the parts that are present,
// the mark of a body that is not on the computer, and the excerpt (markup already) or else the
// escaped summary. `showSource` hides the main source where the list is already grouped by it;
// `tooltip` gives the item the whole title and byline as its tooltip, for a list whose rows show
// one line of each and may cut them.
function item(row, { showSource = true, snippet = '', tooltip = false } = {}) {
  const stored = Boolean(row.downloaded);
  const parts = bylineParts(row, showSource);
  const mark = stored ? '' : `<span class="not-here">${NOT_STORED}</span>`;
  const byline = parts.map((part) => `<span>${escapeHtml(part)}</span>`).join('') + mark;
  let excerpt = '';
  if (typeof snippet === 'string' && snippet !== '') {
    excerpt = `<p class="snip">${snippet}</p>`;
  } else if (typeof row.summary === 'string' && row.summary !== '') {
    excerpt = `<p class="snip">${escapeHtml(row.summary)}</p>`;
  }
  let title = '';
  if (tooltip) {
    const cut = (text) => cutText(String(text), TOOLTIP_LENGTH);
    const whole = [cut(row.title), [...parts.map(cut), ...(stored ? [] : [NOT_STORED])].join(' · ')];
    title = ` title="${escapeHtml(whole.join('\n'))}"`;
  }
  return (
    `<li class="${stored ? 'item' : 'item absent'}"${title}>` +
    `<a class="t" href="#/chabura/${escapeHtml(row.id)}">${escapeHtml(row.title)}</a>` +
    `<div class="by">${byline}</div>` +
    excerpt +
    '</li>'
  );
}

// The list item of one article row (see `item`), for the lists that show their rows whole.
export function articleItem(row, showSource = true, snippet = '') {
  return item(row, { showSource, snippet });
}

// The list item of one article row in a long list written as a window, whose rows have one height
// and cut what is longer: the whole title and byline are its tooltip.
export function listedItem(row, showSource = true) {
  return item(row, { showSource, tooltip: true });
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
