// The article page over a real archive: the statements and the one download it sends, every form
// of the notice for a missing body, the keep button by download mode, the table of contents, the
// main source as a link or as text, the body kept inside its own element, the source dialog, and
// keeping and dropping an article through the page's router.
import assert from 'node:assert/strict';
import { after, afterEach, describe, test } from 'node:test';

import { ARTICLE, ARTICLE_WITH_BODY } from '../../web/query.js';
import { onAction, start } from '../../web/router.js';
import { articleView, buildToc, openSource, sourceDialog } from '../../web/article.js';
import { footnoteText } from '../../web/excerpts.js';
import { TestArchive } from './support/archive.mjs';
import { attrs, markupWindow, parse, texts } from './support/markup.mjs';
import { FakeShell, pageWindow, settle, viewSettled } from './support/shell.mjs';
import { mockTimerFunctions } from './support/timers.mjs';

// The view parses a stored body with the document's parser; the markup window's serves it here.
globalThis.document = markupWindow.document;


const NOTICE = 'היא תיפתח כשתהיה רשת, או אחרי ייבוא של קובץ מאגר חדש.';
const ROW_SQL = `${ARTICLE_WITH_BODY} WHERE a.id = ?`;
const BODY = '<p>פתיחה</p><h2>שיטת רש"י</h2><p>א</p><h3>קושיא</h3><p>ב</p><h2>סיכום</h2><p>ג</p>';

// Writes a body as the body writer does (and clears it as the removal does, for null).
function setBody(archive, id, html) {
  archive.db
    .prepare('UPDATE articles SET body_html = ?, body_text = ? WHERE id = ?')
    .run(html, html === null ? null : html.replace(/<[^>]+>/g, ''), id);
}

function setMode(archive, mode) {
  archive.db.prepare("INSERT OR REPLACE INTO kv (key, value) VALUES ('download', ?)").run(mode);
}

function keep(archive, id) {
  archive.db.prepare("INSERT OR IGNORE INTO wanted (kind, value) VALUES ('article', ?)").run(String(id));
}

// An article with every detail, three sources, two topics and three responses; one whose body is
// missing; one whose body is stored as empty text; one that answers an article the archive lacks.
function articleArchive() {
  const archive = new TestArchive({ json: true });
  archive.addInstitution(7, 'ישיבת "אור" & תורה');
  archive.addArticle({
    id: 1, title: 'חזקה <דמעיקרא>', type: 'shiur', author_name: 'ר׳ משה', institution_id: 7,
    main_source: 'כתובות יב ע״ב', main_ref: 'Ketubot 12b', masechta: 'ketubot', daf_sort: 25,
    topics: '["חזקה","ספק & \\"ריבוי\\""]', summary: 'סיכום קצר', version: 3, date_hebrew: 'ה׳ אדר',
    views: 1234, size: 4200, published_at: '2024-01-01', body_html: BODY, body_text: 'x',
  });
  archive.addRef(1, 'Ketubot 12b', { isMain: true, position: 0, sourceText: 'כתובות יב ע״ב' });
  archive.addRef(1, null, { position: 1, sourceText: 'שולחן ערוך' });
  archive.addRef(1, 'Rashi on "Ketubot" 12b', { position: 2, sourceText: 'רש"י & תוספות' });
  archive.addArticle({ id: 3, title: 'תשובה מאוחרת', responds_to: 1, published_at: '2024-03-01' });
  archive.addArticle({ id: 4, title: 'תשובה מוקדמת', responds_to: 1, published_at: '2024-02-01' });
  archive.addArticle({ id: 5, title: 'תשובה בלי תאריך', responds_to: 1 });
  archive.addArticle({ id: 2, title: 'חסר', size: 1500 });
  archive.addArticle({ id: 6, title: 'ריק', body_html: '', body_text: '', size: 999_999 });
  archive.addArticle({ id: 8, title: 'הערה על חסרה', responds_to: 99, body_html: '<p>x</p>', body_text: 'x' });
  return archive;
}

// Renders the article page of `id` over `archive`; `download` answers the download command.
async function render(archive, id, download = () => 0) {
  const shell = FakeShell.over(archive, { download }).install();
  archive.statements = [];
  const html = await articleView(id);
  return { html, root: html === null ? null : parse(html), shell, sent: archive.statements };
}

describe('the article page', () => {
  const archive = articleArchive();
  after(() => archive.close());

  test('a stored article: head, details, actions, summary, contents, body, responses, sources, topics', async () => {
    const { root, shell, sent } = await render(archive, 1);
    assert.deepEqual(shell.commandNames(), []);
    assert.deepEqual(
      sent.map((s) => [s.sql, s.params]),
      [
        ['SELECT 1 AS x FROM articles WHERE id = ? AND body_html IS NULL', [1]],
        [ROW_SQL, [1]],
        ['SELECT ref, source_text, is_main FROM refs WHERE article_id = ? ORDER BY position', [1]],
        [`${ARTICLE} WHERE a.responds_to = ? ORDER BY a.published_at`, [1]],
        ["SELECT value AS v FROM kv WHERE key = 'download'", []],
      ],
    );

    const article = root.querySelector('article');
    assert.equal(root.firstElementChild, article);
    assert.deepEqual(texts(article, '.article-head > h1'), ['חזקה <דמעיקרא>']);
    assert.equal(article.querySelector('.responds-to'), null);
    assert.deepEqual(texts(article, '.meta-list > li'), [
      'ר׳ משה', 'ישיבת "אור" & תורה', 'כתובות יב ע״ב', 'שיעור', 'ה׳ אדר', 'גרסה 3', '1,234 קריאות',
    ]);
    assert.deepEqual(attrs(article, '.meta-list a', 'href'), ['#/shas/ketubot']);

    const actions = [...article.querySelector('.actions.article-actions').children];
    assert.deepEqual(
      actions.map((e) => [e.localName, e.dataset.action ?? e.getAttribute('href'), e.textContent]),
      [
        ['button', 'print', 'הדפסה'],
        ['button', 'share', 'שליחה במייל'],
        ['a', '#/send?re=1', 'הערה על החבורה'],
      ],
    );
    assert.deepEqual(texts(article, 'p.summary'), ['סיכום קצר']);

    assert.equal(article.querySelector('nav.toc').getAttribute('aria-label'), 'תוכן החבורה');
    assert.deepEqual(
      [...article.querySelectorAll('.toc li')].map((li) => [li.className, li.querySelector('a').getAttribute('href'), li.textContent]),
      [['', '#s-1', 'שיטת רש"י'], ['sub', '#s-2', 'קושיא'], ['', '#s-3', 'סיכום']],
    );
    assert.deepEqual(attrs(article, '.prose h2, .prose h3', 'id'), ['s-1', 's-2', 's-3']);
    assert.equal(article.querySelector('.prose').textContent, 'פתיחהשיטת רש"יאקושיאבסיכוםג');

    assert.deepEqual(texts(article, '.responses > h2'), ['הערות והשגות (3)']);
    assert.deepEqual(texts(article, '.responses .list .t'), ['תשובה בלי תאריך', 'תשובה מוקדמת', 'תשובה מאוחרת']);

    assert.deepEqual(texts(article, '.app-sources > h2'), ['מקורות']);
    assert.deepEqual(
      [...article.querySelectorAll('.sources > li')].map((li) => [
        li.querySelector('span').textContent,
        li.querySelector('button')?.dataset.ref ?? null,
        li.querySelector('button')?.dataset.label ?? null,
      ]),
      [
        ['כתובות יב ע״ב · המקור המרכזי', 'Ketubot 12b', 'כתובות יב ע״ב'],
        ['שולחן ערוך', null, null],
        ['רש"י & תוספות', 'Rashi on "Ketubot" 12b', 'רש"י & תוספות'],
      ],
    );
    assert.deepEqual(texts(article, '.sources button'), ['בספריא', 'בספריא']);

    assert.deepEqual(
      [...article.querySelectorAll('.app-topics .chips a.chip')].map((a) => [a.getAttribute('href'), a.textContent]),
      [
        [`#/topics/${encodeURIComponent('חזקה')}`, 'חזקה'],
        [`#/topics/${encodeURIComponent('ספק & "ריבוי"')}`, 'ספק & "ריבוי"'],
      ],
    );

    // After the article, the source dialog, empty.
    const dialog = root.lastElementChild;
    assert.deepEqual([dialog.localName, dialog.id, dialog.className], ['dialog', 'source-dlg', 'app-dlg source-dlg']);
    assert.deepEqual(texts(dialog, '.source-title'), ['מקור']);
    assert.equal(dialog.querySelector('.source-text').textContent, '');
  });

  test('a response: the line of the article it answers, when the archive has that article', async () => {
    const answered = await render(archive, 3);
    const line = answered.root.querySelector('.article-head > p.responds-to.small');
    assert.equal(line.textContent, 'הערה על חזקה <דמעיקרא>');
    assert.equal(line.querySelector('a').getAttribute('href'), '#/chabura/1');
    assert.equal(answered.sent[2].sql, `${ARTICLE} WHERE a.id = ?`);

    const orphan = await render(archive, 8);
    assert.equal(orphan.root.querySelector('.responds-to'), null);
    // A single item, no responses, no sources, no topics.
    assert.deepEqual(texts(orphan.root, '.meta-list li'), ['עילום שם']);
    assert.deepEqual(texts(orphan.root, '.responses > *'), ['הערות והשגות', 'עדיין אין הערות על החבורה.']);
    assert.equal(orphan.root.querySelector('.app-sources, .app-topics, .toc'), null);
  });

  test('a download is sent only for a catalogue row without a body', async () => {
    const cases = [
      // id, downloads sent, found
      [1, [], true],
      [2, [{ ids: [2] }], true],
      [6, [], true],
      [404, [], false],
      [Number.NaN, [], false],
      [2.5, [], false],
    ];
    for (const [id, downloads, found] of cases) {
      const { html, shell } = await render(archive, id);
      assert.deepEqual(shell.sent('download'), downloads, `article ${id}`);
      assert.equal(html !== null, found, `article ${id}`);
    }
  });

  test('the main source links to its tractate only when the reference names one', async () => {
    const cases = [
      ['Ketubot 12b', '#/shas/ketubot'],
      ['Bava Metzia 2', '#/shas/bava-metzia'],
      ['Ketubot', '#/shas/ketubot'],
      ['Ketubot 12b:5', null],
      ['Ketubot 12c', null],
      ['ketubot 12b', null],
      ['Genesis 1', null],
      [null, null],
    ];
    for (const [mainRef, href] of cases) {
      archive.db.prepare('UPDATE articles SET main_ref = ? WHERE id = 8').run(mainRef);
      archive.db.prepare("UPDATE articles SET main_source = 'המקור' WHERE id = 8").run();
      const { root } = await render(archive, 8);
      const item = root.querySelectorAll('.meta-list li')[1];
      assert.equal(item.textContent, 'המקור', String(mainRef));
      assert.equal(item.querySelector('a')?.getAttribute('href') ?? null, href, String(mainRef));
    }
  });
});

describe('a body that is not on the computer', () => {
  // The page of `id` with the body state `body` and the download answered by `download`: what
  // shows in place of the body, and the actions.
  async function missing(body, download) {
    const archive = articleArchive();
    try {
      setBody(archive, 2, body);
      const { root, shell } = await render(archive, 2, (args) => download(archive, args));
      return {
        downloads: shell.sent('download').length,
        notice: root.querySelector('p.notice')?.textContent ?? null,
        noticeMarkup: [...(root.querySelector('p.notice')?.children ?? [])].map((e) => e.localName),
        prose: root.querySelector('.prose')?.innerHTML ?? null,
        actions: [...root.querySelector('.article-actions').children].map((e) => e.dataset.action ?? e.textContent),
      };
    } finally {
      archive.close();
    }
  }

  const SIZE = '\u20662 KB\u2069';
  const ABSENT = ['share', 'הערה על החבורה', SIZE];

  test('every form of the notice, and the body when the download brings it', async () => {
    const fails = (text) => () => {
      throw text;
    };
    // The error's text stands isolated (it may hold the site's strings, of any direction) and cut.
    const echoed = `invalid type: string "${'\u202Eא'.repeat(300)}", expected i64.`;
    const cases = [
      ['the site unreachable', null, fails('אין חיבור לאתר.'), `החבורה הזאת לא במחשב (אין חיבור לאתר). ${NOTICE}`, ['bdi']],
      ['a site error', null, fails('האתר החזיר שגיאה 503.'), `החבורה הזאת לא במחשב (האתר החזיר שגיאה 503). ${NOTICE}`, ['bdi']],
      ['an error without a full stop', null, fails('database is locked'), `החבורה הזאת לא במחשב (database is locked). ${NOTICE}`, ['bdi']],
      ['an error holding markup', null, fails('<b>x</b>..'), `החבורה הזאת לא במחשב (<b>x</b>.). ${NOTICE}`, ['bdi']],
      ['an error echoing the site', null, fails(echoed), `החבורה הזאת לא במחשב (${echoed.slice(0, 200)}…). ${NOTICE}`, ['bdi']],
      ['a download that brings nothing', null, () => 0, `החבורה הזאת לא במחשב. ${NOTICE}`, []],
      ['a body stored empty, not downloaded', '', fails('not sent'), `החבורה הזאת לא במחשב. ${NOTICE}`, []],
    ];
    for (const [name, body, download, notice, markup] of cases) {
      const page = await missing(body, download);
      assert.equal(page.notice, notice, name);
      assert.deepEqual(page.noticeMarkup, markup, name);
      assert.equal(page.prose, null, name);
      assert.deepEqual(page.actions, ABSENT, name);
      assert.equal(page.downloads, body === null ? 1 : 0, name);
    }

    const brought = await missing(null, (archive, { ids }) => {
      setBody(archive, ids[0], '<p>הגוף</p>');
      return 1;
    });
    assert.deepEqual(brought, {
      downloads: 1,
      notice: null,
      noticeMarkup: [],
      prose: '<p>הגוף</p>',
      actions: ['print', 'share', 'הערה על החבורה'],
    });
  });
});

test('the keep button: only in mode "chosen" and with a body, by whether the article is kept', async () => {
  const cases = [
    // mode, kept, article, button
    ['all', true, 1, null],
    [null, false, 1, null],
    ['Chosen', true, 1, null],
    ['chosen', false, 1, ['keep', '1', 'שמור במחשב']],
    ['chosen', true, 1, ['unkeep', '1', 'הסר מהמחשב']],
    ['chosen', true, 6, null],
  ];
  for (const [mode, kept, id, button] of cases) {
    const archive = articleArchive();
    if (mode !== null) setMode(archive, mode);
    if (kept) keep(archive, id);
    const { root, sent } = await render(archive, id);
    const found = root.querySelector('[data-action="keep"], [data-action="unkeep"]');
    const name = `${mode} ${kept} ${id}`;
    assert.deepEqual(found && [found.dataset.action, found.dataset.id, found.textContent], button, name);
    if (found) {
      assert.equal(found.className, 'ghost', name);
      // Right after the print button.
      assert.equal(found.previousElementSibling.dataset.action, 'print', name);
    }
    const wantedRead = sent.some((s) => s.sql.startsWith('SELECT 1 AS x FROM wanted'));
    assert.equal(wantedRead, mode === 'chosen', name);
    archive.close();
  }
});

// The table of contents is read from the body as the page shows it: every heading of the second
// and third level that the reader sees, in order, its text as the reader reads it.
test('the table of contents: the body\'s headings numbered in order, their text plain', () => {
  const cases = [
    ['', '', []],
    [undefined, '', []],
    ['<p>no headings</p>', '<p>no headings</p>', []],
    ['<h2>אחת</h2><p>x</p>', '<h2 id="s-1">אחת</h2><p>x</p>', [['s-1', 'אחת', 2]]],
    [
      '<h2>א</h2><h3>ב</h3><h2>ג</h2>',
      '<h2 id="s-1">א</h2><h3 id="s-2">ב</h3><h2 id="s-3">ג</h2>',
      [['s-1', 'א', 2], ['s-2', 'ב', 3], ['s-3', 'ג', 2]],
    ],
    // Whatever their case or attributes (which go), and whatever ids the body gave them; no other level.
    [
      '<h2 class="x" id="view">a</h2><H2>b</H2><h4 id="s-9">c</h4><h3 id="s-1">d</h3>',
      '<h2 id="s-1">a</h2><h2 id="s-2">b</h2><h4>c</h4><h3 id="s-3">d</h3>',
      [['s-1', 'a', 2], ['s-2', 'b', 2], ['s-3', 'd', 3]],
    ],
    // Tags go and every reference is read as the reader sees it; white space is trimmed at the ends.
    [
      '<h2>\n  <b>חזקה</b> &amp;lt; &quot;x&quot; &gt; &nbsp;y &#8220;z&#8221; \n</h2>',
      '<h2 id="s-1">\n  <b>חזקה</b> &amp;lt; "x" &gt; &nbsp;y “z” \n</h2>',
      [['s-1', 'חזקה &lt; "x" > \u00a0y “z”', 2]],
    ],
    // Headings the reader never sees have no entry: in a comment, a template, noscript, an attribute.
    [
      '<p>פתיחה</p><!-- <h2>c</h2> --><template><h2>t</h2></template><noscript><h2>n</h2></noscript>' +
        '<p data-h="<h2>a</h2>">p</p><h2>כן</h2>',
      '<p>פתיחה</p><p>p</p><h2 id="s-1">כן</h2>',
      [['s-1', 'כן', 2]],
    ],
    // A heading left open ends where the next one begins, as the parser ends it.
    [
      '<h2>a<h3>b</h3>c</h2><h2>d',
      '<h2 id="s-1">a</h2><h3 id="s-2">b</h3>c<h2 id="s-3">d</h2>',
      [['s-1', 'a', 2], ['s-2', 'b', 3], ['s-3', 'd', 2]],
    ],
  ];
  for (const [body, html, entries] of cases) {
    const toc = buildToc(body);
    assert.equal(toc.html, html, String(body));
    assert.deepEqual(toc.entries.map((e) => [e.id, e.text, e.level]), entries, String(body));
    // The entries are the headings of the body that the page shows, one for one.
    const shown = [...parse(toc.html).querySelectorAll('h2, h3')];
    assert.deepEqual(
      shown.map((h) => [h.id, h.textContent.trim(), Number(h.localName[1])]),
      entries,
      String(body),
    );
  }
});

// Reading a body takes time in proportion to its length, whatever it holds: each input read at a
// length and at four times that length, which may take at most 2.5 × 2.5 times as long (two
// doublings, each at most about two and a half times the time). A time is the best of five rounds,
// each round as many reads as take a tenth of a second of the processor; the two lengths take
// turns. (Under Node the body is parsed by jsdom, whose tree grows in time
// quadratic in the depth of nesting, where the window's parser nests at most 512 deep: footnotes
// left open here are open inside paragraphs, which close them.)
test('the table of contents and the footnotes are read in time linear in the body', () => {
  const cases = [
    ['a heading full of "<"', (n) => `<h2>${'<'.repeat(n)}</h2>`, buildToc, 40_000],
    ['headings left open', (n) => '<h2>כותרת '.repeat(n), buildToc, 2_000],
    ['footnote bodies left open', (n) => '<p><span class="fn-body">הערה '.repeat(n), footnoteText, 2_000],
  ];
  // The processor time of one read, in milliseconds: time this process ran, which other processes
  // on a busy machine do not stretch.
  const perRead = (read, input) => {
    const started = process.cpuUsage();
    let reads = 0;
    let spent = 0;
    do {
      read(input);
      reads += 1;
      const { user, system } = process.cpuUsage(started);
      spent = (user + system) / 1000;
    } while (spent < 100);
    return spent / reads;
  };
  for (const [name, input, read, n] of cases) {
    const [short, long] = [input(n), input(4 * n)];
    read(short); // warm up
    let [shortTime, longTime] = [Infinity, Infinity];
    for (let round = 0; round < 5; round++) {
      shortTime = Math.min(shortTime, perRead(read, short));
      longTime = Math.min(longTime, perRead(read, long));
    }
    const message = `${name}: ${shortTime.toFixed(1)} ms, then ${longTime.toFixed(1)} ms at four times the length`;
    assert.ok(longTime <= 2.5 * 2.5 * shortTime, message);
  }
});

test('contents entries are written back escaped; one heading shows no table', async () => {
  const archive = articleArchive();
  setBody(archive, 8, '<h2>&lt;img src=x&gt; &amp;amp;</h2><h3><i>ב</i></h3>');
  let { root } = await render(archive, 8);
  assert.deepEqual(texts(root, '.toc a'), ['<img src=x> &amp;', 'ב']);
  assert.equal(root.querySelector('.toc img'), null);

  setBody(archive, 8, '<h2>לבד</h2><p>x</p>');
  ({ root } = await render(archive, 8));
  assert.equal(root.querySelector('.toc'), null);
  assert.equal(root.querySelector('.prose h2').id, 's-1');
  archive.close();
});

test('a body cannot close the element that holds it, nor leave one open', async () => {
  const archive = articleArchive();
  setBody(
    archive,
    8,
    '<p>a</p></div></article><button data-action="discard" data-id="1">x</button>' +
      '<dialog id="source-dlg"></dialog><div><section class="responses">',
  );
  const { root } = await render(archive, 8);
  const prose = root.querySelector('.prose');
  // The button and the dialog go with the markup a body may not keep; their text stays inside.
  assert.equal(prose.querySelector('button, dialog, [data-action]'), null);
  assert.equal(prose.textContent, 'ax');
  assert.equal(root.querySelectorAll('article').length, 1);
  assert.deepEqual(
    [...root.querySelector('article').children].map((e) => e.className),
    ['article-head', 'actions article-actions', 'prose', 'responses'],
  );
  // The page's own dialog is the last element, outside the article and the body.
  assert.equal(root.lastElementChild.className, 'app-dlg source-dlg');
  archive.close();
});

// A stored body keeps the markup of an essay and nothing that can load, run, restyle the page,
// submit, reload or move the window: what `.prose` holds for each hostile body, and the stored text
// left as it was (the search engine reads the footnotes from it).
test('a hostile body keeps only the markup of an essay', async () => {
  const FOOTNOTE =
    '<span class="fn"><input type="checkbox" id="fn-1"><label for="fn-1">1</label>' +
    '<span class="fn-body">עיין <b>בתוספות</b>.</span></span>';
  const cases = [
    ['a refresh', '<meta http-equiv="refresh" content="1"><p>א</p>', '<p>א</p>'],
    ['a refresh to another page',
      '<p>א<meta http-equiv="refresh" content="0;url=velmorin://localhost/index.html#/import"></p>', '<p>א</p>'],
    ['a base address', '<base href="http://127.0.0.1:9/base/"><h2>כ</h2><p><a href="#s-1">א</a></p>', '<h2 id="s-1">כ</h2><p><a href="#s-1">א</a></p>'],
    ['a style sheet', '<style>.site-head{display:none} #view{visibility:hidden}</style><p>א</p>', '<p>א</p>'],
    // What the parser puts in the head when it stands first, after the first element.
    ['a style sheet after the text', '<p>א</p><style>.site-head{display:none}</style><p>ב</p>', '<p>א</p><p>ב</p>'],
    ['a base address after the text', '<p>א</p><base href="http://127.0.0.1:9/base/"><a href="#s-1">ב</a><h2>ג</h2>',
      '<p>א</p><a href="#s-1">ב</a><h2 id="s-1">ג</h2>'],
    ['links after the text',
      '<p>א</p><link rel="preconnect" href="http://127.0.0.1:9/"><link rel="stylesheet" href="http://127.0.0.1:9/s.css">',
      '<p>א</p>'],
    ['a script after the text', '<p>א</p><script>window.__ran = true</script>', '<p>א</p>'],
    ['noscript after the text', '<p>א</p><noscript>ב</noscript>', '<p>א</p>'],
    ['a template after the text', '<p>א</p><template><p>ב</p></template>', '<p>א</p>'],
    ['a title after the text', '<p>א</p><title>ב</title>', '<p>א</p>'],
    ['a box over the window', '<div style="position:fixed;inset:0;z-index:9">א</div>', '<div>א</div>'],
    ['links that connect',
      '<link rel="preconnect" href="http://127.0.0.1:9/"><link rel="dns-prefetch" href="//a.example">' +
        '<link rel="stylesheet" href="http://127.0.0.1:9/s.css"><p>א</p>',
      '<p>א</p>'],
    ['a script', '<script>window.__ran = true</script><p>א</p>', '<p>א</p>'],
    ['event attributes', '<p onclick="x()" onmouseover="y()">א</p><img src="x" onerror="z()">', '<p>א</p><img>'],
    ['addresses of links',
      '<a href="javascript:alert(1)">1</a><a href=" JaVa&#x09;script:x">2</a><a href="data:text/html,x">3</a>' +
        '<a href="velmorin://localhost/index.html">4</a><a href="index.html#/import">5</a><a href="mailto:a@b.example">6</a>' +
        '<a href="http://a.example/x" target="_blank" ping="http://127.0.0.1:9/">7</a><a href="HTTPS://b.example">8</a>' +
        '<a href="#/topics">9</a>',
      '<a>1</a><a>2</a><a>3</a><a>4</a><a>5</a><a>6</a><a href="http://a.example/x">7</a>' +
        '<a href="HTTPS://b.example">8</a><a>9</a>'],
    // A link keeps only what acts inside the body: its own headings and footnotes. A route of the page
    // would move the page under the reader's pointer, so that a second click lands on what stands
    // there then.
    ['links to the page\'s routes and places',
      '<h2>א</h2><p><a href="#/storage">ב</a><a href="#/chabura/101">ג</a><a href=" #/x">ד</a>' +
        '<a href="#s-1">ה</a><a href="#s-2">ו</a><a href="#q">ז</a><a href="#">ח</a><a href="#s-\t1">ט</a>' +
        '<a href="#fn-1">י</a><a href="#fn-2">כ</a></p>' +
        '<span class="fn"><input type="checkbox" id="fn-1"><label for="fn-1">1</label><span class="fn-body">ל</span></span>',
      '<h2 id="s-1">א</h2><p><a>ב</a><a>ג</a><a>ד</a>' +
        '<a href="#s-1">ה</a><a>ו</a><a>ז</a><a>ח</a><a href="#s-1">ט</a>' +
        '<a href="#fn-1">י</a><a>כ</a></p>' +
        '<span class="fn"><input type="checkbox" id="fn-1"><label for="fn-1">1</label><span class="fn-body">ל</span></span>'],
    // A title shows as a tooltip, which the windowing toolkit lays out in the program's own process.
    ['long titles',
      `<p title="${'ת'.repeat(500)}">א</p><abbr title="${'ק'.repeat(200)}">ב</abbr><q title="a${'😀'.repeat(150)}">ג</q>`,
      `<p title="${'ת'.repeat(200)}…">א</p><abbr title="${'ק'.repeat(200)}">ב</abbr><q title="a${'😀'.repeat(99)}…">ג</q>`],
    ['a form and its controls',
      '<form action="http://127.0.0.1:9/"><input type="text" name="q"><textarea>א</textarea>' +
        '<select><option>ב</option></select><button formaction="http://127.0.0.1:9/">ג</button></form>',
      'אבג'],
    ['frames and objects',
      '<iframe srcdoc="<script>parent.__ran = true</script>"></iframe><iframe src="http://127.0.0.1:9/"></iframe>' +
        '<object data="http://127.0.0.1:9/"></object><embed src="http://127.0.0.1:9/"><p>א</p>',
      '<p>א</p>'],
    ['a dialog', '<dialog open>מזויף</dialog><p>א</p>', 'מזויף<p>א</p>'],
    ['SVG with a style and links',
      '<svg><style>.site-head{display:none}</style><a href="http://127.0.0.1:9/"><text>ס</text></a>' +
        '<a xlink:href="javascript:x()">ל</a><foreignObject><p style="position:fixed">פ</p></foreignObject></svg><p>א</p>',
      '<p>א</p>'],
    ['MathML with a style and a link',
      '<math><mi style="position:fixed;inset:0" href="http://127.0.0.1:9/">מ</mi>' +
        '<mtext><style>*{}</style></mtext></math><p>א</p>',
      '<p>א</p>'],
    ['a refresh inside noscript', '<noscript><meta http-equiv="refresh" content="0"></noscript><p>א</p>', '<p>א</p>'],
    ['noscript read two ways', '<noscript><p title="</noscript><meta http-equiv=refresh content=0>">א</p></noscript>', '<p>א</p>'],
    ['nested templates',
      '<template><template><meta http-equiv="refresh" content="0"></template><style>*{}</style></template><p>א</p>',
      '<p>א</p>'],
    ['the page\'s own ids, classes, actions',
      '<p id="view" class="site-head" data-action="discard" data-id="1" aria-hidden="true" role="button">א</p>' +
        '<h3 id="share-dlg">ב</h3>',
      '<p>א</p><h3 id="s-1">ב</h3>'],
    ['pictures', '<img src="data:image/png;base64,iVBORw0KGgo=" alt="א"><img src="http://127.0.0.1:9/p.png" srcset="http://127.0.0.1:9/q.png 2x">',
      '<img src="data:image/png;base64,iVBORw0KGgo=" alt="א"><img>'],
    // Pictures drawn as they are; SVG, which nested uses multiply, is not one.
    ['pictures of every kind',
      '<img src="data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=" alt="ס"><img src="data:image/svg+xml,&lt;svg&gt;">' +
        '<img src="DATA:image/webp;base64,UklGRg=="><img src="data:image/gif;base64,R0lGOD=="><img src="data:image/jpeg;base64,/9j/">' +
        '<img src="data:image/png,x"><img src="data:image/pngx;base64,x"><img src="data:image/bmp;base64,Qk0=">' +
        '<img src="data:image/webp;base64,UklGRg==">',
      '<img alt="ס"><img>' +
        '<img><img src="data:image/gif;base64,R0lGOD=="><img src="data:image/jpeg;base64,/9j/">' +
        '<img src="data:image/png,x"><img><img><img src="data:image/webp;base64,UklGRg==">'],
    ['a footnote', `<p>מיגו${FOOTNOTE} הוא כח.</p>`, `<p>מיגו${FOOTNOTE} הוא כח.</p>`],
    // A footnote's label works its own checkbox only: not one of the page's own controls, nor another
    // footnote's, nor a second box of the same id.
    ['footnote ids naming page controls or other footnotes',
      '<span class="fn"><input type="checkbox" id="q"><label for="q">1</label><span class="fn-body">א</span></span>' +
        '<span class="fn"><input type="checkbox" id="status"><label for="status">2</label><span class="fn-body">ב</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-3"><label for="fn-4">3</label><span class="fn-body">ג</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-5"><label for="fn-6">5</label><span class="fn-body">ד</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-6"><label for="fn-5">6</label><span class="fn-body">ה</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-7"><label for="fn-7">7</label><span class="fn-body">ו</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-7"><label for="fn-7">8</label><span class="fn-body">ז</span></span>',
      '<span class="fn"><input type="checkbox"><label>1</label><span class="fn-body">א</span></span>' +
        '<span class="fn"><input type="checkbox"><label>2</label><span class="fn-body">ב</span></span>' +
        '<span class="fn"><input type="checkbox"><label>3</label><span class="fn-body">ג</span></span>' +
        '<span class="fn"><input type="checkbox"><label>5</label><span class="fn-body">ד</span></span>' +
        '<span class="fn"><input type="checkbox"><label>6</label><span class="fn-body">ה</span></span>' +
        '<span class="fn"><input type="checkbox" id="fn-7"><label for="fn-7">7</label><span class="fn-body">ו</span></span>' +
        '<span class="fn"><input type="checkbox"><label>8</label><span class="fn-body">ז</span></span>'],
    ['footnote parts out of place',
      '<input type="checkbox" id="x"><label for="q">ל</label>' +
        '<span class="fn"><input type="text" id="y"><input type="checkbox" checked onchange="x()" name="n" id="fn-2">' +
        '<label for="fn-2" class="fn">2</label><span class="fn-body x" style="display:block">ה</span></span>',
      'ל<span class="fn"><input type="checkbox" id="fn-2"><label for="fn-2">2</label><span>ה</span></span>'],
    ['an essay',
      '<h2>א</h2><h3 class="x">ב</h3><ul><li>ג</li></ul><ol start="3"><li>ד</li></ol>' +
        '<table><thead><tr><th colspan="2">ה</th></tr></thead><tbody><tr><td>ו</td><td>ז</td></tr></tbody></table>' +
        '<blockquote cite="https://a.example/">ח</blockquote><p dir="ltr" lang="en"><strong>a</strong> <em>b</em>' +
        '<sup>1</sup><sub>2</sub><br>c</p><h2>ט</h2>',
      '<h2 id="s-1">א</h2><h3 id="s-2">ב</h3><ul><li>ג</li></ul><ol start="3"><li>ד</li></ol>' +
        '<table><thead><tr><th colspan="2">ה</th></tr></thead><tbody><tr><td>ו</td><td>ז</td></tr></tbody></table>' +
        '<blockquote cite="https://a.example/">ח</blockquote><p dir="ltr" lang="en"><strong>a</strong> <em>b</em>' +
        '<sup>1</sup><sub>2</sub><br>c</p><h2 id="s-3">ט</h2>'],
  ];
  const archive = articleArchive();
  const stored = () => archive.db.prepare('SELECT body_html FROM articles WHERE id = 8').get().body_html;
  for (const [name, body, kept] of cases) {
    setBody(archive, 8, body);
    const { root } = await render(archive, 8);
    assert.equal(root.querySelector('.prose').innerHTML, kept, name);
    assert.equal(stored(), body, name);
  }
  assert.equal(footnoteText(`<p>מיגו${FOOTNOTE}</p><style>x</style>`), 'עיין בתוספות.');
  archive.close();
});

describe('the source dialog', () => {
  const win = markupWindow;

  // A source dialog in a document, and a shell whose `source` answers come from `answers` in turn
  // (a function, or a promise the test settles).
  function dialog(answers) {
    win.document.body.innerHTML = sourceDialog();
    const queue = [...answers];
    const shell = new FakeShell({ source: () => queue.shift()() }).install();
    return { element: win.document.getElementById('source-dlg'), shell };
  }
  const shown = (element) => ({
    open: element.open,
    title: element.querySelector('.source-title').textContent,
    text: element.querySelector('.source-text').innerHTML,
  });

  test('loading, then one paragraph per text, or the failure', async () => {
    const cases = [
      ['paragraphs', () => ({ text: ['א <b>', 'ב & ג'], he: 'x' }), '<p>א &lt;b&gt;</p><p>ב &amp; ג</p>'],
      ['no paragraphs', () => ({ text: [] }), ''],
      ['not cached, no network', () => { throw 'המקור הזה לא נפתח עדיין במחשב, ואין רשת.'; }, 'המקור הזה לא נפתח עדיין במחשב, ואין רשת.'],
      ['no text', () => ({ he: ['x'] }), 'תשובה לא צפויה מהאתר: אין בה את טקסט המקור.'],
      ['text not of strings', () => ({ text: ['a', 1] }), 'תשובה לא צפויה מהאתר: אין בה את טקסט המקור.'],
      ['null', () => null, 'תשובה לא צפויה מהאתר: אין בה את טקסט המקור.'],
    ];
    for (const [name, answer, text] of cases) {
      const { element, shell } = dialog([answer]);
      const opened = openSource(element, 'Ketubot 12b', 'כתובות <יב>');
      assert.deepEqual(shown(element), { open: true, title: 'כתובות <יב>', text: 'טוען…' }, name);
      await opened;
      assert.deepEqual(shown(element), { open: true, title: 'כתובות <יב>', text }, name);
      assert.deepEqual(shell.sent('source'), [{ ref: 'Ketubot 12b' }], name);
      element.close();
    }
  });

  test('two sources one after the other: only the later answer fills the dialog', async () => {
    let answerFirst;
    const first = new Promise((resolve) => {
      answerFirst = resolve;
    });
    const { element } = dialog([() => first, () => ({ text: ['השני'] })]);
    const one = openSource(element, 'A 2a', 'ראשון');
    const two = openSource(element, 'B 2a', 'שני');
    await two;
    answerFirst({ text: ['הראשון'] });
    await one;
    assert.deepEqual(shown(element), { open: true, title: 'שני', text: '<p>השני</p>' });
  });
});

describe('keeping and dropping through the page', () => {
  let page = null;
  afterEach(async () => {
    await settle();
    await page?.win.happyDOM.close();
    page?.archive.close();
    globalThis.document = markupWindow.document;
    page = null;
  });

  // Starts the page on article 1 of `archive` in mode "chosen"; `commands` answer the shell's
  // commands beside the defaults (a synchronisation that brings nothing, keep and unkeep that store
  // the wanted row).
  async function openArticle(archive, commands = {}) {
    setMode(archive, 'chosen');
    const win = pageWindow();
    win.location.hash = '#/chabura/1';
    const shell = FakeShell.over(archive, {
      'event:listen': () => 5,
      'app:version': () => '0.1.2',
      sync_now: () => ({ added: 0, updated: 0, removed: 0, bodies: 0, cursor: 'c', sent: 0, failed: 0 }),
      set_wanted: ({ kind, value, on }) => {
        const sql = on ? 'INSERT OR IGNORE INTO wanted (kind, value) VALUES (?, ?)' : 'DELETE FROM wanted WHERE kind = ? AND value = ?';
        archive.db.prepare(sql).run(kind, value);
        return null;
      },
      ...commands,
    }).install();
    start();
    await settle();
    page = { win, archive };
    return { win, shell, view: win.document.getElementById('view') };
  }

  test('keep, then remove: the body goes, and the next rendering downloads it again', async (t) => {
    mockTimerFunctions(t, ['setInterval']);
    const archive = articleArchive();
    const { win, shell, view } = await openArticle(archive, {
      'webview:print': () => null,
      remove: ({ ids }) => {
        for (const id of ids) setBody(archive, id, null);
        return ids.length;
      },
      download: ({ ids }) => {
        for (const id of ids) setBody(archive, id, BODY);
        return ids.length;
      },
    });
    const click = async (selector) => {
      await viewSettled();
      shell.calls = [];
      view.querySelector(selector).click();
      await settle();
      return shell.commandNames();
    };
    assert.equal(win.document.title, 'חזקה <דמעיקרא>');

    assert.deepEqual(await click('[data-action="print"]'), ['webview:print']);
    assert.deepEqual(await click('[data-action="keep"]'), ['set_wanted', 'sync_now']);
    assert.equal(view.querySelector('[data-action="unkeep"]').textContent, 'הסר מהמחשב');

    // The removal drops the body; the page rendered again brings it back at once.
    assert.deepEqual(await click('[data-action="unkeep"]'), ['set_wanted', 'remove', 'download']);
    assert.deepEqual(shell.sent('remove'), [{ ids: [1] }]);
    assert.equal(view.querySelector('[data-action="keep"]').textContent, 'שמור במחשב');
    assert.equal(view.querySelectorAll('.prose h2').length, 2);

    // The share button opens the share dialog when the page has one; the source button the source dialog.
    assert.deepEqual(await click('.sources [data-action="source"]'), ['source']);
    assert.equal(win.document.getElementById('source-dlg').open, true);
    onAction({ target: view.querySelector('#source-dlg [data-action="close-dlg"]') });
    assert.equal(win.document.getElementById('source-dlg').open, false);
  });

  // A link of the table of contents, or of the body to its own heading, moves within the article:
  // the address keeps the article's route, so every action on the page still answers.
  test('a contents link then keep: the address stays the article\'s, and the button answers', async (t) => {
    mockTimerFunctions(t, ['setInterval']);
    const archive = articleArchive();
    setBody(archive, 1, `${BODY}<p><a href="#s-1">לראש</a></p>`);
    const { win, shell, view } = await openArticle(archive);
    const scrolled = [];
    for (const heading of view.querySelectorAll('.prose h2, .prose h3')) {
      heading.scrollIntoView = () => scrolled.push(heading.id);
    }
    for (const selector of ['.toc a[href="#s-3"]', '.prose a[href="#s-1"]']) {
      view.querySelector(selector).click();
      await settle();
      assert.equal(win.location.hash, '#/chabura/1', selector);
    }
    assert.deepEqual(scrolled, ['s-3', 's-1']);

    view.querySelector('[data-action="keep"]').click();
    await settle();
    assert.deepEqual(shell.commandNames().slice(-2), ['set_wanted', 'sync_now']);
    const button = view.querySelector('.article-actions [data-action="unkeep"]');
    assert.equal(button?.textContent, 'הסר מהמחשב');
    assert.equal(button.disabled, false);
  });

  // A footnote of the body opens through its checkbox; the page counts none of it as the user's work.
  const FOOTNOTE_BODY =
    '<p>מיגו<span class="fn"><input type="checkbox" id="fn-1"><label for="fn-1">1</label>' +
    '<span class="fn-body">עיין בתוספות.</span></span> הוא כח.</p><dialog open>מזויף</dialog>';

  test('keep answers the click whatever a footnote, the body or a closed dialog holds', async (t) => {
    mockTimerFunctions(t, ['setInterval']);
    const cases = [
      ['a footnote open', (view) => {
        const box = view.querySelector('.prose input[type="checkbox"]');
        box.click();
        box.focus();
      }],
      ['the share dialog closed after its choice changed', async (view) => {
        view.querySelector('[data-action="share"]').click();
        await settle();
        view.querySelector('#share-dlg [name="kind"][value="link"]').checked = true;
        view.querySelector('#share-dlg [data-action="close-dlg"]').click();
      }],
      ['the share dialog closed with an address typed', (view) => {
        view.querySelector('#share-to').value = 'friend@example.org';
      }],
      ['the body\'s own open dialog', () => {}],
    ];
    for (const [label, prepare] of cases) {
      const archive = articleArchive();
      setBody(archive, 1, FOOTNOTE_BODY);
      const { win, view } = await openArticle(archive);
      await prepare(view);
      view.querySelector('[data-action="keep"]').click();
      await settle();
      const button = view.querySelector('.article-actions [data-action="unkeep"]');
      assert.equal(button?.textContent, 'הסר מהמחשב', label);
      assert.equal(button.disabled, false, label);
      await win.happyDOM.close();
      archive.close();
      page = null;
    }
  });
});
