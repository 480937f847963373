// The archive search engine: the folio-reference recogniser, the full-text query builder with its
// prefix and abbreviation widening, excerpts with marked words, and `searchArchive`, which runs the
// statements against a statement handle (`prepare(sql)` → statement with `bind(...values)` and an
// asynchronous `all()` that resolves to `{ results: rows }`).
//
// User text reaches SQL only as bound values, and every MATCH alternative is quoted, so nothing a
// user types can change what a statement or the full-text query does.

import { gematria, hebrewNumeral, normalize, normalizeChar, tokenize } from './hebrew.js';
import { escapeHtml } from './markup.js';
import { bodyFootnoteTexts } from './sanitize.js';
import { TRACTATES } from './tractates.js';

// ---------------------------------------------------------------------------------------------
// Folio references

// Every Hebrew name and alias of a tractate in normalised form, longest first (a stable sort, so
// names of one length keep the table's order): the recogniser tries longer names first.
export const REF_NAMES = Object.freeze(
  TRACTATES.flatMap((tractate) =>
    [tractate.he, ...(tractate.aliases ?? [])].map((name) =>
      Object.freeze({ name: normalize(name), tractate }),
    ),
  ).sort((x, y) => y.name.length - x.name.length),
);

// One occurrence of a name: after a space, at most two prefix letters, the name, then a space. The
// leading space is only looked at, so occurrences that share a space do not overlap.
const NAME_PATTERNS = REF_NAMES.map(({ name, tractate }) => ({
  re: new RegExp(`(?<= )[ובדלמהש]{0,2}${name}(?= )`, 'g'),
  tractate,
}));
// The folio right after a name: an optional בדף or דף, one to three letters, an optional side mark
// (. for a, : for b), an optional side word (עמוד, ע, then א or ב), and the end of a word. Each
// optional part is taken when the rest still reads, longer numerals first: the regular
// expression's own backtracking order.
const FOLIO_RE =
  /(?:ב?דפ )?([\u05D0-\u05EA]{1,3})([.:])?(?: (?:עמוד )?ע?([אב])(?=[ .:]))?(?=[ .:])/y;
const REF_PUNCTUATION_RE = /[(),;\-\u2013]/g;
const SPACES_RE = /\s+/g;

// The reference text under which the archive names a folio ("Ketubot 12b", or "Ketubot 12" for the
// whole folio) and its Hebrew label ("כתובות יב ע״ב").
export function refInfo(tractate, daf, amud) {
  const side = amud === 'a' ? ' ע״א' : amud === 'b' ? ' ע״ב' : '';
  return {
    ref: `${tractate.en} ${daf}${amud ?? ''}`,
    he: `${tractate.he} ${hebrewNumeral(daf)}${side}`,
  };
}

// The folio reference that a search text names, or null: the longest tractate name followed by a
// folio within the tractate wins, and among its occurrences the leftmost.
export function parseRef(text) {
  const prepared = ` ${normalize(text).replace(REF_PUNCTUATION_RE, ' ')} `.replace(SPACES_RE, ' ');
  for (const { re, tractate } of NAME_PATTERNS) {
    for (const occurrence of prepared.matchAll(re)) {
      FOLIO_RE.lastIndex = occurrence.index + occurrence[0].length + 1;
      const folio = FOLIO_RE.exec(prepared);
      if (!folio) continue;
      const daf = gematria(folio[1]);
      if (daf === null || daf < 2 || daf > tractate.lastDaf) continue;
      const [, , mark, word] = folio;
      let amud = null;
      if (mark) amud = mark === '.' ? 'a' : 'b';
      else if (word) amud = word === 'א' ? 'a' : 'b';
      return { masechta: tractate, daf, amud, ...refInfo(tractate, daf, amud) };
    }
  }
  return null;
}

// ---------------------------------------------------------------------------------------------
// The full-text query

// The prefixes with which a Hebrew word may be written, in the order its alternatives are listed.
export const PREFIXES = Object.freeze([
  'ו', 'ה', 'ב', 'כ', 'ל', 'מ', 'ש',
  'וה', 'וב', 'וכ', 'ול', 'ומ', 'וש',
  'כש', 'וכש', 'שה', 'מה', 'שב', 'של', 'דה',
  'ד', 'וד',
]);
const MAX_TOKENS = 12;
const HEBREW_START_RE = /^[\u05D0-\u05EA]/;

// The token and its 22 prefixed forms when it begins with a Hebrew letter; else the token alone.
// Prefixes are only added, never taken off.
export function prefixForms(token) {
  if (!HEBREW_START_RE.test(token)) return [token];
  return [token, ...PREFIXES.map((prefix) => prefix + token)];
}

// Quotes one alternative for MATCH: a single word is searched as a prefix, several as a phrase.
function matchAlternative(alternative) {
  const quoted = `"${alternative.replaceAll('"', '')}"`;
  return alternative.includes(' ') ? quoted : `${quoted} *`;
}

// The MATCH text for the first 12 tokens of `text`, each widened to its prefix forms and to the
// abbreviation pairs it is one side of, and the words to mark in excerpts; null without tokens.
export function buildMatch(text, pairs = []) {
  const tokens = tokenize(text).slice(0, MAX_TOKENS);
  if (tokens.length === 0) return null;
  const terms = new Set();
  const groups = tokens.map((token) => {
    const alternatives = new Set(prefixForms(token));
    for (const { from, to } of pairs) {
      if (from === token) alternatives.add(to);
      if (to === token) alternatives.add(from);
    }
    for (const alternative of alternatives) {
      for (const piece of alternative.split(' ')) if (piece !== '') terms.add(piece);
    }
    const written = [...alternatives].map(matchAlternative);
    return written.length > 1 ? `(${written.join(' OR ')})` : written[0];
  });
  return { match: groups.join(' AND '), terms: [...terms] };
}

// ---------------------------------------------------------------------------------------------
// Abbreviations

const ABBREVIATIONS_LIFETIME_MS = 60_000;
// One slot for the whole page, whatever handle a search is given: the pairs and when they were
// read. The page has one script thread; two searches in flight may both refill the slot, and the
// later fill wins.
let abbreviationCache = null;

// The archive's abbreviation pairs in normalised form, read at most once a minute.
export async function loadAbbreviations(db) {
  if (abbreviationCache && Date.now() - abbreviationCache.at < ABBREVIATIONS_LIFETIME_MS) {
    return abbreviationCache.pairs;
  }
  const { results } = await db.prepare('SELECT abbr, expansion FROM abbreviations').all();
  const pairs = results.map((row) => ({ from: normalize(row.abbr), to: normalize(row.expansion) }));
  abbreviationCache = { at: Date.now(), pairs };
  return pairs;
}

// ---------------------------------------------------------------------------------------------
// Filters

// The WHERE fragment for the tractate and type filters (" AND a.masechta = ? AND a.type = ?" or
// less) and its values; an absent or empty filter adds nothing.
export function filterSql(filters, alias = 'a') {
  const conditions = [];
  const binds = [];
  if (filters?.masechta) {
    conditions.push(`${alias}.masechta = ?`);
    binds.push(filters.masechta);
  }
  if (filters?.type) {
    conditions.push(`${alias}.type = ?`);
    binds.push(filters.type);
  }
  return { sql: conditions.length ? ` AND ${conditions.join(' AND ')}` : '', binds };
}

// ---------------------------------------------------------------------------------------------
// Excerpts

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

// ---------------------------------------------------------------------------------------------
// Search

const MAX_REF_HITS = 200;
const MAX_TEXT_HITS = 500;
const SNIPPET_RADIUS = 110;

// The statement of the text hits (its values: the MATCH text, then `filter`'s), for the filter
// fragment `filter` of `filterSql` with the alias `a`.
//
// The full-text row's rowid is its article's id, and the archive's writers keep a full-text row
// only for an article that exists (a row is rebuilt from its article, and goes with it), while no
// writer gives an article a status other than 'published'. Without a filter the join to `articles`
// would therefore keep every row, at the price of reading each matching article's row: the
// statement reads the full-text table alone, and gives the same rows in the same order (both read
// the matches in rowid order and rank them alike). With a filter, the join, on the rowid rather
// than on the `article_id` column, which would read every matching row's stored text.
export function textHitsSql(filter) {
  const ranked = `ORDER BY bm25(articles_fts, 4.0, 1.0) LIMIT ${MAX_TEXT_HITS}`;
  if (filter.sql === '') {
    return `SELECT rowid AS id FROM articles_fts WHERE articles_fts MATCH ? ${ranked}`;
  }
  return (
    'SELECT a.id FROM articles_fts JOIN articles a ON a.id = articles_fts.rowid ' +
    `WHERE articles_fts MATCH ? AND a.status = 'published'${filter.sql} ${ranked}`
  );
}

const rowsOf = async (db, sql, values) => (await db.prepare(sql).bind(...values).all()).results;

// One page of the archive's articles for `text`: first those whose references name the folio the
// text names (main source first, newest first), then the full-text hits (best first), each article
// once; every hit with its row and an excerpt. Filters narrow both parts.
export async function searchArchive(db, text, filters = {}, page = 1, perPage = 20) {
  const ref = parseRef(text);
  const pairs = await loadAbbreviations(db);
  const match = buildMatch(text, pairs);
  const filter = filterSql(filters, 'a');

  let refIds = [];
  if (ref) {
    const values = ref.amud ? [ref.ref, ref.ref, ref.ref] : [ref.ref, `${ref.ref}a`, `${ref.ref}b`];
    const rows = await rowsOf(
      db,
      'SELECT DISTINCT a.id FROM refs r JOIN articles a ON a.id = r.article_id ' +
        `WHERE a.status = 'published' AND r.ref IN (?, ?, ?)${filter.sql} ` +
        `ORDER BY r.is_main DESC, a.published_at DESC LIMIT ${MAX_REF_HITS}`,
      [...values, ...filter.binds],
    );
    refIds = rows.map((row) => row.id);
  }

  let textIds = [];
  if (match) {
    try {
      const rows = await rowsOf(db, textHitsSql(filter), [match.match, ...filter.binds]);
      textIds = rows.map((row) => row.id);
    } catch (error) {
      // An expression the index rejects, or no index at all: the reference hits still stand.
      console.error('fts query failed', match.match, error);
    }
  }

  const bySource = new Map();
  for (const id of refIds) if (!bySource.has(id)) bySource.set(id, true);
  for (const id of textIds) if (!bySource.has(id)) bySource.set(id, false);
  const total = bySource.size;
  const pageIds = [...bySource.keys()].slice((page - 1) * perPage, page * perPage);
  if (pageIds.length === 0) return { hits: [], total, ref, page, perPage };

  const rows = await rowsOf(
    db,
    'SELECT a.*, i.name AS institution FROM articles a ' +
      'LEFT JOIN institutions i ON i.id = a.institution_id ' +
      `WHERE a.id IN (${pageIds.map(() => '?').join(',')})`,
    pageIds,
  );
  const rowById = new Map(rows.map((row) => [row.id, row]));
  const terms = match?.terms ?? [];
  const hits = [];
  for (const id of pageIds) {
    const article = rowById.get(id);
    if (!article) continue; // removed between the statements; `total` still counts it
    const excerpt = [article.summary, article.body_text, footnoteText(article.body_html)]
      .filter((part) => typeof part === 'string' && part !== '')
      .join('\n');
    hits.push({
      article,
      bySource: bySource.get(id),
      snippet: makeSnippet(excerpt, terms, SNIPPET_RADIUS),
    });
  }
  return { hits, total, ref, page, perPage };
}
