// The excerpt of a search hit: the text around the first word that begins with one of the search's
// terms, those words marked; and the footnotes of a body as plain text, which the excerpt reads too.
import { normalizeChar } from './hebrew.js';
import { escapeHtml } from './markup.js';
import { bodyFootnoteTexts } from './sanitize.js';

const SPACES_RE = /\s+/g;

// The plain text of the footnotes of an article body, one footnote a line; empty ones are left out.
// The body is read as the article page shows it, so the excerpt holds no text the page hides.
export function footnoteText(html) {
  if (!html) return '';
  return bodyFootnoteTexts(html)
    .filter((note) => note !== '')
    .join('\n');
}

const WORD_CHAR_RE = /[\p{L}\p{N}]/u;
const WORD_ONLY_RE = /^[\p{L}\p{N}]+$/u;
const isWordChar = (ch) => WORD_CHAR_RE.test(ch);

// What `normalizeChar` gives for each UTF-16 unit, filled as units are met: an article is
// normalised one unit at a time, and most of its units are a few dozen letters. `unitKept` marks
// the units known to give themselves (1) or something else (2).
const normalizedUnits = new Array(0x10000);
const unitKept = new Uint8Array(0x10000);

function keepsItself(unit) {
  if (unitKept[unit] === 0) {
    const ch = String.fromCharCode(unit);
    normalizedUnits[unit] = normalizeChar(ch);
    unitKept[unit] = normalizedUnits[unit] === ch ? 1 : 2;
  }
  return unitKept[unit] === 1;
}

// A text normalised one UTF-16 unit at a time, so far: `copy` holds what its first `units` units
// give, and `origin`, for each unit of the copy, the index in the text of the unit that gave it.
const normalizedStart = () => ({ copy: '', origin: [], units: 0 });

// Normalises `text` on to its first `limit` units; runs of units that give themselves are copied
// whole.
function normalizeOn(normalized, text, limit) {
  let { copy, units: i } = normalized;
  const { origin } = normalized;
  while (i < limit) {
    const kept = i;
    while (i < limit && keepsItself(text.charCodeAt(i))) origin.push(i++);
    if (i > kept) copy += text.slice(kept, i);
    if (i === limit) break;
    const out = normalizedUnits[text.charCodeAt(i)];
    copy += out;
    for (let k = 0; k < out.length; k++) origin.push(i);
    i++;
  }
  normalized.copy = copy;
  normalized.units = limit;
}

const RUN_RE = /[\p{L}\p{N}]+/gu;

// The test of whether a run of letters and digits begins with one of the terms: the terms by
// length, shortest first. A term holding anything but letters and digits can begin no run. (One
// pattern of every term behind a look-behind, as `(?<!…)(?:t1|t2|…)`, finds the same runs, but
// the window's engine takes tens of milliseconds over a long article with the 276 terms of a
// twelve-word search.)
function hitTest(terms) {
  const words = new Set(terms.filter((term) => WORD_ONLY_RE.test(term)));
  if (words.size === 0) return null;
  const lengths = [...new Set([...words].map((word) => word.length))].sort((x, y) => x - y);
  return (run) => {
    for (const length of lengths) {
      if (length > run.length) return false;
      if (words.has(run.slice(0, length))) return true;
    }
    return false;
  };
}

// The window from `from` to `to` kept inside the text and widened to whole words at both ends.
function wordWindow(text, from, to) {
  let start = Math.max(0, from);
  let end = Math.min(text.length, to);
  while (start > 0 && isWordChar(text[start - 1])) start--;
  while (end < text.length && isWordChar(text[end])) end++;
  return { start, end };
}

// The hits of `text` that an excerpt marks, and its window, found in `normalized`, the copy of the
// text's first units: hits in text order, as text spans that take in the points and quote
// marks between their letters; the first hit fixes the window (none: null), and the scan ends at
// the window's end. Null when the copy so far cannot tell: a run that reaches the copy's end may go
// on, and a hit, or the window's end, may lie beyond it.
function hitsIn(text, normalized, beginsWithTerm, radius) {
  const { copy, origin, units: limit } = normalized;
  const whole = limit === text.length;
  const spans = [];
  let window = null;
  if (beginsWithTerm) {
    for (const run of copy.matchAll(RUN_RE)) {
      const spanStart = origin[run.index];
      if (window && spanStart >= window.end) return { window, spans };
      const runEnd = run.index + run[0].length;
      if (!whole && runEnd === copy.length) return null;
      if (!beginsWithTerm(run[0])) continue;
      window ??= wordWindow(text, spanStart - radius, spanStart + radius);
      spans.push([spanStart, origin[runEnd - 1] + 1]);
    }
  }
  if (!whole && !(window && window.end <= limit)) return null;
  return { window, spans };
}

// Units of a text normalised at first for its excerpt: its first hit is mostly near its start,
// and a long article's whole text would take milliseconds.
const FIRST_UNITS = 2048;

// An HTML excerpt of `text` of about twice `radius` characters around the first word that begins
// with one of `terms`, that word and every other such word inside it marked; from the start of the
// text when none does. The window is widened to whole words, white space runs become one space,
// and "…" stands where text was cut off.
export function makeSnippet(text, terms, radius = 110) {
  if (!text) return '';
  const beginsWithTerm = hitTest(terms);
  const normalized = normalizedStart();
  let found = null;
  for (let limit = FIRST_UNITS; !found; limit *= 4) {
    // A prefix ends between two units of a pair, never inside one.
    let units = Math.min(limit, text.length);
    if (units < text.length && /[\uD800-\uDBFF]/.test(text[units - 1])) units += 1;
    normalizeOn(normalized, text, units);
    found = hitsIn(text, normalized, beginsWithTerm, radius);
  }
  const { window, spans } = found;
  const { start, end } = window ?? wordWindow(text, 0, 2 * radius);

  let html = '';
  let at = start;
  for (const [spanStart, spanEnd] of spans) {
    if (spanStart < start || spanEnd > end) continue;
    html += escapeHtml(text.slice(at, spanStart));
    html += `<mark>${escapeHtml(text.slice(spanStart, spanEnd))}</mark>`;
    at = spanEnd;
  }
  html += escapeHtml(text.slice(at, end));
  html = html.replace(SPACES_RE, ' ').trim();
  return (start > 0 ? '…' : '') + html + (end < text.length ? '…' : '');
}
