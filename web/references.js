// Folio references: the recogniser of the folio that a search text names ("כתובות יב:", "בבא
// מציעא דף ב עמוד א"), and the reference text and Hebrew label under which the archive names it.
import { gematria, hebrewNumeral, normalize } from './hebrew.js';
import { TRACTATES } from './tractates.js';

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
