// The search page over a real archive: the help page for an empty text, the links that the page
// builds (parameter order, filter chips, pager), the count and coverage lines, pages past the last,
// and the line about the site's results that the computer lacks.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { searchView, siteMore, TYPE_KEYS } from '../../web/search-page.js';
import { TestArchive } from './support/archive.mjs';
import { markupWindow, parse, texts } from './support/markup.mjs';
import { FakeShell } from './support/shell.mjs';


// The search link's parameters, in order.
const paramsOf = (href) => {
  assert.ok(href.startsWith('#/search?'), href);
  return [...new URLSearchParams(href.slice('#/search?'.length))];
};
const chipsOf = (root, label) =>
  [...root.querySelectorAll(`.chips[aria-label="${label}"] a`)].map((a) => [
    a.textContent,
    a.className,
    paramsOf(a.getAttribute('href')),
  ]);

const Q = 'חזקה & "חזקה"';
const HELP =
  'אפשר לחפש מקור ("כתובות יג", "ב״מ כא."), נושא ("חזקה דמעיקרא") או מילים מתוך החבורה. ' +
  'החיפוש מוצא גם צורות עם ו, ה, ב, כ, ל, מ, ש בתחילת המילה, ולא משנה אם יש ניקוד או איזה גרשיים.';

// 23 articles whose title holds חזקה: 11 on Ketubot (two with their bodies on the computer citing
// Ketubot 12b, one as its main source), 6 on Berakhot, 6 without a tractate; bodies on the computer
// for some; one more article on Gittin, and a tractate slug outside the table. References come with
// a stored body, as the program writes them.
const BODY_TEXT = 'ראיה מכתובות יב';
function searchArchiveFixture() {
  const archive = new TestArchive({ json: true });
  let id = 0;
  const add = (fields) => archive.addArticle({ id: ++id, published_at: `2024-01-${String(id).padStart(2, '0')}`, ...fields });
  for (let i = 0; i < 11; i += 1) {
    const stored = i % 2 === 1 || i === 0;
    add({ title: `חזקה ${i}`, masechta: 'ketubot', type: i < 3 ? 'shiur' : 'chabura', body_html: stored ? `<p>${BODY_TEXT}</p>` : null, body_text: stored ? BODY_TEXT : null });
  }
  archive.addRef(1, 'Ketubot 12b', { isMain: true });
  archive.addRef(2, 'Ketubot 12', { isMain: false });
  for (let i = 0; i < 6; i += 1) add({ title: `חזקה ב${i}`, masechta: 'berakhot' });
  for (let i = 0; i < 6; i += 1) add({ title: `בחזקה ${i}` });
  add({ title: 'גט', masechta: 'gittin', body_html: '<p>גט</p>', body_text: 'גט' });
  add({ title: 'לא בטבלה', masechta: 'no-such-tractate' });
  return archive;
}

async function render(archive, query, commands = {}) {
  const shell = FakeShell.over(archive, commands).install();
  archive.statements = [];
  const html = await searchView(new URLSearchParams(query));
  return { html, root: parse(html), shell, sent: archive.statements };
}

describe('the search page', () => {
  let archive;
  before(() => {
    archive = searchArchiveFixture();
  });
  after(() => archive.close());

  test('without a text: the help page, no statement and no placeholder for the site', async () => {
    for (const query of ['', 'q=', 'q=+%09+', 'm=ketubot&page=2']) {
      const { root, sent, shell } = await render(archive, query);
      assert.deepEqual(texts(root, 'h1'), ['חיפוש'], query);
      assert.equal(root.querySelector('p.muted').textContent.replace(/\n\s*/, ' '), HELP, query);
      assert.equal(root.children.length, 2, query);
      assert.deepEqual(sent, [], query);
      assert.deepEqual(shell.calls, [], query);
    }
  });

  test('the links: parameters in order, chips that change one filter, a pager that adds the page', async () => {
    const { root } = await render(archive, `page=2&type=chabura&m=ketubot&q=${encodeURIComponent(Q)}`);
    assert.deepEqual(texts(root, 'h1'), [`חיפוש: ${Q}`]);
    const filters = root.querySelector('details.filters');
    assert.equal(filters.hasAttribute('open'), true);
    assert.equal(filters.querySelector('summary').textContent, 'סינון: כתובות, חבורה');

    const base = [['q', Q]];
    // The tractates that have articles, in the table's order; a slug outside the table has no chip.
    assert.deepEqual(chipsOf(root, 'מסכת'), [
      ['כל הש"ס', 'chip', [...base, ['type', 'chabura']]],
      ['ברכות', 'chip', [...base, ['m', 'berakhot'], ['type', 'chabura']]],
      ['כתובות', 'chip on', [...base, ['m', 'ketubot'], ['type', 'chabura']]],
      ['גיטין', 'chip', [...base, ['m', 'gittin'], ['type', 'chabura']]],
    ]);
    assert.deepEqual(chipsOf(root, 'סוג'), [
      ['הכל', 'chip', [...base, ['m', 'ketubot']]],
      ...TYPE_KEYS.map((key, i) => [
        ['חבורה', 'מאמר', 'שיעור', 'קובץ', 'הערה'][i],
        key === 'chabura' ? 'chip on' : 'chip',
        [...base, ['m', 'ketubot'], ['type', key]],
      ]),
    ]);
    // The text is form-encoded: a blank as "+", the ampersand and quotes as escapes.
    const href = root.querySelector('.chips a').getAttribute('href');
    assert.equal(href, `#/search?q=${encodeURIComponent(Q).replace(/%20/g, '+')}&type=chabura`);

    // Ketubot holds 8 of type chabura: one page, no pager.
    assert.equal(root.querySelector('.pager'), null);
    assert.equal(root.querySelector('.count').textContent, '8 תוצאות');
  });

  test('filters that name nothing are ignored and left out of every link', async () => {
    const { root } = await render(archive, `q=${encodeURIComponent('חזקה')}&m=Ketubot&type=essay`);
    const filters = root.querySelector('details.filters');
    assert.equal(filters.hasAttribute('open'), false);
    assert.equal(filters.querySelector('summary').textContent, 'סינון');
    assert.deepEqual(
      [...root.querySelectorAll('a.chip.on')].map((a) => a.textContent),
      ['כל הש"ס', 'הכל'],
    );
    for (const a of root.querySelectorAll('a.chip, .pager a')) {
      const keys = paramsOf(a.getAttribute('href')).map(([key]) => key);
      assert.ok(!keys.includes('m') || a.textContent !== 'כל הש"ס', a.textContent);
      assert.deepEqual(keys.filter((k) => k === 'q'), ['q']);
    }
    assert.equal(root.querySelector('.count').textContent, '23 תוצאות');
  });

  test('pages: the number read as a whole number from 1, the pager\'s links and line', async () => {
    const cases = [
      // page parameter, page shown, previous link, next link, items
      [null, 1, null, '2', 20],
      ['0', 1, null, '2', 20],
      ['-3', 1, null, '2', 20],
      ['abc', 1, null, '2', 20],
      ['', 1, null, '2', 20],
      ['2', 2, null, null, 3],
      ['2.5', 2, null, null, 3],
      ['1e0', 1, null, '2', 20],
    ];
    for (const [page, shown, previous, next, items] of cases) {
      const query = `q=${encodeURIComponent('חזקה')}${page === null ? '' : `&page=${page}`}`;
      const { root } = await render(archive, query);
      const pager = root.querySelector('nav.pager');
      assert.equal(pager.getAttribute('aria-label'), 'עמודים', query);
      assert.equal(pager.querySelector('span.muted.small').textContent, `עמוד ${shown} מתוך 2`, query);
      const link = (text) => {
        const a = [...pager.querySelectorAll('a')].find((e) => e.textContent === text);
        return a ? paramsOf(a.getAttribute('href')).find(([key]) => key === 'page')?.[1] ?? null : null;
      };
      assert.equal(link('הבא'), next, query);
      assert.equal(pager.querySelectorAll('a').length, (next ? 1 : 0) + (shown > 1 ? 1 : 0), query);
      if (shown > 1) assert.equal(link('הקודם'), String(shown - 1), query);
      assert.equal(pager.children.length, 3, query);
      assert.equal(root.querySelectorAll('.list > li').length, items, query);
    }
  });

  test('a page past the last: the full count, no list, no empty text, a link back only', async () => {
    const { root, sent } = await render(archive, `q=${encodeURIComponent('חזקה')}&page=7`);
    assert.equal(root.querySelector('.count').textContent, '23 תוצאות');
    assert.equal(root.querySelector('.list, .empty'), null);
    assert.deepEqual(texts(root, '.pager > *'), ['הקודם', 'עמוד 7 מתוך 2', '']);
    assert.equal(sent.some((s) => s.sql.includes('body_html IS NOT NULL AND id IN')), false);
  });

  test('the count line with the reference, the empty text with its link, the coverage note', async () => {
    // Two articles that cite Ketubot 12 (one its side b), and 22 whose titles name it.
    const counted = new TestArchive({ json: true });
    counted.addArticle({ id: 1, title: 'חזקה', body_html: '<p>x</p>', body_text: 'x' });
    counted.addArticle({ id: 2, title: 'חזקה', body_html: '<p>y</p>', body_text: 'y' });
    counted.addRef(1, 'Ketubot 12b', { isMain: true });
    counted.addRef(2, 'Ketubot 12');
    for (let id = 3; id <= 24; id += 1) counted.addArticle({ id, title: `כתובות יב ${id}`, published_at: `2024-${id}` });
    const cases = [
      // query, count line, empty text
      ['q=כתובות יב', '24 תוצאות · 2 מהן על כתובות יב', null],
      ['q=כתובות יב&page=2', '24 תוצאות', null],
      ['q=כתובות יב:', '23 תוצאות · 1 מהן על כתובות יב ע״ב', null],
      ['q=כתובות יב: חזקה', 'תוצאה אחת · על כתובות יב ע״ב', null],
      ['q=כתובות יג', 'לא נמצאו תוצאות', 'אפשר לנסות מילה אחרת או פחות מילים. או לראות את כל החבורות על מסכת כתובות.'],
      ['q=מילה-שאין', 'לא נמצאו תוצאות', 'אפשר לנסות מילה אחרת או פחות מילים.'],
    ];
    for (const [query, count, empty] of cases) {
      const { root } = await render(counted, query);
      assert.equal(root.querySelector('p.count').textContent, count, query);
      assert.equal(root.querySelector('p.empty')?.textContent ?? null, empty, query);
      const link = root.querySelector('p.empty a');
      assert.equal(link?.getAttribute('href') ?? null, empty?.includes('מסכת') ? '#/shas/ketubot' : null, query);
      assert.equal(
        root.querySelector('p.count + p.muted.small').textContent,
        'החיפוש בתוך הטקסט כולל 2 מתוך 24 חבורות — אלה שבמחשב. את השאר הוא מוצא רק לפי כותרת, כותב, ישיבה ומקור.',
        query,
      );
    }

    // Every body on the computer: no coverage note.
    counted.db.prepare("UPDATE articles SET body_html = '<p>x</p>'").run();
    const { root } = await render(counted, 'q=כתובות יב');
    assert.equal(root.querySelector('p.count + p').className, 'muted small site-more');
    counted.close();
  });

  test('the list: articles with their excerpts, marked absent unless their body is stored', async () => {
    const { root, sent } = await render(archive, `q=${encodeURIComponent('כתובות יב')}`);
    // The two that cite the folio first, then those whose bodies hold the words.
    const items = [...root.querySelectorAll('.list > li')].map((li) => [li.className, li.querySelector('.t').getAttribute('href')]);
    assert.deepEqual(items.slice(0, 2), [['item', '#/chabura/1'], ['item', '#/chabura/2']]);
    assert.deepEqual(
      new Set(items.slice(2).map((item) => item.join(' '))),
      new Set([4, 6, 8, 10].map((id) => `item #/chabura/${id}`)),
    );
    const downloaded = sent.find((s) => s.sql.includes('body_html IS NOT NULL AND id IN'));
    assert.equal(downloaded.sql, 'SELECT id FROM articles WHERE body_html IS NOT NULL AND id IN (?,?,?,?,?,?)');
    assert.deepEqual(downloaded.params.slice(0, 2), [1, 2]);
    assert.deepEqual(
      sent.slice(-2).map((s) => s.sql),
      [
        'SELECT DISTINCT masechta FROM articles WHERE masechta IS NOT NULL',
        'SELECT count(*) AS n, (SELECT count(*) FROM articles WHERE body_html IS NOT NULL) AS d,\n' +
          "(SELECT count(*) FROM kv WHERE key = 'bundled_importing') AS importing FROM articles",
      ],
    );
    // The excerpt is markup already: the marked words stand as marks.
    assert.deepEqual(
      [...root.querySelectorAll('.list .snip')].map((p) => p.innerHTML),
      Array(6).fill('ראיה <mark>מכתובות</mark> <mark>יב</mark>'),
    );

    // Articles found by their titles: those whose bodies are not on the computer are marked absent.
    const byTitle = (await render(archive, `q=${encodeURIComponent('חזקה')}`)).root;
    const listed = [...byTitle.querySelectorAll('.list > li')].map((li) => [li.className, Number(li.querySelector('.t').getAttribute('href').split('/').pop())]);
    const stored = new Set([1, 2, 4, 6, 8, 10]);
    assert.ok(listed.some(([, id]) => stored.has(id)) && listed.some(([, id]) => !stored.has(id)), JSON.stringify(listed));
    for (const [className, id] of listed) assert.equal(className, stored.has(id) ? 'item' : 'item absent', `#/chabura/${id}`);
  });

  // The full-text statement fails (the read's time budget ran out, the index is gone): the page
  // says so as every view says it failed, lists what the folio found, and never says that nothing
  // was found.
  test('a failing full-text statement shows its error, never "nothing found"', async () => {
    const failing = (error) => ({
      query: ({ sql, params }) => {
        if (sql.includes('MATCH')) throw error;
        return archive.run(sql, params);
      },
    });
    const cases = [
      // query, error, the articles listed
      ['חזקה', 'interrupted', []],
      ['מילה-שאין', 'query result too large', []],
      ['כתובות יב', 'no such table: articles_fts', ['#/chabura/1', '#/chabura/2']],
    ];
    for (const [q, error, listed] of cases) {
      const { root } = await render(archive, `q=${encodeURIComponent(q)}`, failing(error));
      assert.deepEqual(texts(root, 'p.notice'), [`שגיאה: ${error}`], q);
      assert.equal(root.querySelector('.count'), null, q);
      assert.equal(root.querySelector('.empty'), null, q);
      assert.ok(!root.textContent.includes('לא נמצאו תוצאות'), q);
      assert.deepEqual(
        [...root.querySelectorAll('.list > li .t')].map((a) => a.getAttribute('href')),
        listed,
        q,
      );
      assert.equal(root.querySelector('h1').textContent, `חיפוש: ${q}`, q);
    }
    // A search whose statements all answer shows no notice.
    const { root } = await render(archive, `q=${encodeURIComponent('חזקה')}`);
    assert.equal(root.querySelector('.notice'), null);
  });

  test('a text longer than 200 characters is searched, shown and sent to the site cut', async () => {
    const long = `  ${'חזקה '.repeat(60)}`;
    const { root } = await render(archive, `q=${encodeURIComponent(long)}`);
    const cut = long.trim().slice(0, 200);
    assert.equal(root.querySelector('h1').textContent, `חיפוש: ${cut}`);
    assert.equal(root.querySelector('.site-more').getAttribute('data-q'), cut);
    assert.equal(root.querySelector('.site-more').className, 'muted small site-more');
    assert.equal(root.querySelector('.site-more').textContent, '');
  });
});

test('an empty archive: no coverage note, no tractate chips, the type chips alone', async () => {
  const archive = new TestArchive({ json: true });
  const { root } = await render(archive, 'q=x');
  assert.equal(root.querySelector('.count').textContent, 'לא נמצאו תוצאות');
  assert.equal(root.querySelector('.count + p').className, 'muted small site-more');
  assert.equal(root.querySelectorAll('.chips').length, 1);
  assert.equal(root.querySelector('.chips').getAttribute('aria-label'), 'סוג');

  // While the first start's import fills it, nothing found is not the archive's last word.
  archive.db.exec("INSERT INTO kv (key, value) VALUES ('bundled_importing', '1')");
  const importing = (await render(archive, 'q=כתובות יג')).root;
  assert.equal(
    importing.querySelector('.count').textContent,
    'מייבא את המאגר… החיפוש יכלול את החבורות כשהייבוא יסתיים.',
  );
  assert.equal(importing.querySelector('.empty'), null);
  archive.close();
});

test('the site\'s results that the computer lacks', async () => {
  const archive = new TestArchive({ json: true });
  for (const id of [1, 2, 3]) archive.addArticle({ id, title: `a${id}` });
  const hits = (...ids) => ({ hits: ids.map((id) => ({ article: { id, title: 'x' }, score: 1 })) });
  const unreachable = () => {
    throw 'אין חיבור לאתר.';
  };
  const cases = [
    // name, answer of the site, line
    ['three, two on the computer', () => hits(1, 2, 9), 'באתר יש עוד תוצאה אחת שעוד לא הגיעו למחשב. הן יגיעו בסנכרון הבא.'],
    ['three missing', () => hits(7, 8, 9, 1), 'באתר יש עוד 3 תוצאות שעוד לא הגיעו למחשב. הן יגיעו בסנכרון הבא.'],
    ['one article listed twice', () => hits(1, 9, 9), 'באתר יש עוד תוצאה אחת שעוד לא הגיעו למחשב. הן יגיעו בסנכרון הבא.'],
    ['all on the computer', () => hits(3, 1), ''],
    ['no hits', () => hits(), ''],
    ['unreachable', unreachable, ''],
    ['no hits array', () => ({ results: [] }), ''],
    ['an entry without its article', () => ({ hits: [{ article: { id: 9 } }, { id: 8 }] }), ''],
  ];
  for (const [name, answer, line] of cases) {
    const shell = FakeShell.over(archive, { site_search: answer }).install();
    const element = markupWindow.document.createElement('p');
    element.setAttribute('data-q', 'חזקה  דמעיקרא');
    await siteMore(element);
    assert.equal(element.textContent, line, name);
    assert.deepEqual(shell.sent('site_search'), [{ q: 'חזקה  דמעיקרא' }], name);
  }

  // Without the attribute the site is asked for the empty text; a failing read leaves the line.
  const shell = FakeShell.over(archive, { site_search: () => hits(9), query: () => { throw 'no such table'; } }).install();
  const element = markupWindow.document.createElement('p');
  element.textContent = 'before';
  await siteMore(element);
  assert.deepEqual(shell.sent('site_search'), [{ q: '' }]);
  assert.equal(element.textContent, 'before');
  archive.close();
});
