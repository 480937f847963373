// The excerpt of a search hit: the text around the first word that begins with one of the search's
// terms, those words marked; and the footnotes of a body as plain text, which the excerpt reads too.
import { normalizeChar } from './hebrew.js';
import { escapeHtml } from './markup.js';
import { bodyFootnoteTexts } from './body-source.js';

const SPACES_RE = /\s+/g;

// The plain text of the footnotes of an article body, one footnote a line; empty ones are left out.
// The body is read as the article page shows it, so the excerpt holds no text the page hides.
export function footnoteText(html) {
  if (!html) return '';
  return bodyFootnoteTexts(html)
    .filter((note) => note !== '')
    .join('\n');
}

// The excerpt of a search hit is made from bounded slices of its texts, read by the search's
// statement of the page's hits (`excerptSlices` and `EXCERPT_COLUMNS`), so that a body of
// megabytes costs the search and the bridge a few kilobytes: the summary whole (a catalogue text);
// of the body text the slice around the first place, within its first `PROBE_SPAN` characters,
// that holds one of the search's probes (`excerptProbes`), or its start when none does, with its
// first `HEAD` characters too when the slice begins later; and the body's markup from its first
// footnote (within its first `PROBE_SPAN` characters) on. SQL counts characters (code points) where the page counts UTF-16 units; the bounds
// need not be exact.
const PROBE_SPAN = 262_144;
const HEAD = 1024;
const BEFORE = 1024;
const SLICE = 4096;
const NOTES = 8192;
// A footnote's start tag: its class is looked for, and the slice begins a little before it.
const NOTE_CLASS = 'fn-body';
const NOTE_BACK = 64;
const MAX_PROBES = 24;

// The statement's common tables, for the `count` articles whose ids are its first values (its
// next: the probes' JSON array): for each, the first `HEAD` characters of its body text, where its
// body text's slice begins (1: the start, whose slice holds them) and where its markup's footnotes
// begin (null: none), as `excerpt_at`. The body text and the markup are each read by a table of
// its own: SQLite copies a long text each time a column reads it, and reading two long texts of
// one row in turn costs it tens of milliseconds a turn. (The ids come as a list of values: as a
// JSON array read by `json_each`, the same statement takes several times as long.)
export function excerptSlices(count) {
  return [
    `excerpt_ids(id) AS (VALUES ${Array(count).fill('(?)').join(', ')}),`,
    'excerpt_text AS MATERIALIZED (SELECT x.id,',
    `  (SELECT min(nullif(instr(substr(x.body_text, 1, ${PROBE_SPAN}), p.value), 0)) FROM json_each(?) p) AS hit,`,
    `  substr(x.body_text, 1, ${HEAD}) AS head`,
    '  FROM articles x WHERE x.id IN (SELECT id FROM excerpt_ids)),',
    'excerpt_notes AS MATERIALIZED (SELECT y.id,',
    `  instr(substr(y.body_html, 1, ${PROBE_SPAN}), '${NOTE_CLASS}') AS note`,
    '  FROM articles y WHERE y.id IN (SELECT id FROM excerpt_ids)),',
    'excerpt_at AS (SELECT t.id, t.head,',
    `  CASE WHEN t.hit - ${BEFORE} > ${HEAD} THEN t.hit - ${BEFORE} ELSE 1 END AS at,`,
    `  CASE WHEN n.note > 0 THEN max(1, n.note - ${NOTE_BACK}) END AS notes`,
    '  FROM excerpt_text t JOIN excerpt_notes n ON n.id = t.id)',
  ].join('\n');
}

// The columns of the slices, for the alias `e` of `excerpt_at`, `a` of the article read for its
// body text and `m` of the article read for its markup. The body's slice is read one character
// longer than it is kept: that character tells that the text goes on.
export const EXCERPT_COLUMNS = [
  'CASE WHEN e.at > 1 THEN e.head END AS excerpt_head,',
  `substr(a.body_text, e.at, ${SLICE + 1}) AS excerpt_body,`,
  `substr(m.body_html, e.notes, ${NOTES}) AS excerpt_notes`,
].join('\n');

// A letter's final form, which a word ends with in the text while the terms hold the plain one.
const FINAL_FORMS = Object.freeze({ כ: 'ך', מ: 'ם', נ: 'ן', פ: 'ף', צ: 'ץ' });
const HEBREW_WORD_RE = /^[\u05D0-\u05EA]+$/;

// The texts whose first place in a body is taken for its first hit: each term that holds no other
// term (a term's prefixed forms hold the term), as it is, with its last letter in final form, and,
// for a short word (an abbreviation), with a quote mark before its last letter, as the text may
// write them. A probe can miss a hit (a pointed word) or find what is none (inside another word):
// the excerpt then shows the start of the text, or the slice without a hit.
export function excerptProbes(terms) {
  const minimal = terms.filter(
    (term) => term !== '' && !terms.some((other) => other !== term && other !== '' && term.includes(other)),
  );
  const probes = new Set();
  for (const term of minimal) {
    const last = term.at(-1);
    const ends = [last, ...(FINAL_FORMS[last] && term.length > 1 ? [FINAL_FORMS[last]] : [])];
    const stem = term.slice(0, -1);
    for (const end of ends) probes.add(stem + end);
    if (HEBREW_WORD_RE.test(term) && term.length >= 2 && term.length <= 4) {
      for (const quote of ['"', '\u05F4']) for (const end of ends) probes.add(stem + quote + end);
    }
  }
  return [...probes].slice(0, MAX_PROBES);
}

// Stands where the excerpt's text leaves a part of the body out.
const GAP = '\n…\n';

// The text an excerpt is made from, of a row with the slice columns: the summary, the body text's
// slices, and the footnotes, each on its own line.
export function excerptText(row) {
  const text = (value) => (typeof value === 'string' ? value : '');
  let body = text(row.excerpt_body);
  // SQL counts code points: the slice's last one may take two units here.
  const cut = [...body].length > SLICE;
  if (cut) body = body.slice(0, /[\uDC00-\uDFFF]/.test(body.at(-1)) ? -2 : -1);
  if (body !== '' && text(row.excerpt_head) !== '') body = text(row.excerpt_head) + GAP + body;
  if (cut) body += GAP.trimEnd();
  return [text(row.summary), body, footnoteText(text(row.excerpt_notes))]
    .filter((part) => part !== '')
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

// A cut of a text falls between two characters as the reader sees them (graphemes): never between
// the two UTF-16 units of one, nor between a letter and its points, nor inside an emoji sequence.
const GRAPHEMES = new Intl.Segmenter('he', { granularity: 'grapheme' });
// How far around a cut the characters are looked at. A longer one (a letter under thousands of
// marks) is cut where the look ends, if not inside a pair of units.
const CHARACTER_SPAN = 64;

const isHigh = (unit) => unit >= 0xd800 && unit <= 0xdbff;
const isLow = (unit) => unit >= 0xdc00 && unit <= 0xdfff;

// `index` moved to the nearest boundary between two characters of `text` after it (`forward`) or
// before it, or left where it is when it stands on one.
function characterBoundary(text, index, forward) {
  if (index <= 0 || index >= text.length) return index;
  const from = Math.max(0, index - CHARACTER_SPAN);
  const segment = GRAPHEMES.segment(text.slice(from, index + CHARACTER_SPAN)).containing(index - from);
  let at = from + segment.index;
  if (at !== index && forward) at += segment.segment.length;
  if (at > 0 && at < text.length && isHigh(text.charCodeAt(at - 1)) && isLow(text.charCodeAt(at))) {
    at += forward ? 1 : -1;
  }
  return at;
}

// The window from `from` to `to` kept inside the text, widened to whole words at both ends and to
// whole characters.
function wordWindow(text, from, to) {
  let start = Math.max(0, from);
  let end = Math.min(text.length, to);
  while (start > 0 && isWordChar(text[start - 1])) start--;
  while (end < text.length && isWordChar(text[end])) end++;
  return { start: characterBoundary(text, start, false), end: characterBoundary(text, end, true) };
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
// text when none does. The window is widened to whole words and characters, white space runs
// become one space, and "…" stands where text was cut off.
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
