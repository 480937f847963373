import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ORDERS, TRACTATES, tractateByEnglish, tractateBySlug } from '../../web/tractates.js';

test('the catalogue holds 38 tractates in the six orders, in order', () => {
  assert.deepEqual(ORDERS, ['זרעים', 'מועד', 'נשים', 'נזיקין', 'קדשים', 'טהרות']);
  assert.equal(TRACTATES.length, 38);
  assert.equal(new Set(TRACTATES.map((t) => t.slug)).size, 38);
  assert.equal(new Set(TRACTATES.map((t) => t.en)).size, 38);
  // Orders follow one another and never come back.
  const orderIndex = TRACTATES.map((t) => ORDERS.indexOf(t.seder));
  assert.ok(orderIndex.every((index, i) => index >= 0 && (i === 0 || index >= orderIndex[i - 1])));
  for (const t of TRACTATES) {
    assert.match(t.slug, /^[a-z]+(-[a-z]+)*$/, t.slug);
    assert.ok(Number.isInteger(t.lastDaf) && t.lastDaf > 2, t.slug);
  }
  assert.deepEqual(
    [TRACTATES[0].slug, TRACTATES[4].slug, TRACTATES[14].slug, TRACTATES[37].slug],
    ['berakhot', 'shekalim', 'ketubot', 'niddah'],
  );
  const aliases = TRACTATES.filter((t) => t.aliases).map((t) => [t.slug, t.aliases]);
  assert.deepEqual(aliases, [
    ['eruvin', ['ערובין']],
    ['rosh-hashanah', ['ר"ה']],
    ['moed-katan', ['מו"ק']],
    ['kiddushin', ['קדושין']],
    ['bava-kamma', ['ב"ק']],
    ['bava-metzia', ['ב"מ']],
    ['bava-batra', ['ב"ב']],
    ['avodah-zarah', ['ע"ז']],
    ['niddah', ['נידה']],
  ]);
});

test('tractates are found by exact slug and exact English name', () => {
  const ketubot = {
    slug: 'ketubot',
    he: 'כתובות',
    en: 'Ketubot',
    seder: 'נשים',
    lastDaf: 112,
  };
  const cases = [
    [tractateBySlug, 'ketubot', ketubot],
    [tractateBySlug, 'Ketubot', null],
    [tractateBySlug, 'ketubot ', null],
    [tractateBySlug, '', null],
    [tractateBySlug, 'constructor', null],
    [tractateByEnglish, 'Ketubot', ketubot],
    [tractateByEnglish, 'ketubot', null],
    [tractateByEnglish, 'Ketubot 12b', null],
    [tractateByEnglish, 'Bava Metzia', tractateBySlug('bava-metzia')],
    [tractateByEnglish, undefined, null],
  ];
  for (const [lookup, key, want] of cases) {
    assert.deepEqual(lookup(key), want, `${lookup.name}(${JSON.stringify(key)})`);
  }
  assert.equal(tractateBySlug('bava-metzia').lastDaf, 119);
  assert.equal(tractateBySlug('shekalim').lastDaf, 22);
});
