import assert from 'node:assert/strict';
import { test } from 'node:test';
import { hebrewNumeral } from '../../web/hebrew.js';
import { REF_NAMES, parseRef, refInfo } from '../../web/references.js';
import { TRACTATES, tractateBySlug } from '../../web/tractates.js';

test('REF_NAMES holds every name and alias, normalised, longest first', () => {
  assert.equal(REF_NAMES.length, 47);
  assert.deepEqual(
    REF_NAMES.slice(0, 5).map(({ name }) => name),
    ['בבא מציעא', 'עבודה זרה', 'ראש השנה', 'מועד קטנ', 'בבא בתרא'],
  );
  assert.deepEqual(
    REF_NAMES.slice(-8).map(({ name }) => name),
    ['שבת', 'מוק', 'נדה', 'רה', 'בק', 'במ', 'בב', 'עז'],
  );
  const names = REF_NAMES.map(({ name }) => name);
  assert.ok(names.includes('קידושינ'));
  assert.ok(names.every((name, i) => i === 0 || name.length <= names[i - 1].length));
  assert.equal(REF_NAMES.find(({ name }) => name === 'רה').tractate.slug, 'rosh-hashanah');
});

test('refInfo names a folio or one side of it', () => {
  const cases = [
    ['ketubot', 12, 'b', 'Ketubot 12b', 'כתובות יב ע״ב'],
    ['ketubot', 12, 'a', 'Ketubot 12a', 'כתובות יב ע״א'],
    ['ketubot', 12, null, 'Ketubot 12', 'כתובות יב'],
    ['moed-katan', 3, null, 'Moed Katan 3', 'מועד קטן ג'],
    ['shabbat', 116, 'a', 'Shabbat 116a', 'שבת קטז ע״א'],
  ];
  for (const [slug, daf, amud, ref, he] of cases) {
    assert.deepEqual(refInfo(tractateBySlug(slug), daf, amud), { ref, he }, ref);
  }
});

test('parseRef recognises a folio reference in a query', () => {
  // [query, ref text or null, Hebrew label]
  const cases = [
    ['כתובות יב:', 'Ketubot 12b', 'כתובות יב ע״ב'],
    ['בבא מציעא דף כא ע״א', 'Bava Metzia 21a', 'בבא מציעא כא ע״א'],
    ['ב״ק ב.', 'Bava Kamma 2a'],
    ['חזקה דמעיקרא בכתובות יב', 'Ketubot 12', 'כתובות יב'],
    ['ר״ה טז עמוד ב', 'Rosh Hashanah 16b'],
    ['כתובות (יב:)', 'Ketubot 12b'],
    ['כתובות י״ב, ע״ב', 'Ketubot 12b'],
    ['שבת, ב.', 'Shabbat 2a'],
    ['שבת ב ב', 'Shabbat 2b'],
    ['כתובות יב. עב', 'Ketubot 12a'],
    ['שבת עב', 'Shabbat 72'],
    ['כתובות ע״ב', 'Ketubot 72'],
    ['כתובות יבב', 'Ketubot 14'],
    ['שבת ב. ברכות ג.', 'Berakhot 3a'],
    ['שבת קנח', null],
    ['שבת קנז', 'Shabbat 157'],
    ['ברכות א', null],
    ['מגילה', null],
    ['ושבכתובות יב', null],
    // Optional parts are skipped when the reading cannot be completed with them.
    ['שבת דף', 'Shabbat 84'],
    ['כתובות יב.ג', 'Ketubot 12'],
    ['כתובות בדף יב', 'Ketubot 12'],
    ['כתובות דף יב עמוד א', 'Ketubot 12a'],
    ['כתובות יב א', 'Ketubot 12a'],
    ['כתובות יב עא.', 'Ketubot 12a'],
    ['כתובות יב בא', 'Ketubot 12'],
    ['כתובות יבג:', 'Ketubot 15b'],
    ['כתובות יבגד:', null],
    // One or two prefix letters from ו ב ד ל מ ה ש; no other letter, no other character.
    ['ובכתובות יב', 'Ketubot 12'],
    ['דשבת ב:', 'Shabbat 2b'],
    ['אכתובות יב', null],
    ['"כתובות יב', 'Ketubot 12'],
    ['-כתובות יב', 'Ketubot 12'],
    ['#כתובות יב', null],
    // The name needs a space or the end after it; punctuation among ( ) , ; - – is a space.
    ['כתובות. יב', null],
    ['כתובות: יב', null],
    ['כתובות;יב', 'Ketubot 12'],
    ['כתובות–יב:', 'Ketubot 12b'],
    ['כתובות-יב:', 'Ketubot 12b'],
    ['כתובותיב', null],
    ['כתובות\u00A0\t יב', 'Ketubot 12'],
    // Aliases and names in every written form.
    ['ר"ה ב', 'Rosh Hashanah 2'],
    ['ר״ה ב', 'Rosh Hashanah 2'],
    ['רה ב', 'Rosh Hashanah 2'],
    ['נידה ב', 'Niddah 2'],
    ['נדה ב', 'Niddah 2'],
    ['קִדּוּשִׁין לא.', 'Kiddushin 31a'],
    ['מועד קטן ג', 'Moed Katan 3'],
    // A later occurrence is tried when the first gives no folio; the longer name wins.
    ['שבת שבת ב', 'Shabbat 2'],
    ['ב״מ ב. בבא מציעא ג.', 'Bava Metzia 3a'],
    ['בבא בתרא קעו', 'Bava Batra 176'],
    ['', null],
    ['Ketubot 12b', null],
  ];
  for (const [query, ref, he] of cases) {
    const got = parseRef(query);
    assert.equal(got?.ref ?? null, ref, query);
    if (he) assert.equal(got.he, he, query);
  }
  assert.deepEqual(parseRef('ב״ק ב.'), {
    masechta: tractateBySlug('bava-kamma'),
    daf: 2,
    amud: 'a',
    ref: 'Bava Kamma 2a',
    he: 'בבא קמא ב ע״א',
  });
  assert.equal(parseRef('חזקה בכתובות יב').amud, null);
});

test('parseRef accepts folios from 2 to the last of each tractate', () => {
  for (const t of TRACTATES) {
    const read = (daf) => parseRef(`${t.he} ${hebrewNumeral(daf)}`)?.ref ?? null;
    assert.equal(read(2), `${t.en} 2`);
    assert.equal(read(t.lastDaf), `${t.en} ${t.lastDaf}`);
    assert.equal(read(1), null, `${t.en} 1`);
    assert.equal(read(t.lastDaf + 1), null, `${t.en} ${t.lastDaf + 1}`);
  }
});
