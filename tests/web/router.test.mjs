// The router in the page's own document (happy-dom) over a real archive: route parsing, start-up,
// what each route renders, and the header's search box and navigation.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { parseRoute, renderView } from '../../web/router.js';
import { REPORT, closePage, currentNav, go, openPage, page, smallArchive } from './support/router-page.mjs';
import { settle } from './support/shell.mjs';

afterEach(closePage);

test('route parsing: section, argument and parameters', () => {
  const cases = [
    ['', { section: '', arg: '', params: '' }],
    ['#/', { section: '', arg: '', params: '' }],
    ['#/shas', { section: 'shas', arg: '', params: '' }],
    ['#/shas/', { section: 'shas', arg: '', params: '' }],
    ['#/shas/ketubot', { section: 'shas', arg: 'ketubot', params: '' }],
    ['#/shas/ketubot/extra/more', { section: 'shas', arg: 'ketubot', params: '' }],
    ['#/topics/%D7%90%20%D7%91', { section: 'topics', arg: '%D7%90%20%D7%91', params: '' }],
    ['#/search?q=a+b&m=1', { section: 'search', arg: '', params: 'q=a+b&m=1' }],
    ['#/search?q=a?b=c', { section: 'search', arg: '', params: 'q=a' }],
    ['#/send?re=12', { section: 'send', arg: '', params: 're=12' }],
    ['#/chabura/7?x', { section: 'chabura', arg: '7', params: 'x' }],
    ['#/a/b?c/d', { section: 'a', arg: 'b', params: 'c/d' }],
  ];
  for (const [hash, want] of cases) assert.deepEqual(parseRoute(hash), want, hash);
});

test('start-up: handlers, archive-changed, the first view, the first synchronisation, the version', async (t) => {
  const { shell, document, view } = await openPage(t);
  assert.deepEqual(shell.commandNames(), ['event:listen', 'sync_now', 'app:version']);
  assert.deepEqual(shell.sent('event:listen').map((args) => Object.keys(args)), [['event', 'handler']]);
  assert.deepEqual(shell.sent('event:listen').map(({ event }) => event), ['archive-changed']);
  assert.equal(view.querySelector('h1').textContent, 'ברוכים הבאים');
  assert.equal(document.title, 'ברוכים הבאים');
  assert.equal(document.querySelector('.app-version').textContent, '0.1.2');
  assert.equal(
    document.getElementById('status').textContent,
    'אין חבורות במחשב · מחובר סנכרן עכשיו',
  );
  assert.deepEqual(currentNav(), []);
});

test('the first status line shows the synchronisation that start-up began', async (t) => {
  let answer;
  const { document } = await openPage(t, {
    commands: { sync_now: () => new Promise((resolve) => (answer = resolve)) },
  });
  const status = document.getElementById('status');
  assert.equal(status.textContent, 'אין חבורות במחשב · מסנכרן… סנכרן עכשיו');
  assert.equal(status.querySelector('button').disabled, true);
  answer(REPORT);
  await settle();
  assert.equal(status.querySelector('button').disabled, false);
});

test('start-up: the first view reads the archive before the status line does', async (t) => {
  const cases = [
    // hash, the starts of the view's statements
    ['', ['SELECT count(*) AS n, (SELECT count(*) FROM kv', 'SELECT a.id, a.title', 'SELECT masechta, count(*)']],
    ['#/shas/ketubot', ['SELECT a.id, a.title']],
    ['#/storage', ['SELECT value AS v FROM kv', 'SELECT count(*) AS n, count(*) FILTER']],
  ];
  for (const [hash, view] of cases) {
    const { archive, document } = await openPage(t, { archive: smallArchive(), hash });
    const sent = archive.statements.map(({ sql }) => sql);
    const before = sent.slice(0, sent.findIndex((sql) => sql.includes("key = 'synced_at'")));
    for (const start of view) {
      assert.ok(before.some((sql) => sql.startsWith(start)), `${hash}: ${start} after the status line's`);
    }
    assert.equal(document.getElementById('status').textContent, '3 מתוך 4 חבורות במחשב · מחובר סנכרן עכשיו');
    await closePage();
    t.mock.timers.reset();
  }
});

test('each route renders its view, or the not-found page, and marks its navigation link', async (t) => {
  await openPage(t, { archive: smallArchive() });
  const cases = [
    ['#/', 'Velmorin', []],
    ['#/shas', 'ש"ס', ['shas']],
    ['#/shas/', 'ש"ס', ['shas']],
    ['#/shas/ketubot', 'מסכת כתובות', ['shas']],
    ['#/shas/Ketubot', 'לא נמצא', ['shas']],
    ['#/topics', 'נושאים', ['topics']],
    ['#/topics/', 'נושאים', ['topics']],
    [`#/topics/${encodeURIComponent('חזקה')}`, 'חזקה', ['topics']],
    [`#/topics/${encodeURIComponent('אין כזה')}`, 'לא נמצא', ['topics']],
    ['#/nowhere', 'לא נמצא', []],
    ['#/chabura/1', 'חזקה', []],
    ['#/chabura/99', 'לא נמצא', []],
    ['#/chabura/x', 'לא נמצא', []],
    ['#/chabura/', 'לא נמצא', []],
    ['#/search?q=חזקה', 'חיפוש: חזקה', []],
    ['#/search', 'חיפוש', []],
    ['#/send', 'שליחת חבורה או מאמר', ['send']],
    ['#/send?re=1', 'הערה על חבורה', ['send']],
    ['#/storage', 'מה במחשב', ['storage']],
    ['#/import', 'ייבוא קובץ מאגר', ['import']],
    ['#/selftest', 'בדיקה עצמית', []],
  ];
  for (const [hash, heading, nav] of cases) {
    await go(hash);
    assert.equal(page.view.querySelector('h1')?.textContent ?? null, heading, hash);
    assert.equal(page.document.title, heading ?? 'Velmorin', hash);
    assert.deepEqual(currentNav(), nav, hash);
    // The page's own headings (a stored body's are the site's): one h1, and no level skipped.
    const levels = [...page.view.querySelectorAll('h1, h2, h3, h4, h5, h6')]
      .filter((h) => !h.closest('.prose'))
      .map((h) => Number(h.localName[1]));
    assert.equal(levels.filter((level) => level === 1).length, 1, hash);
    const skips = levels.filter((level, i) => level > (i === 0 ? 1 : levels[i - 1] + 1));
    assert.deepEqual(skips, [], `${hash}: ${levels}`);
  }
  await go('#/nowhere');
  assert.equal(page.view.innerHTML, '<h1>לא נמצא</h1><p><a href="#/">לדף הבית</a></p>');
});

test('a failing view gives the error notice, with only "<" escaped', async (t) => {
  const { shell, view, document } = await openPage(t, { archive: smallArchive() });
  await go('#/topics/%E0%A4');
  assert.equal(view.innerHTML, '<p class="notice">שגיאה: URI malformed</p>');
  assert.equal(document.title, 'Velmorin');

  shell.commands.query = () => {
    throw new Error('near "<b>": syntax error & "more"');
  };
  shell.calls = [];
  await go('#/shas');
  // Only "<" is escaped: the text shows as it is, and no element comes of it.
  assert.equal(view.querySelector('p.notice').textContent, 'שגיאה: near "<b>": syntax error & "more"');
  assert.equal(view.querySelector('b'), null);
  // The status line is still redrawn (its read fails too, and it keeps its text).
  assert.equal(shell.sent('query').length, 2);
});

test('every render scrolls to the top and redraws the status line; an in-page anchor renders nothing', async (t) => {
  const { win, shell, view, document } = await openPage(t, { archive: smallArchive() });
  await go('#/shas/ketubot');
  win.scrollTo(0, 400);
  shell.calls = [];
  await go('#/topics');
  assert.equal(win.scrollY, 0);
  assert.equal(shell.sent('query').length, 2);

  const before = view.innerHTML;
  win.scrollTo(0, 400);
  shell.calls = [];
  await go('#s-1');
  await renderView();
  assert.deepEqual([view.innerHTML, document.title, win.scrollY, shell.calls.length], [before, 'נושאים', 400, 0]);
});

test('the header search: the box follows the route but not while typed in; blanks do nothing', async (t) => {
  const { win, document } = await openPage(t);
  const box = document.getElementById('q');
  const form = document.querySelector('form.search');
  const submit = () => {
    const event = new win.Event('submit', { bubbles: true, cancelable: true });
    form.dispatchEvent(event);
    return event.defaultPrevented;
  };

  await go('#/search?q=%D7%97%D7%96%D7%A7%D7%94+%D7%93%D7%9E%D7%A2%D7%99%D7%A7%D7%A8%D7%90&type=shiur&page=2');
  assert.equal(box.value, 'חזקה דמעיקרא');
  await go('#/shas');
  assert.equal(box.value, '');

  box.value = '   ';
  assert.equal(submit(), true);
  await settle();
  assert.equal(win.location.hash, '#/shas');

  box.focus();
  box.value = '  כתובות יב & "ב" ';
  assert.equal(submit(), true);
  await settle();
  assert.equal(win.location.hash, '#/search?q=%D7%9B%D7%AA%D7%95%D7%91%D7%95%D7%AA+%D7%99%D7%91+%26+%22%D7%91%22');
  // The render leaves the focused box as the user typed it.
  assert.equal(box.value, '  כתובות יב & "ב" ');
});
