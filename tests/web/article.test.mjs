// The article page over a real archive: its reads and the one download it sends, every form of the
// notice for a missing body, the keep button by download mode, the main source as a link or as
// text, and the source dialog.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';

import { openSource, sourceDialog } from '../../web/article.js';
import { articleArchive, keep, render, setBody, setMode } from './support/article-page.mjs';
import { attrs, markupWindow, texts } from './support/markup.mjs';
import { FakeShell } from './support/shell.mjs';

// The view parses a stored body with the document's parser; the markup window's serves it here.
globalThis.document = markupWindow.document;

const NOTICE = 'היא תיפתח כשתהיה רשת, או אחרי ייבוא של קובץ מאגר חדש.';

describe('the article page', () => {
  const archive = articleArchive();
  after(() => archive.close());

  test('a stored article: head, details, actions, summary, contents, body, responses, sources, topics', async () => {
    // Whether the body is missing, the row, the sources, the responses, the download mode; the body
    // is stored, so nothing is downloaded.
    const { root, shell, reads } = await render(archive, 1);
    assert.deepEqual(shell.commandNames(), []);
    assert.equal(reads, 5);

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
    // The article it answers is read after its own row.
    const answered = await render(archive, 3);
    assert.equal(answered.reads, 6);
    const line = answered.root.querySelector('.article-head > p.responds-to.small');
    assert.equal(line.textContent, 'הערה על חזקה <דמעיקרא>');
    assert.equal(line.querySelector('a').getAttribute('href'), '#/chabura/1');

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
    const { root, reads } = await render(archive, id);
    const found = root.querySelector('[data-action="keep"], [data-action="unkeep"]');
    const name = `${mode} ${kept} ${id}`;
    assert.deepEqual(found && [found.dataset.action, found.dataset.id, found.textContent], button, name);
    if (found) {
      assert.equal(found.className, 'ghost', name);
      // Right after the print button.
      assert.equal(found.previousElementSibling.dataset.action, 'print', name);
    }
    // In mode "chosen" whether the article is kept is read too, also where it shows no button.
    assert.equal(reads, mode === 'chosen' ? 6 : 5, name);
    archive.close();
  }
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
