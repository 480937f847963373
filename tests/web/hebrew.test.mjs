import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import {
  LETTER_VALUES,
  NUMERALS,
  gematria,
  hebrewNumeral,
  normalize,
  normalizeChar,
  tokenize,
} from '../../web/hebrew.js';

const show = (text) => JSON.stringify(text);

// The normalised form's cases that the archive's own copy of the fold (src/db/search_text.cpp,
// for the search texts of migrated articles) is held to as well.
const SHARED_CASES = JSON.parse(
  readFileSync(new URL('../support/normalized-texts.json', import.meta.url), 'utf8'),
);

test('normalize gives the shared normalised form', () => {
  const cases = [
    ...SHARED_CASES.map(({ text, normalized }) => [text, normalized]),
    // Full lower case without locale: final sigma in context, dotted capital I as i and a dot.
    ['ΟΔΟΣ ΣΑΣ', 'οδος σας'],
    ['İstanbul', 'i\u0307stanbul'],
  ];
  assert.ok(SHARED_CASES.length > 10);
  for (const [input, want] of cases) assert.equal(normalize(input), want, show(input));
});

test('normalizeChar normalises one character without context', () => {
  const cases = [
    ['\u05B0', ''],
    ['\u0591', ''],
    ['\u05BD', ''],
    ['\u05BF', ''],
    ['\u05C7', ''],
    ['"', ''],
    ['״', ''],
    ['´', ''],
    ['\u05BE', ' '],
    ['\u05C0', ' '],
    ['\u05C3', ' '],
    ['ך', 'כ'],
    ['ץ', 'צ'],
    ['א', 'א'],
    ['A', 'a'],
    ['7', '7'],
    [' ', ' '],
    ['\n', '\n'],
    ['İ', 'i\u0307'],
    ['Σ', 'σ'],
    // Not decomposed, unlike `normalize`.
    ['\uFB2A', '\uFB2A'],
    ['\u05C6', '\u05C6'],
  ];
  for (const [input, want] of cases) assert.equal(normalizeChar(input), want, show(input));
  assert.equal(normalize('\uFB2A'), 'ש');
});

test('tokenize gives the runs of letters and digits of the normalised text', () => {
  const cases = [
    ['ר״ה, דף ב׳.', ['רה', 'דפ', 'ב']],
    ['שֻׁלְחָן־עָרוּךְ', ['שלחנ', 'ערוכ']],
    ['Shabbat 31A', ['shabbat', '31a']],
    ['.,;:!? - – "', []],
    ['', []],
    ['ְֱ״', []],
    ['a_b c+d', ['a', 'b', 'c', 'd']],
    ['  חזקה   דמעיקרא  ', ['חזקה', 'דמעיקרא']],
  ];
  for (const [input, want] of cases) assert.deepEqual(tokenize(input), want, show(input));
});

test('hebrewNumeral writes numbers in letters with טו and טז', () => {
  const cases = [
    [0, ''],
    [1, 'א'],
    [2, 'ב'],
    [12, 'יב'],
    [15, 'טו'],
    [16, 'טז'],
    [17, 'יז'],
    [99, 'צט'],
    [115, 'קטו'],
    [116, 'קטז'],
    [157, 'קנז'],
    [176, 'קעו'],
    [216, 'רטז'],
    [270, 'רע'],
    [304, 'שד'],
    [500, 'תק'],
    [999, 'תתקצט'],
    [1000, ''],
    [1015, 'טו'],
  ];
  for (const [n, want] of cases) assert.equal(hebrewNumeral(n), want, String(n));
});

test('gematria sums Hebrew letters in any order and refuses anything else', () => {
  const cases = [
    ['יב', 12],
    ['בי', 12],
    ['י״ב', 12],
    ["י'ב", 12],
    ['קנז', 157],
    ['ך', 20],
    ['םןףץ', 40 + 50 + 80 + 90],
    ['תתקצט', 999],
    ['יה', 15],
    ['טו', 15],
    ['יבב', 14],
    ['', null],
    ['״', null],
    [' ', null],
    ['ab', null],
    ['יב א', null],
    ['יב1', null],
    ['בָּ', null],
  ];
  for (const [input, want] of cases) assert.equal(gematria(input), want, show(input));
});

test('the numeral tables cover every letter, largest value first', () => {
  assert.equal(NUMERALS.length, 22);
  const values = NUMERALS.map(([value]) => value);
  assert.deepEqual(values, [...values].sort((x, y) => y - x));
  assert.deepEqual(NUMERALS[0], [400, 'ת']);
  assert.deepEqual(NUMERALS.at(-1), [1, 'א']);
  for (let code = 0x05d0; code <= 0x05ea; code++) {
    const letter = String.fromCharCode(code);
    assert.ok(LETTER_VALUES[letter] >= 1, letter);
  }
  assert.equal(Object.keys(LETTER_VALUES).length, 27);
  for (const [final, base] of ['ךכ', 'םמ', 'ןנ', 'ףפ', 'ץצ']) {
    assert.equal(LETTER_VALUES[final], LETTER_VALUES[base], final);
  }
  for (const [value, letter] of NUMERALS) assert.equal(LETTER_VALUES[letter], value, letter);
});
