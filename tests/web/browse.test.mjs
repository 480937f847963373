// The browsing views over a real archive (the archive's own schema in SQLite): the markup each
// builds and how many reads it makes, for an empty archive, a small one, and download mode "chosen"
// with and without followed tractates and topics.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { ARTICLE } from '../../web/query.js';
import { FIRST_ROWS, homeView, shasCounts, shasView, topicView, topicsView, tractateView } from '../../web/browse.js';
import { downloadMode, isWanted } from '../../web/follow.js';
import { articleItem, folioLabel, listedItem } from '../../web/markup.js';
import { TestArchive } from './support/archive.mjs';
import { attrs, parse, texts } from './support/markup.mjs';
import { FakeShell } from './support/shell.mjs';


// Runs `view` over `archive` and gives its markup and how many reads of the archive it made. A
// long list's view gives the markup before its list as `html`, and `list`.
async function run(archive, view) {
  const shell = FakeShell.over(archive).install();
  const page = await view();
  const html = page?.html ?? page;
  return { html, list: page?.list, root: html === null ? null : parse(html), reads: shell.reads() };
}

const NO_ARTICLES = 'אין חבורות במחשב';

describe('an empty archive', () => {
  let archive;
  before(() => {
    archive = new TestArchive({ json: true });
  });
  after(() => archive.close());

  test('the home page is the welcome page, after one read', async () => {
    const { root, reads } = await run(archive, homeView);
    assert.equal(reads, 1);
    assert.deepEqual(texts(root, 'section.section > h1'), ['ברוכים הבאים']);
    assert.equal(
      root.querySelector('p').textContent.replace('\n', ' '),
      'עוד אין חבורות במחשב הזה. אפשר להכניס את כל המאגר מקובץ מאגר — מורידים אותו באתר במחשב שיש בו רשת, ומעבירים בדיסק-און-קי.',
    );
    const link = root.querySelector('a.button');
    assert.deepEqual([link.getAttribute('href'), link.textContent], ['#/import', 'ייבוא קובץ מאגר']);
  });

  test('while the first start\'s import runs, the home page says so and invites no import', async () => {
    archive.db.exec("INSERT INTO kv (key, value) VALUES ('bundled_importing', '1')");
    const { root, reads } = await run(archive, homeView);
    archive.db.exec("DELETE FROM kv WHERE key = 'bundled_importing'");
    assert.equal(reads, 1);
    assert.deepEqual(texts(root, 'h1'), ['ברוכים הבאים']);
    assert.equal(
      root.querySelector('p').textContent,
      'מייבא את המאגר… החבורות שהגיעו עם התוכנה נכנסות עכשיו למחשב, והן יופיעו כאן כשהייבוא יסתיים.',
    );
    assert.equal(root.querySelector('a'), null);
    assert.equal(root.textContent.includes('עוד אין חבורות'), false);
  });

  test('the grid lists every tractate, greyed and without counts', async () => {
    const { root } = await run(archive, shasView);
    assert.deepEqual(texts(root, 'h1'), ['ש"ס']);
    // Under the page's h1, the orders are h2: no heading level is skipped.
    assert.deepEqual(texts(root, '.shas > .seder > h2'), [
      'סדר זרעים', 'סדר מועד', 'סדר נשים', 'סדר נזיקין', 'סדר קדשים', 'סדר טהרות',
    ]);
    assert.equal(root.querySelectorAll('.seder ul li').length, 38);
    assert.deepEqual(new Set(attrs(root, '.seder li a', 'class')), new Set(['none']));
    assert.equal(root.querySelectorAll('.n').length, 0);
    assert.equal(root.querySelector('.seder li a').getAttribute('href'), '#/shas/berakhot');
  });

  test('a tractate without articles: heading and count line, no button, no groups', async () => {
    archive.db.exec("INSERT INTO kv (key, value) VALUES ('download', 'chosen')");
    const { html, reads } = await run(archive, () => tractateView('ketubot'));
    assert.equal(html, `<h1>מסכת כתובות</h1><p class="muted">סדר נשים · ${NO_ARTICLES}</p>`);
    // With no rows the mode is not read: the rows are the one read.
    assert.equal(reads, 1);
    archive.db.exec("DELETE FROM kv WHERE key = 'download'");
  });

  test('the topic index says that no article is sorted by topic', async () => {
    const { root } = await run(archive, topicsView);
    assert.deepEqual(texts(root, 'h1'), ['נושאים']);
    assert.equal(root.querySelector('p.muted').textContent, 'נושאים שחוצים מסכתות. המספר הוא כמה חבורות יש בכל נושא.');
    const empty = root.querySelector('p.empty');
    assert.equal(empty.textContent, 'עדיין אין חבורות מסווגות לפי נושא. אפשר לגלוש לפי הש"ס או לחפש.');
    assert.equal(empty.querySelector('a').getAttribute('href'), '#/shas');
    assert.equal(root.querySelector('.topic-index'), null);
  });

  test('routes that name nothing give null', async () => {
    const cases = [
      [() => tractateView('Ketubot'), 0],
      [() => tractateView('כתובות'), 0],
      [() => tractateView(''), 0],
      [() => topicView('%20%20'), 0],
      [() => topicView(encodeURIComponent('תפילה')), 1],
    ];
    for (const [view, statements] of cases) {
      const { html, reads } = await run(archive, view);
      assert.equal(html, null, view.toString());
      assert.equal(reads, statements, view.toString());
    }
  });

  test('a malformed escape in a topic rejects the view', async () => {
    for (const segment of ['%', '%E0%A4', '%zz', 'a%2']) {
      await assert.rejects(run(archive, () => topicView(segment)), URIError, segment);
    }
  });
});

describe('a small archive', () => {
  let archive;
  before(() => {
    archive = new TestArchive({ json: true });
    archive.addInstitution(1, 'ישיבת אור');
    const ketubot = (id, fields) => archive.addArticle({ id, masechta: 'ketubot', ...fields });
    // Folio groups: no folio, 12a, 12b, then three on folio 13 whose sides read a, none, a.
    ketubot(1, { title: 'כללי בכתובות', daf_sort: null, size: 1500, published_at: '2024-01-05' });
    ketubot(2, { title: 'יב א', daf_sort: 24, main_ref: 'Ketubot 12a', main_source: 'כתובות יב.', size: 2000, published_at: '2024-01-02', institution_id: 1 });
    ketubot(3, { title: 'יב ב', daf_sort: 25, main_ref: 'Ketubot 12b', size: 500, published_at: '2024-01-03' });
    ketubot(4, { title: 'יג ראשון', daf_sort: 26, main_ref: 'Ketubot 13a', size: 0, published_at: '2024-03-03' });
    ketubot(5, { title: 'יג שני', daf_sort: 26, main_ref: 'Ketubot 13', size: 0, published_at: '2024-03-02' });
    ketubot(6, { title: 'יג שלישי', daf_sort: 26, main_ref: 'Ketubot 13a', size: 1_000_000, published_at: '2024-03-01', body_html: '<p>x</p>', body_text: 'x' });
    archive.addArticle({ id: 7, title: 'ברכות', masechta: 'berakhot', topics: '["תפילה","אמונה"]', published_at: '2024-02-01', body_html: '<p>y</p>', body_text: 'y', size: 3000 });
    archive.addArticle({ id: 8, title: 'פעמיים', topics: '["תפילה","תפילה"]', published_at: '2024-02-02', size: 1000 });
    archive.addArticle({ id: 9, title: 'מוזר', masechta: 'no-such-tractate', topics: '["א & \\"ב\\""]', published_at: '2023-12-01' });
    archive.addArticle({ id: 10, title: 'בלי תאריך', published_at: null });
    archive.addArticle({ id: 11, title: 'ישן', published_at: '2020-01-01' });
    archive.addArticle({ id: 12, title: 'אין נושאים', topics: null, published_at: '2021-01-01' });
  });
  after(() => archive.close());

  test('the home page: the ten newest, dated first, then the grid with counts', async () => {
    // The count, the newest articles, the counts by tractate.
    const { root, reads } = await run(archive, homeView);
    assert.equal(reads, 3);
    // One h1, for screen readers only, which keeps the product's name as the window title; the
    // orders of the grid are h3 under the section's h2.
    assert.deepEqual(
      [...root.querySelectorAll('h1')].map((h) => [h.className, h.textContent]),
      [['visually-hidden', 'Velmorin']],
    );
    assert.deepEqual(texts(root, '.section-head h2'), ['חדש במאגר', 'הש"ס']);
    assert.equal(root.querySelectorAll('.shas > .seder > h3').length, 6);
    assert.deepEqual(attrs(root, '.list .t', 'href'), [4, 5, 6, 8, 7, 1, 3, 2, 9, 12].map((id) => `#/chabura/${id}`));
    // The item of a stored article, and one with its main source and institution.
    assert.equal(root.querySelector('a[href="#/chabura/6"]').parentElement.className, 'item');
    assert.deepEqual(texts(root.querySelector('a[href="#/chabura/2"]').parentElement, '.by span'), [
      'עילום שם', 'ישיבת אור', 'כתובות יב.', 'לא במחשב',
    ]);
    const counted = [...root.querySelectorAll('.shas a')].filter((a) => a.querySelector('.n'));
    assert.deepEqual(counted.map((a) => [a.getAttribute('href'), a.className, a.querySelector('.n').textContent]), [
      ['#/shas/berakhot', '', '1'],
      ['#/shas/ketubot', '', '6'],
    ]);
  });

  test('shasCounts counts by slug, also slugs that name no tractate', async () => {
    FakeShell.over(archive).install();
    assert.deepEqual([...(await shasCounts())].sort(), [['berakhot', 1], ['ketubot', 6], ['no-such-tractate', 1]]);
  });

  test('a tractate in mode all: folio groups of neighbours, items without the main source, no button', async () => {
    // The rows (fewer than a long list's first rows, so no count), the mode.
    const { root, reads } = await run(archive, () => tractateView('ketubot'));
    assert.equal(reads, 2);
    assert.deepEqual(texts(root, 'h1'), ['מסכת כתובות']);
    assert.equal(root.querySelector('p.muted').textContent, 'סדר נשים · 6 חבורות');
    assert.equal(root.querySelector('button'), null);
    const groups = [...root.querySelectorAll('section.daf')].map((section) => [
      section.querySelector('h2').textContent,
      attrs(section, 'ul.list > li > a.t', 'href').map((href) => Number(href.slice(10))),
    ]);
    assert.deepEqual(groups, [
      ['כללי', [1]],
      ['דף יב ע״א', [2]],
      ['דף יב ע״ב', [3]],
      ['דף יג ע״א', [4]],
      ['דף יג', [5]],
      ['דף יג ע״א', [6]],
    ]);
    // The main source is left out of the byline here; the institution stays.
    assert.deepEqual(texts(root.querySelector('a[href="#/chabura/2"]').parentElement, '.by span'), [
      'עילום שם', 'ישיבת אור', 'לא במחשב',
    ]);
  });

  test('the topic index counts every listing, in code-point order, with encoded links', async () => {
    const { root } = await run(archive, topicsView);
    const rows = [...root.querySelectorAll('.topic-index li a')].map((a) => [
      a.getAttribute('href'),
      a.querySelector('span').textContent,
      a.querySelector('.n').textContent,
    ]);
    assert.deepEqual(rows, [
      [`#/topics/${encodeURIComponent('א & "ב"')}`, 'א & "ב"', '1'],
      [`#/topics/${encodeURIComponent('אמונה')}`, 'אמונה', '1'],
      [`#/topics/${encodeURIComponent('תפילה')}`, 'תפילה', '3'],
    ]);
    assert.equal(root.querySelector('.topic-index li a').getAttribute('href'), '#/topics/%D7%90%20%26%20%22%D7%91%22');
  });

  test('a topic page: its articles once each, newest first, with the count and the search link', async () => {
    // The topic named with blanks around it: the rows, the mode.
    const { root, reads } = await run(archive, () => topicView(encodeURIComponent(' תפילה ')));
    assert.equal(reads, 2);
    const back = root.querySelector('p.small > a.muted');
    assert.deepEqual([back.getAttribute('href'), back.textContent], ['#/topics', 'כל הנושאים']);
    assert.deepEqual(texts(root, 'h1'), ['תפילה']);
    assert.equal(root.querySelector('p.muted').textContent, '2 חבורות · חיפוש המילים בתוך החבורות');
    assert.equal(root.querySelector('p.muted a').getAttribute('href'), '#/search?q=%D7%AA%D7%A4%D7%99%D7%9C%D7%94');
    assert.deepEqual(attrs(root, 'ul.list .t', 'href'), ['#/chabura/8', '#/chabura/7']);
    assert.equal(root.querySelector('button'), null);
  });

  test('a topic with one article, and a topic with & and a double quote', async () => {
    const one = await run(archive, () => topicView(encodeURIComponent('אמונה')));
    assert.equal(one.root.querySelector('p.muted').textContent, 'חבורה אחת · חיפוש המילים בתוך החבורות');

    const odd = await run(archive, () => topicView('%D7%90%20%26%20%22%D7%91%22'));
    assert.deepEqual(texts(odd.root, 'h1'), ['א & "ב"']);
    assert.ok(odd.html.includes('<h1>א &amp; &quot;ב&quot;</h1>'));
    assert.equal(odd.root.querySelector('p.muted a').getAttribute('href'), '#/search?q=%D7%90+%26+%22%D7%91%22');
  });
});

describe('download mode "chosen"', () => {
  let archive;
  before(() => {
    archive = new TestArchive({ json: true });
    archive.db.exec("INSERT INTO kv (key, value) VALUES ('download', 'chosen')");
    archive.addArticle({ id: 1, title: 'א', masechta: 'ketubot', daf_sort: 4, size: 1500, topics: '["חזקה"]' });
    archive.addArticle({ id: 2, title: 'ב', masechta: 'ketubot', daf_sort: 6, size: 999_000, topics: '["חזקה"]' });
    archive.addArticle({ id: 3, title: 'ג', masechta: 'gittin', daf_sort: 6, size: 300, topics: '["א & \\"ב\\""]' });
  });
  after(() => archive.close());

  const button = (root) => {
    const b = root.querySelector('p > button');
    return b && { ...b.dataset, type: b.getAttribute('type'), class: b.className, text: b.textContent };
  };

  test('downloadMode: only the exact value "chosen" counts', async () => {
    FakeShell.over(archive).install();
    const cases = [['chosen', 'chosen'], ['all', 'all'], ['Chosen', 'all'], ['chosen ', 'all'], [null, 'all']];
    for (const [stored, want] of cases) {
      archive.db.prepare("DELETE FROM kv WHERE key = 'download'").run();
      if (stored !== null) archive.db.prepare("INSERT INTO kv (key, value) VALUES ('download', ?)").run(stored);
      assert.equal(await downloadMode(), want, String(stored));
    }
    archive.db.exec("INSERT INTO kv (key, value) VALUES ('download', 'chosen')");
  });

  test('isWanted matches kind and value exactly', async () => {
    FakeShell.over(archive).install();
    archive.db.exec("INSERT INTO wanted (kind, value) VALUES ('article', '12')");
    assert.equal(await isWanted('article', '12'), true);
    assert.equal(await isWanted('article', '1'), false);
    assert.equal(await isWanted('topic', '12'), false);
    archive.db.exec('DELETE FROM wanted');
  });

  test('follow buttons of tractates and topics, followed and not', async () => {
    const cases = [
      {
        view: () => tractateView('ketubot'),
        wanted: null,
        want: { action: 'follow', kind: 'masechta', value: 'ketubot', on: '1', text: 'עקוב והורד את כל מסכת כתובות (2 חבורות, \u20661.0 MB\u2069)' },
      },
      {
        view: () => tractateView('ketubot'),
        wanted: ['masechta', 'ketubot'],
        want: { action: 'follow', kind: 'masechta', value: 'ketubot', on: '0', text: 'הפסק לעקוב אחרי מסכת כתובות' },
      },
      {
        // A topic of the tractate's name is not the tractate.
        view: () => tractateView('ketubot'),
        wanted: ['topic', 'ketubot'],
        want: { action: 'follow', kind: 'masechta', value: 'ketubot', on: '1', text: 'עקוב והורד את כל מסכת כתובות (2 חבורות, \u20661.0 MB\u2069)' },
      },
      {
        // One article is still "חבורות", also in the button.
        view: () => tractateView('gittin'),
        wanted: null,
        want: { action: 'follow', kind: 'masechta', value: 'gittin', on: '1', text: 'עקוב והורד את כל מסכת גיטין (1 חבורות, \u20661 KB\u2069)' },
      },
      {
        view: () => topicView(encodeURIComponent('חזקה')),
        wanted: null,
        want: { action: 'follow', kind: 'topic', value: 'חזקה', on: '1', text: 'עקוב והורד את כל הנושא (2 חבורות, \u20661.0 MB\u2069)' },
      },
      {
        // A tractate of the topic's name is not the topic.
        view: () => topicView(encodeURIComponent('חזקה')),
        wanted: ['masechta', 'חזקה'],
        want: { action: 'follow', kind: 'topic', value: 'חזקה', on: '1', text: 'עקוב והורד את כל הנושא (2 חבורות, \u20661.0 MB\u2069)' },
      },
      {
        view: () => topicView(encodeURIComponent('א & "ב"')),
        wanted: ['topic', 'א & "ב"'],
        want: { action: 'follow', kind: 'topic', value: 'א & "ב"', on: '0', text: 'הפסק לעקוב אחרי הנושא' },
      },
    ];
    for (const { view, wanted, want } of cases) {
      archive.db.exec('DELETE FROM wanted');
      if (wanted) archive.db.prepare('INSERT INTO wanted (kind, value) VALUES (?, ?)').run(...wanted);
      // The rows (a short list: its size is their sum), the mode, whether it is followed.
      const { root, reads } = await run(archive, view);
      assert.deepEqual(button(root), { ...want, type: 'button', class: 'ghost' }, want.text);
      assert.equal(reads, 3, want.text);
    }
    const { root } = await run(archive, () => tractateView('ketubot'));
    assert.equal(root.querySelector('p.muted').textContent, 'סדר נשים · 2 חבורות');
  });
});

describe('long lists', () => {
  // Tractate ketubot: 700 articles in folio groups of seven (the groups run over the end of the
  // first rows and of the rest's parts), with equal publication times among them; topic חזקה on
  // 450 of them; gittin with exactly the first rows' number.
  let archive;
  const ketubot = [];
  before(() => {
    archive = new TestArchive({ json: true });
    archive.db.transaction(() => {
      for (let id = 1; id <= 700; id++) {
        const folio = 2 + Math.floor((id - 1) / 7);
        const article = {
          id,
          title: `חבורה ${id}`,
          masechta: 'ketubot',
          daf_sort: folio * 2,
          main_ref: `Ketubot ${folio}a`,
          topics: id <= 450 ? '["חזקה"]' : '[]',
          published_at: `2024-01-0${1 + (id % 3)}`,
          size: 1000,
        };
        archive.addArticle(article);
        ketubot.push(article);
      }
      for (let id = 701; id <= 700 + FIRST_ROWS; id++) archive.addArticle({ id, title: `גיטין ${id}`, masechta: 'gittin', size: 10 });
    })();
  });
  after(() => archive.close());

  // The whole list that a long view's list gives once its rest is read, written at once as rows of
  // one list: each row's markup parsed, with its kind and position; and the reads that took.
  async function wholeRows(list) {
    const shell = FakeShell.over(archive).install();
    const rows = [...list.rows];
    for await (const page of list.rest()) rows.push(...page);
    return {
      rows: rows.map((row) => ({ ...row, element: parse(list.markup(row)).firstElementChild })),
      reads: shell.reads(),
    };
  }
  const ids = (root) => attrs(root, '.list > li > a.t', 'href').map((href) => Number(href.slice(10)));
  const idOf = (element) => Number(element.querySelector('a.t').getAttribute('href').slice(10));
  // The article rows of `articles` as the views read them, in that order.
  const articleRows = (articles) => {
    const statement = archive.db.prepare(`${ARTICLE} WHERE a.id = ?`);
    return articles.map(({ id }) => statement.get(id));
  };
  const newestFirst = (x, y) => y.published_at.localeCompare(x.published_at) || x.id - y.id;

  test('a tractate: its first rows with the whole count, then the rest, as one list of items under folio headings', async () => {
    archive.db.exec("INSERT INTO kv (key, value) VALUES ('download', 'chosen')");
    // The first rows, the count, the mode, whether it is followed, the size.
    const { html, root, reads, list } = await run(archive, () => tractateView('ketubot'));
    archive.db.exec('DELETE FROM kv');
    assert.equal(reads, 5);
    assert.equal(root.querySelector('p.muted').textContent, 'סדר נשים · 700 חבורות');
    assert.equal(root.querySelector('button').textContent, 'עקוב והורד את כל מסכת כתובות (700 חבורות, \u2066700 KB\u2069)');
    // The view ends with the list's empty element; its rows are the list's.
    assert.ok(html.endsWith('<ul class="list rows"></ul>'));
    assert.equal(list.total, 700);
    assert.equal(list.rows.filter((row) => row.kind === 'item').length, FIRST_ROWS);

    // The rest in one page, one read; by folio, then newest first.
    const whole = await wholeRows(list);
    assert.equal(whole.reads, 1);
    const { rows } = whole;
    const want = articleRows([...ketubot].sort((x, y) => x.daf_sort - y.daf_sort || newestFirst(x, y)));
    const items = rows.filter((row) => row.kind === 'item');
    assert.deepEqual(items.map((row) => idOf(row.element)), want.map((row) => row.id));
    assert.deepEqual(items.map((row) => row.position), want.map((_, i) => i + 1));
    // Items leave out the main source, as in a short tractate.
    assert.deepEqual(items.map((row) => row.element.outerHTML), want.map((row) => listedItem(row, false)));
    // A heading opens every run of neighbours on one folio, also where the first rows end inside
    // one (300 = 42 × 7 + 6).
    const groups = [];
    for (const row of want) {
      if (groups.at(-1)?.[0] === folioLabel(row)) groups.at(-1)[1].push(row.id);
      else groups.push([folioLabel(row), [row.id]]);
    }
    const headed = [];
    for (const row of rows) {
      if (row.kind === 'folio') {
        assert.equal(row.element.outerHTML, `<li class="daf"><h2>${row.label}</h2></li>`);
        headed.push([row.element.textContent, []]);
      } else {
        headed.at(-1)[1].push(idOf(row.element));
      }
    }
    assert.deepEqual(headed, groups);
  });

  test('a topic: its first rows with the whole count, then the rest, as one list of items', async () => {
    // The first rows, the count, the mode.
    const { html, root, reads, list } = await run(archive, () => topicView(encodeURIComponent('חזקה')));
    assert.equal(reads, 3);
    assert.equal(root.querySelector('p.muted').textContent, '450 חבורות · חיפוש המילים בתוך החבורות');
    assert.ok(html.endsWith('<ul class="list rows"></ul>'));
    // In mode "chosen" the follow button of a topic not followed reads whether it is followed and
    // the list's size too.
    archive.db.exec("INSERT INTO kv (key, value) VALUES ('download', 'chosen')");
    const chosen = await run(archive, () => topicView(encodeURIComponent('חזקה')));
    archive.db.exec('DELETE FROM kv');
    assert.equal(chosen.reads, 5);
    assert.equal(chosen.root.querySelector('button').textContent, 'עקוב והורד את כל הנושא (450 חבורות, \u2066450 KB\u2069)');
    assert.equal(list.total, 450);
    // The rest in one page, one read; newest first.
    const whole = await wholeRows(list);
    assert.equal(whole.reads, 1);
    const { rows } = whole;
    const want = articleRows(ketubot.filter((a) => a.topics.includes('חזקה')).sort(newestFirst));
    assert.ok(rows.every((row) => row.kind === 'item'));
    assert.deepEqual(rows.map((row) => idOf(row.element)), want.map((row) => row.id));
    assert.deepEqual(rows.map((row) => row.position), want.map((_, i) => i + 1));
    // Items with the main source, as in a short topic.
    assert.deepEqual(rows.map((row) => row.element.outerHTML), want.map((row) => listedItem(row)));
  });

  test('a list of exactly the first rows\' number is read in one step', async () => {
    // The rows, the count (there may be more), the mode.
    const { html, list, reads } = await run(archive, () => tractateView('gittin'));
    assert.equal(typeof html, 'string');
    assert.equal(list, undefined);
    assert.equal(reads, 3);
    assert.equal(ids(parse(html)).length, FIRST_ROWS);
    assert.ok(html.includes(`${FIRST_ROWS} חבורות`));
  });
});
