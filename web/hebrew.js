// Hebrew text primitives shared by the search engine, the reference recogniser and the labels:
// the normalised form of a text, its per-character twin, word tokens, and Hebrew numerals.
//
// The normalised form is shared with the site: the archive's index texts arrive already in it, so
// `normalize` must give exactly the site's form. Pure functions; the tables are built once, here.

// Vowel points and cantillation (up to meteg), rafe, shin and sin dots, upper and lower dots,
// qamats qatan: removed.
const POINTS = '\u0591-\u05BD\u05BF\u05C1\u05C2\u05C4\u05C5\u05C7';
// Maqaf, paseq, sof pasuq: each becomes one space.
const SEPARATORS = '\u05BE\u05C0\u05C3';
// Every kind of quotation mark, Hebrew geresh and gershayim among them: removed.
const QUOTES = '"\'`\u05F3\u05F4\u2018\u2019\u201C\u201D\u201E\u00B4';
// Final letters and the base letter each stands for.
const FINALS = Object.freeze({ ך: 'כ', ם: 'מ', ן: 'נ', ף: 'פ', ץ: 'צ' });

const DROPPED_RE = new RegExp(`[${POINTS}${QUOTES}]`, 'g');
const SEPARATOR_RE = new RegExp(`[${SEPARATORS}]`, 'g');
const QUOTE_RE = new RegExp(`[${QUOTES}]`, 'g');
const FINAL_RE = /[ךםןףץ]/g;
const TOKEN_RE = /[\p{L}\p{N}]+/gu;
const HEBREW_LETTERS_RE = /^[\u05D0-\u05EA]+$/;

// What `normalizeChar` gives for the characters that do not simply lower-case.
const SINGLE = (() => {
  const single = new Map(Object.entries(FINALS));
  const codes = (set) => set.match(/.-.|./gsu).flatMap((item) => {
    const first = item.codePointAt(0);
    const last = item.length === 3 ? item.codePointAt(2) : first;
    return Array.from({ length: last - first + 1 }, (_, i) => String.fromCodePoint(first + i));
  });
  for (const ch of codes(POINTS + QUOTES)) single.set(ch, '');
  for (const ch of codes(SEPARATORS)) single.set(ch, ' ');
  return single;
})();

// The 22 letter values, largest first: the order in which numerals are written.
export const NUMERALS = Object.freeze(
  [
    [400, 'ת'], [300, 'ש'], [200, 'ר'], [100, 'ק'], [90, 'צ'], [80, 'פ'], [70, 'ע'], [60, 'ס'],
    [50, 'נ'], [40, 'מ'], [30, 'ל'], [20, 'כ'], [10, 'י'], [9, 'ט'], [8, 'ח'], [7, 'ז'], [6, 'ו'],
    [5, 'ה'], [4, 'ד'], [3, 'ג'], [2, 'ב'], [1, 'א'],
  ].map((pair) => Object.freeze(pair)),
);

// Letter to value for all 27 letters: a final letter counts as its base letter (ך is 20, not 500).
export const LETTER_VALUES = (() => {
  const values = Object.fromEntries(NUMERALS.map(([value, letter]) => [letter, value]));
  for (const [final, base] of Object.entries(FINALS)) values[final] = values[base];
  return Object.freeze(values);
})();

// The normalised form of `text`: canonical composition (which also takes apart the pointed
// presentation forms), points and cantillation removed, maqaf, paseq and sof pasuq made spaces,
// quote marks removed, final letters made plain, then lower case. Spaces are neither collapsed nor
// trimmed.
export function normalize(text) {
  return text
    .normalize('NFC')
    .replace(DROPPED_RE, '')
    .replace(SEPARATOR_RE, ' ')
    .replace(FINAL_RE, (ch) => FINALS[ch])
    .toLowerCase();
}

// The normalised form of one character on its own: no composition and no casing context, so that a
// text can be normalised one character at a time while keeping track of where each output
// character came from. Gives '', ' ', or one or more characters.
export function normalizeChar(ch) {
  return SINGLE.get(ch) ?? ch.toLowerCase();
}

// The word tokens of the normalised text: maximal runs of letters and digits, in order.
export function tokenize(text) {
  return normalize(text).match(TOKEN_RE) ?? [];
}

// `n` written in Hebrew letters without geresh or gershayim. Thousands are dropped, and 15 and 16
// are written טו and טז wherever they fall (115 is קטו).
export function hebrewNumeral(n) {
  let rest = n % 1000;
  let out = '';
  for (const [value, letter] of NUMERALS) {
    while (rest >= value) {
      if (rest === 15 || rest === 16) return out + (rest === 15 ? 'טו' : 'טז');
      out += letter;
      rest -= value;
    }
  }
  return out;
}

// The sum of the letter values of `text` once its quote marks are gone, or null when nothing is
// left or anything left is not a Hebrew letter. The letters may stand in any order.
export function gematria(text) {
  const letters = text.replace(QUOTE_RE, '');
  if (!HEBREW_LETTERS_RE.test(letters)) return null;
  let sum = 0;
  for (const letter of letters) sum += LETTER_VALUES[letter];
  return sum || null;
}
