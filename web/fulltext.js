// The full-text query of a search: its MATCH text, each word widened to the prefixed forms in which
// Hebrew writes it and to the abbreviation pairs it is one side of, and the words that excerpts
// mark; and the archive's abbreviation pairs that the widening reads.
//
// Every MATCH alternative is quoted, so nothing a user types can change what the query does.
import { normalize, tokenize } from './hebrew.js';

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
