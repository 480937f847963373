import assert from 'node:assert/strict';
import { test } from 'node:test';
import { footnoteText, makeSnippet } from '../../web/excerpts.js';
import { PREFIXES, buildMatch, prefixForms } from '../../web/fulltext.js';
import { filterSql } from '../../web/search.js';
import './support/bodies.mjs';

const show = (text) => JSON.stringify(text);
const FORMS_OF_CHAZAKA = [
  'חזקה', 'וחזקה', 'החזקה', 'בחזקה', 'כחזקה', 'לחזקה', 'מחזקה', 'שחזקה', 'והחזקה', 'ובחזקה',
  'וכחזקה', 'ולחזקה', 'ומחזקה', 'ושחזקה', 'כשחזקה', 'וכשחזקה', 'שהחזקה', 'מהחזקה', 'שבחזקה',
  'שלחזקה', 'דהחזקה', 'דחזקה', 'ודחזקה',
];
const group = (words) => `(${words.map((word) => `"${word}" *`).join(' OR ')})`;

test('prefixForms adds the 22 prefixes to a Hebrew token only', () => {
  assert.equal(PREFIXES.length, 22);
  const cases = [
    ['חזקה', FORMS_OF_CHAZAKA],
    ['א', ['א', ...PREFIXES.map((prefix) => `${prefix}א`)]],
    ['12', ['12']],
    ['shabbat', ['shabbat']],
    ['31a', ['31a']],
    ['\uFB2Aבת', ['\uFB2Aבת']],
  ];
  for (const [token, want] of cases) assert.deepEqual(prefixForms(token), want, token);
});

test('buildMatch quotes every alternative and groups them per token', () => {
  const bm = { from: 'במ', to: 'בבא מציעא' };
  const oneWord = { from: 'רמבמ', to: 'רמבם' }; // an expansion of one word works both ways
  const cases = [
    ['no token', '.,; ״ –', [], null],
    ['one Hebrew word', 'חזקה', [], { match: group(FORMS_OF_CHAZAKA), terms: FORMS_OF_CHAZAKA }],
    ['digits', '12', [], { match: '"12" *', terms: ['12'] }],
    [
      'words are joined by AND, a repeated token repeats its group',
      'Shabbat 31A shabbat',
      [],
      { match: '"shabbat" * AND "31a" * AND "shabbat" *', terms: ['shabbat', '31a'] },
    ],
    [
      'an abbreviation gains its expansion as a phrase',
      'ב״מ',
      [bm],
      {
        match: `${group(prefixForms('במ')).slice(0, -1)} OR "בבא מציעא")`,
        terms: [...prefixForms('במ'), 'בבא', 'מציעא'],
      },
    ],
    [
      'the words of a phrase do not lead back to the abbreviation',
      'בבא מציעא',
      [bm],
      {
        match: `${group(prefixForms('בבא'))} AND ${group(prefixForms('מציעא'))}`,
        terms: [...prefixForms('בבא'), ...prefixForms('מציעא')],
      },
    ],
    [
      'a one-word expansion leads back to its abbreviation',
      'רמב״ם',
      [oneWord],
      {
        match: `${group([...prefixForms('רמבמ'), 'רמבם'])}`,
        terms: [...prefixForms('רמבמ'), 'רמבם'],
      },
    ],
    [
      'a Latin token gains pairs too and is grouped then',
      'rif',
      [{ from: 'rif', to: 'רב יצחק' }, { from: 'x', to: 'rif' }],
      { match: '("rif" * OR "רב יצחק" OR "x" *)', terms: ['rif', 'רב', 'יצחק', 'x'] },
    ],
    [
      'quotes inside an expansion are dropped, empty pieces are no terms',
      'abc',
      [{ from: 'abc', to: 'a"b  c' }],
      { match: '("abc" * OR "ab  c")', terms: ['abc', 'a"b', 'c'] },
    ],
    [
      'FTS operators and quotes in the text are only words',
      '"x" OR y* NEAR(z) ^w -v {t}:u',
      [],
      {
        match: ['x', 'or', 'y', 'near', 'z', 'w', 'v', 't', 'u'].map((w) => `"${w}" *`).join(' AND '),
        terms: ['x', 'or', 'y', 'near', 'z', 'w', 'v', 't', 'u'],
      },
    ],
  ];
  for (const [name, text, pairs, want] of cases) assert.deepEqual(buildMatch(text, pairs), want, name);
  assert.deepEqual(buildMatch('12'), { match: '"12" *', terms: ['12'] });
});

test('buildMatch keeps the first 12 tokens only', () => {
  const words = Array.from({ length: 14 }, (_, i) => `w${i}`);
  const built = buildMatch(words.join(' '));
  assert.deepEqual(built.terms, words.slice(0, 12));
  assert.equal(built.match, words.slice(0, 12).map((w) => `"${w}" *`).join(' AND '));
});

test('filterSql builds the filter fragment and its values', () => {
  const cases = [
    [undefined, undefined, { sql: '', binds: [] }],
    [{}, undefined, { sql: '', binds: [] }],
    [{ masechta: '', type: '' }, 'a', { sql: '', binds: [] }],
    [{ masechta: 'ketubot' }, 'a', { sql: ' AND a.masechta = ?', binds: ['ketubot'] }],
    [{ type: 'shiur' }, 'x', { sql: ' AND x.type = ?', binds: ['shiur'] }],
    [
      { type: 'shiur', masechta: "k' OR 1=1 --" },
      'a',
      { sql: ' AND a.masechta = ? AND a.type = ?', binds: ["k' OR 1=1 --", 'shiur'] },
    ],
  ];
  for (const [filters, alias, want] of cases) {
    assert.deepEqual(filterSql(filters, alias), want, JSON.stringify(filters));
  }
});

test('footnoteText takes the plain text of footnote bodies', () => {
  const note = (inner) => `<span class="fn"><span class="fn-body">${inner}</span></span>`;
  const cases = [
    [null, ''],
    ['', ''],
    ['<p>no notes</p>', ''],
    [`<p>a${note('<b>ראה</b> שם')}b</p>`, 'ראה שם'],
    [note('first') + note('  ') + note('<i></i>') + note('second\nline'), 'first\nsecond\nline'],
    [note('&quot;x&#39; &lt;y&gt; &amp;lt;'), '"x\' <y> &lt;'],
    // A footnote is read as the page shows it: the element of that class, as the parser reads it,
    // with all it holds; one inside another is part of its text.
    [`<span class='fn-body'>x</span></span><span class="fn-body x">y</span></span>`, 'x'],
    ['<span class="fn-body">a <span>b</span> c</span></span> d</span></span>', 'a b c'],
    [note(`a${note('b')}c`) + note('&nbsp;d&#8220;<script>e</script>'), 'abc\nd“'],
    // Footnote bodies left open end where the parser ends them.
    ['<p><span class="fn-body">a<p><span class="fn-body">b<h2>c', 'a\nb'],
    // Only the footnotes that the page keeps: none inside what it drops with all it holds.
    [`<video>${note('v')}</video><noscript>${note('n')}</noscript><template>${note('t')}</template>` +
      `<math><mi>${note('m')}</mi></math><svg><desc>${note('s')}</desc></svg><span class=" fn-body ">k</span>`, 'k'],
  ];
  for (const [html, want] of cases) assert.equal(footnoteText(html), want, show(html));
});

test('makeSnippet marks whole words that begin with a term', () => {
  const cases = [
    ['empty text', '', ['x'], ''],
    ['no hit, short text', 'שלום  עולם\n', ['x'], 'שלום עולם'],
    ['pointed word', 'אמר חֲזָקָה דְּמֵעִיקָּרָא', ['חזק'], 'אמר <mark>חֲזָקָה</mark> דְּמֵעִיקָּרָא'],
    ['final letter and quote marks', 'ר״ה שָׁלוֹם', ['רה', 'שלומ'], '<mark>ר״ה</mark> <mark>שָׁלוֹם</mark>'],
    ['a term inside a word is no hit', 'חזקה', ['זקה'], 'חזקה'],
    ['case', 'Shabbat SHAB', ['shab'], '<mark>Shabbat</mark> <mark>SHAB</mark>'],
    // The mark ends with the last letter: a point after it stays outside.
    ['maqaf separates', 'שֻׁלְחָן־עָרוּךְ', ['ערוכ'], 'שֻׁלְחָן־<mark>עָרוּך</mark>ְ'],
    [
      'escaped around and inside marks',
      '<b>"חזקה" & co</b>',
      ['חזקה', 'b'],
      '&lt;<mark>b</mark>&gt;&quot;<mark>חזקה</mark>&quot; &amp; co&lt;/<mark>b</mark>&gt;',
    ],
    ['white space runs become one space', ' א \n\n ב\t\u00A0ג ', ['ב'], 'א <mark>ב</mark> ג'],
    ['empty terms mark nothing', 'חזקה', [''], 'חזקה'],
    ['a term that is not a word marks nothing', 'a.b (c|d) e*', ['a.b', '(c|d)', '*', 'e*'], 'a.b (c|d) e*'],
    ['terms of several lengths, one inside another', 'חז חזקה חזקות ח', ['חזקה', 'חז'], '<mark>חז</mark> <mark>חזקה</mark> <mark>חזקות</mark> ח'],
    ['a term longer than the word', 'חזק', ['חזקה'], 'חזק'],
    ['digits and letters in one word', 'דף 12b ו-12', ['12'], 'דף <mark>12b</mark> ו-<mark>12</mark>'],
    ['letters outside the basic plane', 'א 𝐀𝐁 𝐁𝐀', ['𝐀'], 'א <mark>𝐀𝐁</mark> 𝐁𝐀'],
  ];
  for (const [name, text, terms, want] of cases) assert.equal(makeSnippet(text, terms), want, name);
});

test('makeSnippet cuts a window around the first hit, widened to whole words', () => {
  const filler = (n) => 'אבג '.repeat(n);
  // 1,000 characters with the first hit at 500 and another at 800.
  const text = `${filler(125)}חזקה ${filler(73)}החזקה ${filler(50)}`.slice(0, 1000);
  assert.equal(text.length, 1000);
  assert.equal(text.indexOf('חזקה'), 500);
  // 500 − 110 = 390 falls inside a word that starts at 388; 610 inside one that ends at 612.
  const want = `…${text.slice(388, 500).trim()} <mark>חזקה</mark> ${text.slice(505, 612)}…`;
  assert.equal(makeSnippet(text, ['חזקה']), want);
  assert.ok(!makeSnippet(text, ['חזקה']).includes('<mark>החזקה'));

  // Without a hit: the first 220 characters, the end moved past the word it cuts.
  const words = 'מילה '.repeat(100);
  assert.equal(makeSnippet(words, ['x']), `${'מילה '.repeat(44)}מילה…`);
  assert.equal(makeSnippet(words.slice(0, 220), ['x']), words.slice(0, 220).trim());
  // A hit near the start: no ellipsis before; radius given.
  assert.equal(makeSnippet('אב חזקה גד הו זח', ['חזקה'], 5), 'אב <mark>חזקה</mark> גד…');
  // A pointed word can be cut after a point: its hit then reaches past the window and is not marked.
  assert.equal(makeSnippet('חזקה חֲזָקָה', ['חזקה'], 7), '<mark>חזקה</mark> חֲזָ…');
  // A later hit past the window's end is cut off with the rest.
  assert.equal(makeSnippet('א ב חזקה חזקה', ['חזקה'], 2), '…ב <mark>חזקה</mark>…');
});

// A cut between two units of a pair leaves a unit that is no character (shown as a box, or
// refused by the bridge's UTF-8); a cut between a letter and its points, or inside an emoji
// sequence, a letter without its points or a broken picture.
test('makeSnippet never cuts a character in two', () => {
  const words = 'א '.repeat(109);
  const lone = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
  const family = '👨\u200D👩\u200D👧';
  const cases = [
    // name, text, radius, the excerpt
    ['the end inside a pair', `${words} ${'😀'.repeat(10)}`, 110, `${words}${'😀'}…`],
    ['the start inside a pair', `${'😀'.repeat(10)} חזקה`, 4, `…${'😀'.repeat(2)} <mark>חזקה</mark>`],
    ['the end inside an emoji sequence', `${words}${family.repeat(3)}`, 110, `${words}${family}…`],
    ['the end between a letter and its points', `${words}\u05E9\u05C1\u05B8 ${'ב '.repeat(10)}`, 110, `${words}\u05E9\u05C1\u05B8…`],
  ];
  for (const [name, text, radius, want] of cases) {
    const excerpt = makeSnippet(text, ['חזקה'], radius);
    assert.ok(!lone.test(excerpt), name);
    assert.equal(excerpt, want, name);
  }
});

test('makeSnippet over long texts: the first hit far in, a word across the first thousands, no hit', () => {
  const filler = (n) => 'אבג '.repeat(n);
  const far = `${filler(1250)}חזקה ${filler(1250)}`;
  const across = `${filler(511)}חזקות ${filler(600)}`;
  const none = filler(5000);
  const cases = [
    ['the first hit at 5,000', far, 100, `…${far.slice(4900, 5000)}<mark>חזקה</mark>${far.slice(5004, 5100)}…`],
    ['a hit from 2,044 to 2,049', across, 110, `…${across.slice(1932, 2044)}<mark>חזקות</mark>${across.slice(2049, 2157)}…`],
    ['no hit', none, 110, `${none.slice(0, 223)}…`],
  ];
  for (const [name, text, radius, want] of cases) assert.equal(makeSnippet(text, ['חזק'], radius), want, name);
});
