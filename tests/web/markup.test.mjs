import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  TYPE_LABELS,
  articleItem,
  authorLabel,
  escapeHtml,
  folioLabel,
  isolateLtr,
  listedItem,
  sizeLabel,
  typeLabel,
  viewsLabel,
} from '../../web/markup.js';
import { parse } from './support/markup.mjs';

test('escapeHtml escapes & < > and the double quote, ampersand first', () => {
  const cases = [
    ['', ''],
    ['plain טקסט', 'plain טקסט'],
    ['<b class="x">&</b>', '&lt;b class=&quot;x&quot;&gt;&amp;&lt;/b&gt;'],
    ['&lt;', '&amp;lt;'],
    ["it's", "it's"],
    [12, '12'],
  ];
  for (const [input, want] of cases) assert.equal(escapeHtml(input), want, String(input));
});

test('isolateLtr: paths, figures and Latin words keep their order inside a right-to-left line', () => {
  const ltr = (text) => `<span dir="ltr">${text}</span>`;
  const cases = [
    ['', ''],
    ['חזקה דמעיקרא בכתבות יב', 'חזקה דמעיקרא בכתבות יב'],
    ['— · ()', '— · ()'],
    ['/root/.local/share/org.velmorin.Velmorin', ltr('/root/.local/share/org.velmorin.Velmorin')],
    ['/home/משה/.local/share', ltr('/home/משה/.local/share')],
    ['C:\\Users\\משה', ltr('C:\\Users\\משה')],
    ['linux-x86_64', ltr('linux-x86_64')],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', ltr('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15')],
    ['דירוג 1:-0.000002 2:-0.000001', `דירוג ${ltr('1:-0.000002 2:-0.000001')}`],
    ['נמצאו 2', `נמצאו ${ltr('2')}`],
    ['הקובץ לא נפתח: No such file or directory (os error 2)', `הקובץ לא נפתח: ${ltr('No such file or directory (os error 2)')}`],
    ['האתר החזיר שגיאה 500.', `האתר החזיר שגיאה ${ltr('500')}.`],
    ['קובץ המאגר לא נקרא: EOF at line 1 column 2 — נסה שוב', `קובץ המאגר לא נקרא: ${ltr('EOF at line 1 column 2')} — נסה שוב`],
    ['a <b> & "c" בעברית', `${ltr('a &lt;b&gt; &amp; &quot;c&quot;')} בעברית`],
  ];
  for (const [input, want] of cases) assert.equal(isolateLtr(input), want, input);
});

test('labels of types, authors and read counts', () => {
  assert.deepEqual(Object.keys(TYPE_LABELS), ['chabura', 'article', 'shiur', 'kovetz', 'heara']);
  const types = [
    ['chabura', 'חבורה'],
    ['article', 'מאמר'],
    ['shiur', 'שיעור'],
    ['kovetz', 'קובץ'],
    ['heara', 'הערה'],
    ['podcast', 'podcast'],
    ['toString', 'toString'],
  ];
  for (const [key, want] of types) assert.equal(typeLabel(key), want, key);

  const authors = [
    [{ anonymous: 1, author_name: 'הרב כהן' }, 'עילום שם'],
    [{ anonymous: 0, author_name: 'הרב כהן' }, 'הרב כהן'],
    [{ anonymous: 0, author_name: '' }, 'עילום שם'],
    [{ anonymous: 0, author_name: null }, 'עילום שם'],
  ];
  for (const [row, want] of authors) assert.equal(authorLabel(row), want, JSON.stringify(row));

  const views = [
    [1, 'קריאה אחת'],
    [2, '2 קריאות'],
    [999, '999 קריאות'],
    [1000, '1,000 קריאות'],
    [1234567, '1,234,567 קריאות'],
  ];
  for (const [n, want] of views) assert.equal(viewsLabel(n), want, String(n));
});

const ROW = {
  id: 7,
  title: 'חזקה <דמעיקרא> & "עוד"',
  type: 'chabura',
  author_name: 'הרב כהן',
  anonymous: 0,
  institution: 'ישיבת "אור"',
  main_source: 'כתובות יב:',
  main_ref: 'Ketubot 12b',
  date_hebrew: 'י״ב אדר',
  views: 1000,
  summary: 'סיכום <קצר>',
  daf_sort: 25,
  downloaded: 1,
};

test('articleItem builds the list item of an article', () => {
  const cases = [
    [
      'every part, stored',
      [ROW],
      '<li class="item"><a class="t" href="#/chabura/7">חזקה &lt;דמעיקרא&gt; &amp; &quot;עוד&quot;</a>' +
        '<div class="by"><span>הרב כהן</span><span>ישיבת &quot;אור&quot;</span>' +
        '<span>כתובות יב:</span><span>י״ב אדר</span><span>1,000 קריאות</span></div>' +
        '<p class="snip">סיכום &lt;קצר&gt;</p></li>',
    ],
    [
      'not stored, anonymous, other type, source hidden, snippet given',
      [{ ...ROW, downloaded: 0, anonymous: 1, type: 'shiur' }, false, 'a <mark>b</mark>'],
      '<li class="item absent"><a class="t" href="#/chabura/7">חזקה &lt;דמעיקרא&gt; &amp; &quot;עוד&quot;</a>' +
        '<div class="by"><span>עילום שם</span><span>ישיבת &quot;אור&quot;</span>' +
        '<span>שיעור</span><span>י״ב אדר</span><span>1,000 קריאות</span><span class="not-here">לא במחשב</span></div>' +
        '<p class="snip">a <mark>b</mark></p></li>',
    ],
    [
      'empty parts left out, empty snippet falls back to nothing without a summary',
      [
        {
          ...ROW,
          institution: null,
          main_source: '',
          date_hebrew: null,
          views: 0,
          summary: '',
          type: 'unknown',
        },
        true,
        '',
      ],
      '<li class="item"><a class="t" href="#/chabura/7">חזקה &lt;דמעיקרא&gt; &amp; &quot;עוד&quot;</a>' +
        '<div class="by"><span>הרב כהן</span><span>unknown</span></div></li>',
    ],
    [
      'one read, empty snippet falls back to the summary',
      [{ ...ROW, views: 1, institution: '' }, true, ''],
      '<li class="item"><a class="t" href="#/chabura/7">חזקה &lt;דמעיקרא&gt; &amp; &quot;עוד&quot;</a>' +
        '<div class="by"><span>הרב כהן</span><span>כתובות יב:</span><span>י״ב אדר</span>' +
        '<span>קריאה אחת</span></div><p class="snip">סיכום &lt;קצר&gt;</p></li>',
    ],
  ];
  for (const [name, args, want] of cases) assert.equal(articleItem(...args), want, name);
});

// A long list's rows have one line of title and byline, which the window may cut: the row's
// tooltip holds both whole, each text cut to a few hundred letters (the window lays out a tooltip
// in one piece), never inside a pair of UTF-16 units.
test('listedItem gives the row the whole title and byline as its tooltip, bounded', () => {
  const tooltip = (html) => parse(html).querySelector('li').getAttribute('title');
  const long = 'א'.repeat(299) + '😀' + 'ב'.repeat(100_000);
  const cases = [
    ['stored', { ...ROW }, true, 'חזקה <דמעיקרא> & "עוד"\nהרב כהן · ישיבת "אור" · כתובות יב: · י״ב אדר · 1,000 קריאות'],
    ['not stored, source hidden', { ...ROW, downloaded: 0 }, false, 'חזקה <דמעיקרא> & "עוד"\nהרב כהן · ישיבת "אור" · י״ב אדר · 1,000 קריאות · לא במחשב'],
    ['a title and an author of 100,000 letters', { ...ROW, title: long, author_name: long, institution: null, main_source: null, date_hebrew: null, views: 0 }, true, `${'א'.repeat(299)}…\n${'א'.repeat(299)}…`],
  ];
  for (const [name, row, showSource, want] of cases) {
    const html = listedItem(row, showSource);
    assert.equal(tooltip(html), want, name);
    // Otherwise the item of every list.
    const plain = parse(html).querySelector('li');
    plain.removeAttribute('title');
    assert.equal(plain.outerHTML, parse(articleItem(row, showSource)).querySelector('li').outerHTML, name);
  }
});

test('folioLabel heads the folio group of an article', () => {
  const cases = [
    [24, 'Ketubot 12a', 'דף יב ע״א'],
    [25, 'Ketubot 12b', 'דף יב ע״ב'],
    [24, 'Ketubot 12', 'דף יב'],
    [24, null, 'דף יב'],
    [31, 'Ketubot 15c', 'דף טו'],
    [33, 'Ketubot 16b', 'דף טז ע״ב'],
    [null, 'Ketubot 12a', 'כללי'],
    [0, null, 'כללי'],
    [1, 'Ketubot 1a', 'כללי'],
    [2, 'Ketubot 1b', 'דף א ע״ב'],
  ];
  for (const [dafSort, mainRef, want] of cases) {
    assert.equal(folioLabel({ daf_sort: dafSort, main_ref: mainRef }), want, `${dafSort} ${mainRef}`);
  }
});

test('sizeLabel shows decimal KB and MB inside isolate marks', () => {
  const cases = [
    [null, '0 KB'],
    [undefined, '0 KB'],
    [0, '0 KB'],
    [1, '1 KB'],
    [300, '1 KB'],
    [499, '1 KB'],
    [1499, '1 KB'],
    [1500, '2 KB'],
    [999_499, '999 KB'],
    [999_500, '1000 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1.0 MB'],
    [1_049_999, '1.0 MB'],
    [1_150_000, '1.1 MB'],
    [1_250_000, '1.3 MB'],
    [25_000_000, '25.0 MB'],
  ];
  for (const [bytes, want] of cases) assert.equal(sizeLabel(bytes), `\u2066${want}\u2069`, String(bytes));
});
