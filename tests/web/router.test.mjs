// The router in the page's own document (happy-dom) over a real archive: route parsing, start-up,
// what each route renders, the action table and the forms, renders that overlap or that the user
// did not ask for, and a stored body that must not act as the page.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { articleView } from '../../web/article.js';
import { topicView, tractateView } from '../../web/browse.js';
import { onAction, parseRoute, renderView, start } from '../../web/router.js';
import { TestArchive } from './support/archive.mjs';
import { FakeShell, pageWindow, settle, viewSettled } from './support/shell.mjs';
import { mockTimerFunctions } from './support/timers.mjs';

const REPORT = Object.freeze({ added: 0, updated: 0, removed: 0, bodies: 0, cursor: 'c', sent: 0, failed: 0 });

let page = null;
afterEach(async () => {
  await settle();
  await page?.win.happyDOM.close();
  page?.archive.close();
  page = null;
});

// Starts the router in a fresh page over `archive`; `commands` answer the shell's commands beside
// `query`. The schedule's timer is mocked, so it never fires on its own.
async function openPage(t, { archive = new TestArchive({ json: true }), commands = {}, hash = '' } = {}) {
  mockTimerFunctions(t, ['setInterval']);
  const win = pageWindow();
  if (hash) win.location.hash = hash;
  const shell = FakeShell.over(archive, {
    'event:listen': () => 5,
    'app:version': () => '0.1.2',
    sync_now: () => REPORT,
    ...commands,
  }).install();
  start();
  await settle();
  const document = win.document;
  page = { win, archive, shell, document, view: document.getElementById('view') };
  return page;
}

async function go(hash) {
  page.win.location.hash = hash;
  await settle();
}

const currentNav = () =>
  [...page.document.querySelectorAll('[data-nav]')].filter((a) => a.getAttribute('aria-current') === 'page').map((a) => a.dataset.nav);

// Puts `html` in the view as if a view had written it, and clicks the element that `selector` finds,
// as the user does: after the view has stood long enough for its buttons to act.
async function click(selector, html) {
  if (html !== undefined) page.view.innerHTML = html;
  await viewSettled();
  page.shell.calls = [];
  page.document.querySelector(selector).click();
  await settle();
}

function smallArchive() {
  const archive = new TestArchive({ json: true });
  archive.addArticle({ id: 1, title: 'חזקה', masechta: 'ketubot', daf_sort: 24, main_ref: 'Ketubot 12a', topics: '["חזקה"]', body_html: '<p>x</p>', body_text: 'x' });
  archive.addArticle({ id: 2, title: 'מיגו', masechta: 'ketubot', daf_sort: 30, topics: '["מיגו"]', body_html: '<p>y</p>', body_text: 'y' });
  archive.addArticle({ id: 3, title: 'שמור', masechta: 'ketubot', daf_sort: 40, body_html: '<p>z</p>', body_text: 'z' });
  archive.addArticle({ id: 4, title: 'גיטין', masechta: 'gittin', topics: '["חזקה"]' });
  return archive;
}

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
  assert.deepEqual(shell.sent('event:listen').map(({ event, target }) => [event, target]), [
    ['archive-changed', { kind: 'Any' }],
  ]);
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
    await settle();
    await page.win.happyDOM.close();
    page.archive.close();
    page = null;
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

test('follow and unfollow a tractate in mode "chosen"', async (t) => {
  const archive = smallArchive();
  archive.db.exec("INSERT INTO kv (key, value) VALUES ('download', 'chosen')");
  const commands = {
    set_wanted: ({ kind, value, on }) => {
      archive.db.prepare(on ? 'INSERT OR IGNORE INTO wanted (kind, value) VALUES (?, ?)' : 'DELETE FROM wanted WHERE kind = ? AND value = ?').run(kind, value);
      return null;
    },
    remove: ({ ids }) => ids.length,
  };
  const { shell, view } = await openPage(t, { archive, commands, hash: '#/shas/ketubot' });

  const button = () => view.querySelector('button[data-action="follow"]');
  assert.equal(button().dataset.on, '1');
  shell.calls = [];
  button().click();
  assert.equal(button().hasAttribute('disabled'), true);
  await settle();
  assert.deepEqual(shell.commandNames(), ['set_wanted', 'sync_now']);
  assert.deepEqual(shell.sent('set_wanted'), [{ kind: 'masechta', value: 'ketubot', on: true }]);
  assert.equal(button().dataset.on, '0');
  assert.equal(button().textContent, 'הפסק לעקוב אחרי מסכת כתובות');

  // Unfollow: article 1 is covered by a followed topic and article 3 is kept; only 2 goes.
  archive.db.exec("INSERT INTO wanted (kind, value) VALUES ('topic', 'חזקה'), ('article', '3')");
  await click('button[data-action="follow"]');
  assert.deepEqual(shell.commandNames(), ['set_wanted', 'remove']);
  assert.deepEqual(shell.sent('set_wanted'), [{ kind: 'masechta', value: 'ketubot', on: false }]);
  assert.deepEqual(shell.sent('remove'), [{ ids: [2] }]);
  assert.equal(button().dataset.on, '1');
});

test('unfollowing a topic removes the bodies no other wanted row covers, also none', async (t) => {
  const archive = smallArchive();
  archive.db.exec("INSERT INTO kv (key, value) VALUES ('download', 'chosen')");
  archive.db.exec("INSERT INTO wanted (kind, value) VALUES ('masechta', 'gittin')");
  const { shell } = await openPage(t, { archive, commands: { set_wanted: () => null, remove: () => 0 } });
  const cases = [
    ['חזקה', [1]], // 4 is covered by its followed tractate
    ['מיגו', [2]],
    ['אין כזה', []],
  ];
  for (const [topic, ids] of cases) {
    await click('#view button', `<button data-action="follow" data-kind="topic" data-value="${topic}" data-on="0">x</button>`);
    assert.deepEqual(shell.commandNames(), ['set_wanted', 'remove'], topic);
    assert.deepEqual(shell.sent('set_wanted'), [{ kind: 'topic', value: topic, on: false }]);
    assert.deepEqual(shell.sent('remove'), [{ ids }], topic);
  }
});

test('the action table', async (t) => {
  const { shell, document } = await openPage(t, {
    archive: smallArchive(),
    commands: {
      set_wanted: () => null,
      remove: () => 1,
      discard_outbox: () => null,
      set_download_mode: () => null,
      'webview:print': () => null,
      windows_check_for_updates: () => {
        throw new Error('WinSparkle is Windows-only');
      },
      'dialog:message': () => null,
    },
  });
  const cases = [
    ['<button data-action="keep" data-id="12">k</button>', [['set_wanted', { kind: 'article', value: '12', on: true }], ['sync_now', {}]]],
    ['<button data-action="unkeep" data-id="12">u</button>', [['set_wanted', { kind: 'article', value: '12', on: false }], ['remove', { ids: [12] }]]],
    ['<button data-action="discard" data-id="3"><span>x</span></button>', [['discard_outbox', { id: 3 }]]],
    ['<input type="radio" data-action="mode" value="chosen">', [['set_download_mode', { mode: 'chosen' }], ['sync_now', {}]]],
    ['<button data-action="sync">s</button>', [['sync_now', {}]]],
    ['<button data-action="print">p</button>', [['webview:print', {}]]],
    ['<button data-action="updates">u</button>', [['windows_check_for_updates', {}], ['dialog:message', { message: 'בדיקת העדכונים לא זמינה: WinSparkle is Windows-only' }]]],
    ['<button data-action="no-such-action">n</button>', []],
    ['<button data-action="">e</button>', []],
    ['<button data-action="toString">e</button>', []],
    ['<button>plain</button>', []],
  ];
  for (const [html, want] of cases) {
    await click('#view :is(button, input) , #view span', html);
    const sent = page.shell.calls.filter((c) => c.cmd !== 'query').map((c) => [c.cmd, c.args]);
    assert.deepEqual(sent, want, html);
  }
  // The radio input became selected as usual: the click's default is left alone.
  await click('#view input', '<input type="radio" name="m" data-action="mode" value="all">');
  assert.equal(shell.sent('set_download_mode').at(-1).mode, 'all');

  // Each of these ends with the view rendered again: the home page replaces the test's markup.
  for (const html of ['<button data-action="discard" data-id="3">d</button>', '<button data-action="sync">s</button>']) {
    await click('#view button', html);
    assert.ok(document.getElementById('view').querySelector('.section'), html);
  }
});

test('a synchronisation that fails re-renders nothing; failed commands stop their action', async (t) => {
  const { view } = await openPage(t, {
    archive: smallArchive(),
    commands: {
      sync_now: () => {
        throw new Error('אין חיבור לאתר.');
      },
      set_wanted: () => {
        throw new Error('unknown kind');
      },
    },
  });
  await click('#view button', '<button data-action="sync">s</button>');
  assert.equal(view.innerHTML, '<button data-action="sync">s</button>');
  assert.ok(page.document.getElementById('status').textContent.includes('לא מחובר'));

  await click('#view button', '<button data-action="keep" data-id="1">k</button>');
  assert.deepEqual(page.shell.commandNames(), ['set_wanted']);
  assert.equal(view.querySelector('button').hasAttribute('disabled'), true);
});

// A double-click whose first click writes a new view lands its second on what that view put under
// the pointer: the buttons that drop what the user has do not act within half a second of a view
// being written; later they do.
test('a button that drops something does not act on a click just after a view was written', async (t) => {
  const archive = smallArchive();
  archive.db.exec("INSERT INTO kv (key, value) VALUES ('download', 'chosen')");
  archive.db.exec("INSERT INTO wanted (kind, value) VALUES ('article', '1'), ('masechta', 'gittin')");
  archive.db.exec(`INSERT INTO outbox (id, kind, fields) VALUES (1, 'share', '{"article":1,"to":"a@b.co"}')`);
  const { shell, view } = await openPage(t, {
    archive,
    commands: { set_wanted: () => null, remove: () => 0, discard_outbox: () => null },
  });
  const cases = [
    ['#/storage', 'li.item button[data-action="discard"]', 'discard_outbox'],
    ['#/chabura/1', '[data-action="unkeep"]', 'set_wanted'],
    ['#/shas/gittin', 'button[data-action="follow"][data-on="0"]', 'set_wanted'],
  ];
  for (const [hash, selector, command] of cases) {
    await go(hash);
    shell.calls = [];
    view.querySelector(selector).click();
    await settle();
    assert.deepEqual(shell.commandNames(), [], hash);
    await viewSettled();
    view.querySelector(selector).click();
    await settle();
    assert.equal(shell.commandNames()[0], command, hash);
  }
});

test('the dialogs: share opens the view\'s own dialog, close-dlg closes the enclosing one', async (t) => {
  const { view } = await openPage(t);
  view.innerHTML =
    '<div class="prose"><dialog id="share-dlg" class="fake"></dialog></div>' +
    '<button data-action="share">s</button>' +
    '<dialog id="share-dlg" class="real"><button data-action="close-dlg">✕</button></dialog>';
  await click('button[data-action="share"]');
  assert.deepEqual([view.querySelector('.real').open, view.querySelector('.fake').open], [true, false]);
  await click('button[data-action="close-dlg"]');
  assert.equal(view.querySelector('.real').open, false);
});

test('a stored body does not act as the page: its actions and forms reach no handler', async (t) => {
  const { win, shell, view } = await openPage(t, { commands: { discard_outbox: () => null } });
  view.innerHTML =
    '<article><div class="prose">' +
    '<p><img src="x" onerror="window.__ran = true"><button data-action="discard" data-id="1"><b>x</b></button></p>' +
    '<form class="app-send"><button type="submit">send</button></form>' +
    '<div data-action="sync"><span id="inner">deep</span></div>' +
    '</div></article>';
  for (const selector of ['.prose button b', '.prose [data-action="discard"]', '#inner']) {
    await click(selector);
    assert.deepEqual(shell.commandNames(), [], selector);
  }
  const event = new win.Event('submit', { bubbles: true, cancelable: true });
  view.querySelector('.prose form').dispatchEvent(event);
  await settle();
  assert.equal(event.defaultPrevented, true);
  // Not even the status line that follows the page's own forms is redrawn.
  assert.deepEqual(shell.calls, []);
  assert.equal(win.__ran, undefined);
});

test('onAction ignores events without an element target', () => {
  onAction({ target: null });
  onAction({ target: { nodeType: 3 } });
});

test('overlapping renders: only the newest writes the view', async (t) => {
  const archive = smallArchive();
  let release;
  const slow = new Promise((resolve) => (release = resolve));
  const { shell, view } = await openPage(t, { archive });
  const query = shell.commands.query;
  shell.commands.query = async (args) => {
    if (args.sql.includes('WHERE a.masechta = ?')) await slow;
    return query(args);
  };
  page.win.location.hash = '#/shas/ketubot';
  await settle();
  await go('#/topics');
  assert.equal(view.querySelector('h1').textContent, 'נושאים');
  release();
  await settle();
  assert.equal(view.querySelector('h1').textContent, 'נושאים');
  assert.equal(page.document.title, 'נושאים');
});

// Holds the first read of the archive from now on whose SQL includes `text`, once it is made (so it
// answers what the archive held then): `held` resolves when it waits, `release()` lets it answer.
function holdRead(shell, text) {
  const query = shell.commands.query;
  let release;
  let reached;
  const gate = new Promise((resolve) => (release = resolve));
  const held = new Promise((resolve) => (reached = resolve));
  let armed = true;
  shell.commands.query = async (args) => {
    const rows = await query(args);
    if (armed && args.sql.includes(text)) {
      armed = false;
      reached();
      await gate;
    }
    return rows;
  };
  return { held, release };
}

test('overlapping renders: one begun first and ending last writes only what is still its own', async (t) => {
  // Each case: a render begins and is held at its read of `held`; meanwhile a newer render begins
  // and ends; then the first one ends. `shown` tells the view that must be on screen then.
  const cases = [
    {
      label: 'a passive render, then a newer one that finds a new article',
      hash: '#/shas/ketubot',
      held: 'WHERE a.masechta = ?',
      begin: ({ changed }) => changed(),
      meanwhile: async ({ archive, changed }) => {
        archive.addArticle({ id: 9, title: 'חדש', masechta: 'ketubot' });
        await changed();
      },
      shown: (view) => view.querySelector('a[href="#/chabura/9"]') !== null,
    },
    {
      label: 'the user keeps the article, then a passive render finds the user at work',
      hash: '#/chabura/1',
      held: 'WHERE a.id = ?',
      begin: async ({ view }) => view.querySelector('button[data-action="keep"]').click(),
      meanwhile: async ({ view, changed }) => {
        view.querySelector('#share-dlg').showModal();
        await changed();
        assert.ok(view.querySelector('#share-dlg').open);
      },
      shown: (view) => view.querySelector('button[data-action="unkeep"]') !== null,
    },
  ];
  for (const { label, hash, held, begin, meanwhile, shown } of cases) {
    const archive = smallArchive();
    archive.db.exec("INSERT INTO kv (key, value) VALUES ('download', 'chosen')");
    const set_wanted = ({ kind, value }) => {
      archive.db.prepare('INSERT OR IGNORE INTO wanted (kind, value) VALUES (?, ?)').run(kind, value);
      return null;
    };
    const { shell, view, win } = await openPage(t, { archive, hash, commands: { set_wanted } });
    const [{ handler }] = shell.sent('event:listen');
    const changed = async () => {
      shell.deliver(handler, { event: 'archive-changed', id: 5, payload: null });
      await settle();
    };
    const hold = holdRead(shell, held);
    await begin({ view, changed });
    await hold.held;
    await meanwhile({ archive, view, changed });
    hold.release();
    await settle();
    assert.ok(shown(view), label);
    await settle();
    await win.happyDOM.close();
    archive.close();
    page = null;
    t.mock.timers.reset();
  }
});

test('archive-changed re-renders unless the user is at work, and keeps the scroll position', async (t) => {
  const archive = smallArchive();
  const { shell, win, view } = await openPage(t, { archive, hash: '#/shas/ketubot' });
  const [{ handler }] = shell.sent('event:listen');
  const changed = async () => {
    shell.deliver(handler, { event: 'archive-changed', id: 5, payload: null });
    await settle();
  };
  archive.addArticle({ id: 9, title: 'חדש', masechta: 'ketubot' });

  // The user types into a field of the view, or has a dialog open: the view stays.
  const cases = [
    (v) => {
      v.insertAdjacentHTML('beforeend', '<textarea></textarea>');
      v.querySelector('textarea').value = 'טיוטה';
    },
    (v) => {
      v.insertAdjacentHTML('beforeend', '<input type="email" value="a@b">');
      v.querySelector('input').value = 'c@d';
    },
    (v) => {
      v.insertAdjacentHTML('beforeend', '<input type="checkbox">');
      v.querySelector('input').focus();
    },
    (v) => {
      v.insertAdjacentHTML('beforeend', '<dialog></dialog>');
      v.querySelector('dialog').showModal();
    },
  ];
  for (const atWork of cases) {
    await go('#/shas');
    await go('#/shas/ketubot');
    atWork(view);
    const before = view.innerHTML;
    await changed();
    assert.equal(view.innerHTML, before, atWork.toString());
  }

  // An untouched field, no focus, no dialog: rendered again, at the same scroll position.
  await go('#/shas');
  await go('#/shas/ketubot');
  view.insertAdjacentHTML('beforeend', '<input type="text" value="as built">');
  win.scrollTo(0, 250);
  await changed();
  assert.ok(view.querySelector('a[href="#/chabura/9"]'));
  assert.equal(win.scrollY, 250);
});

// An archive with a topic of 1,500 articles (about 13,500 elements) and a tractate of 600 in 300
// folio groups; an article whose body is 3,000 short paragraphs (about 250 KB), and one whose body
// is 300 paragraphs of a thousand letters (about 600 KB).
function longListsArchive() {
  const archive = new TestArchive({ json: true });
  const paragraphs = (count, words) =>
    Array.from({ length: count }, (_, i) => `${i % 100 === 0 ? `<h2>פרק ${i}</h2>` : ''}<p>${'מילה '.repeat(words)}${i}</p>`).join('');
  archive.addArticle({ id: 2001, title: 'גוף ארוך', body_html: paragraphs(3000, 15), body_text: 'x' });
  archive.addArticle({ id: 2002, title: 'פסקאות ארוכות', body_html: paragraphs(300, 200), body_text: 'x' });
  archive.db.transaction(() => {
    for (let id = 1; id <= 1500; id++) {
      archive.addArticle({
        id,
        title: `חבורה ${id}`,
        topics: '["חזקה"]',
        masechta: id <= 600 ? 'ketubot' : null,
        daf_sort: id <= 600 ? 4 + (id % 300) : null,
        summary: `סיכום ${id}`,
        published_at: `2024-01-01 ${String(id).padStart(5, '0')}`,
      });
    }
  })();
  return archive;
}

// The page's frames, run by hand: `frames` holds the callbacks asked for. `fill()` runs frames
// until the view is written whole, waiting for the reads it starts, and calls `each` after every
// frame.
function handFrames(win) {
  const frames = [];
  win.requestAnimationFrame = (callback) => frames.push(callback);
  const nextFrame = () => frames.shift()();
  const fill = async (each = () => {}) => {
    for (;;) {
      while (frames.length > 0) {
        nextFrame();
        each();
      }
      await settle();
      if (frames.length === 0) return;
    }
  };
  return { frames, nextFrame, fill };
}

// The whole view that `build` (a view function) gives, as writing it at once makes it: a long
// list's first rows, then each part of its rest, its items joining the list the view ends with.
async function wholeView(build) {
  const page = await build();
  const box = page.document ?? globalThis.document.createElement('div');
  const html = typeof page === 'string' ? page : page.html;
  box.innerHTML = html;
  for (const part of typeof page === 'string' ? [] : await page.rest()) {
    let list = box.lastElementChild;
    while (list && !list.matches('ul.list')) list = list.lastElementChild;
    list.insertAdjacentHTML('beforeend', part.list);
    box.insertAdjacentHTML('beforeend', part.after);
  }
  return box.innerHTML;
}

test('a view of thousands of elements is written in parts, frame by frame, and whole in the end', async (t) => {
  const { win, view, shell } = await openPage(t, { archive: longListsArchive() });
  const [{ handler }] = shell.sent('event:listen');
  const { frames, nextFrame, fill } = handFrames(win);
  const topic = `#/topics/${encodeURIComponent('חזקה')}`;
  const cases = [
    [topic, () => topicView(encodeURIComponent('חזקה')), '.list > li'],
    ['#/shas/ketubot', () => tractateView('ketubot'), 'section.daf'],
    ['#/chabura/2001', () => articleView(2001), '.prose > p'],
    ['#/chabura/2002', () => articleView(2002), '.prose > p'],
  ];
  for (const [hash, build, unit] of cases) {
    await go(hash);
    const counts = [view.querySelectorAll(unit).length];
    assert.equal(page.document.title, view.querySelector('h1').textContent, hash);
    await fill(() => counts.push(view.querySelectorAll(unit).length));
    const growing = counts.filter((n, i) => i === 0 || n !== counts[i - 1]);
    assert.ok(growing.length >= 3, `${hash}: ${counts}`);
    assert.ok(counts.every((n, i) => i === 0 || n >= counts[i - 1]), `${hash}: ${counts}`);
    assert.equal(view.innerHTML, await wholeView(build), hash);
    // Only a view written in parts lets its items off screen go unlaid out (the style sheet's
    // `#view.long`): in a short one they would move what lies below them as they come into view.
    assert.ok(view.classList.contains('long'), hash);
    // What the body keeps is written whole, and what follows it comes after it.
    assert.equal(view.querySelector('.responses')?.previousElementSibling?.className ?? 'prose', 'prose', hash);
  }

  // Another view written meanwhile stops the writing: nothing of the old view reaches the new one,
  // neither a topic's items (written into its list) nor a tractate's folio sections (written into
  // the view itself), whether it comes before the rest of the list is read, while it is read, or
  // while it is written.
  let release = () => {};
  const query = page.shell.commands.query;
  page.shell.commands.query = async (args) => {
    if (args.sql.includes('OFFSET')) await new Promise((resolve) => (release = resolve));
    return query(args);
  };
  const reading = () => page.shell.sent('query').some((args) => args.sql.includes('OFFSET'));
  const untilRead = async () => {
    while (!reading()) nextFrame();
    await settle();
  };
  const leaving = [
    ['before the rest is read', async () => {}],
    ['while the rest is read', untilRead],
    ['while the rest is written', async () => {
      await untilRead();
      release();
      await settle();
      nextFrame();
      assert.ok(frames.length > 0);
    }],
  ];
  for (const [hash] of cases) {
    // An article's body has no rest to read: it is left while it is written.
    const article = hash.startsWith('#/chabura/');
    for (const [when, meanwhile] of article ? leaving.slice(0, 1) : leaving) {
      page.shell.calls = [];
      await go(hash);
      assert.ok(frames.length > 0, `${hash} ${when}`);
      await meanwhile();
      await go('#/topics');
      release();
      await fill();
      assert.equal(view.querySelector('h1').textContent, 'נושאים', `${hash} ${when}`);
      assert.equal(view.querySelectorAll('.item, section.daf, a[href^="#/chabura/"]').length, 0, `${hash} ${when}`);
      assert.ok(!view.classList.contains('long'), `${hash} ${when}`);
    }
  }

  // A rest that cannot be read leaves the error page, as a view that cannot be read does.
  page.shell.commands.query = (args) => (args.sql.includes('OFFSET') ? Promise.reject('interrupted') : query(args));
  await go('#/shas/ketubot');
  await fill();
  assert.equal(view.innerHTML, '<p class="notice">שגיאה: interrupted</p>');
  assert.equal(page.document.title, 'Velmorin');
  assert.ok(!view.classList.contains('long'));
  page.shell.commands.query = query;

  // A render that keeps the scroll position reads the whole list first and writes at once as much
  // as reaches it (here, with no layout to measure, all of it).
  await go(topic);
  await fill();
  win.scrollTo(0, 100_000);
  page.shell.deliver(handler, { event: 'archive-changed', id: 5, payload: null });
  await settle();
  assert.equal(frames.length, 0);
  assert.equal(view.querySelectorAll('.list > li').length, 1500);
  assert.equal(win.scrollY, 100_000);
});

test('a navigation that waits for its download ends on the user\'s route, whatever passive render overtakes it', async (t) => {
  // Each case: from the send form with an address typed, the user follows the link to article 5,
  // whose body must first be downloaded; meanwhile `meanwhile` happens; then the download ends.
  const cases = [
    ['a passive render that waits too', '#/chabura/5', async ({ changed }) => changed()],
    ['a passive render that finds the body and ends first', '#/chabura/5', async ({ archive, changed, view }) => {
      archive.db.prepare("UPDATE articles SET body_html = '<p>גוף</p>' WHERE id = 5").run();
      await changed();
      // The navigation is complete at once, though the view it leaves holds the user's typing.
      assert.equal(view.querySelector('h1').textContent, 'בלי גוף');
    }],
    ['a passive render, then a newer navigation of the user', '#/shas', async ({ changed }) => {
      await changed();
      await go('#/shas');
    }],
  ];
  for (const [label, want, meanwhile] of cases) {
    const archive = smallArchive();
    archive.addArticle({ id: 5, title: 'בלי גוף', masechta: 'ketubot' });
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    const { shell, view, win, document } = await openPage(t, {
      archive,
      hash: '#/send?re=2',
      commands: {
        download: async ({ ids }) => {
          await gate;
          archive.db.prepare("UPDATE articles SET body_html = '<p>גוף</p>' WHERE id = ? AND body_html IS NULL").run(ids[0]);
          return 1;
        },
      },
    });
    const [{ handler }] = shell.sent('event:listen');
    const changed = async () => {
      shell.deliver(handler, { event: 'archive-changed', id: 5, payload: null });
      await settle();
    };
    view.querySelector('#email').value = 'rav@example.org';
    await go('#/chabura/5');
    assert.equal(view.querySelector('h1').textContent, 'הערה על חבורה', label);
    await meanwhile({ archive, changed, view });
    release();
    await settle();
    const heading = want === '#/shas' ? 'ש"ס' : 'בלי גוף';
    assert.deepEqual([win.location.hash, view.querySelector('h1')?.textContent, document.title], [want, heading, heading], label);
    await settle();
    await win.happyDOM.close();
    archive.close();
    page = null;
    t.mock.timers.reset();
  }
});

test('the user at work: the page\'s own fields and open dialogs, never a body\'s nor a closed dialog\'s', async (t) => {
  const archive = smallArchive();
  archive.db.prepare('UPDATE articles SET body_html = ? WHERE id = 1').run(
    '<p>א<span class="fn"><input type="checkbox" id="fn-1"><label for="fn-1">1</label>' +
      '<span class="fn-body">הערה</span></span></p>',
  );
  // A stored body keeps no form nor dialog; were one there, it would still not be the user's work.
  const bodyMarkup = (v, html) => v.querySelector('.prose').insertAdjacentHTML('beforeend', html);
  const { shell, view } = await openPage(t, { archive, hash: '#/chabura/1' });
  const [{ handler }] = shell.sent('event:listen');
  const changed = async () => {
    shell.deliver(handler, { event: 'archive-changed', id: 5, payload: null });
    await settle();
  };
  const cases = [
    ['a footnote open and focused', false, (v) => {
      const box = v.querySelector('.prose input[type="checkbox"]');
      box.click();
      box.focus();
    }],
    ['text typed into a form of the body', false, (v) => {
      bodyMarkup(v, '<form><input type="text" name="x"><textarea></textarea></form>');
      v.querySelector('.prose input[name="x"]').value = 'x';
      v.querySelector('.prose textarea').value = 'y';
    }],
    ['a dialog of the body open', false, (v) => bodyMarkup(v, '<dialog open>גוף</dialog>')],
    ['the share dialog closed after its choice changed', false, (v) => {
      v.querySelector('#share-dlg [name="kind"][value="link"]').checked = true;
    }],
    ['the share dialog closed with an address typed', false, (v) => {
      v.querySelector('#share-to').value = 'friend@example.org';
    }],
    ['the share dialog open', true, (v) => v.querySelector('#share-dlg').showModal()],
    ['an address typed into the open share dialog', true, (v) => {
      v.querySelector('#share-dlg').showModal();
      v.querySelector('#share-to').value = 'friend@example.org';
      v.querySelector('#share-dlg').close();
      v.querySelector('#share-dlg').showModal();
    }],
  ];
  for (const [label, atWork, prepare] of cases) {
    await go('#/shas');
    await go('#/chabura/1');
    prepare(view);
    const article = view.querySelector('article');
    await changed();
    assert.equal(view.querySelector('article') === article, atWork, label);
  }
});

test('an import that runs, and what became of an import or a sending, stay through a passive render', async (t) => {
  const archive = smallArchive();
  let choose;
  const { shell, view } = await openPage(t, {
    archive,
    hash: '#/import',
    commands: {
      'dialog:open': ({ options }) =>
        options.multiple ? '/home/u/a.pdf' : new Promise((resolve) => (choose = resolve)),
      import_pack: () => ({ created: '2024-03-20T12:00:00Z', added: 2 }),
      send: () => ({ status: 'queued' }),
    },
  });
  const [{ handler }] = shell.sent('event:listen');
  const changed = async () => {
    shell.deliver(handler, { event: 'archive-changed', id: 5, payload: null });
    await settle();
  };
  const imported = 'הקובץ יובא. 2 חבורות חדשות. הקובץ מיום 2024-03-20.';

  // The file dialog is open when the synchronisation's render comes; the outcome still shows.
  await click('#view [data-action="import"]');
  await changed();
  choose('/media/a.velmorin');
  await settle();
  assert.equal(view.querySelector('.import-msg')?.textContent, imported);
  await changed();
  assert.equal(view.querySelector('.import-msg')?.textContent, imported);

  await go('#/send');
  await click('#view [data-action="pick-files"]');
  view.querySelector('#email').value = 'rav@example.org';
  view.querySelector('[name=consent]').checked = true;
  submit(view.querySelector('form.app-send'));
  await settle();
  const queued = 'החבורה נשמרה במחשב. אין עכשיו רשת; היא תישלח בסנכרון הבא.';
  assert.equal(view.querySelector('.send-msg').textContent, queued);
  await changed();
  assert.equal(view.querySelector('.send-msg').textContent, queued);

  // A view whose forms say nothing yet is rendered again.
  await go('#/shas');
  await go('#/send');
  const form = view.querySelector('form');
  await changed();
  assert.notEqual(view.querySelector('form'), form);
});

// The reader leaves the import page while an import runs and comes back: the page shows the import
// running, its button disabled, and then its outcome, as if the reader had stayed; one that ended
// while the reader was away is shown once on the way back.
test('the import page remembers an import that runs', async (t) => {
  const answers = [];
  const { view } = await openPage(t, {
    archive: smallArchive(),
    hash: '#/import',
    commands: {
      'dialog:open': () => '/media/a.velmorin',
      import_pack: () => new Promise((resolve) => answers.push(resolve)),
    },
  });
  const shown = () => [
    view.querySelector('.import-msg')?.textContent,
    view.querySelector('[data-action="import"]')?.hasAttribute('disabled'),
  ];
  const imported = 'הקובץ יובא. 2 חבורות חדשות. הקובץ מיום 2024-03-20.';

  await click('#view [data-action="import"]');
  assert.deepEqual(shown(), ['מייבא…', true]);
  await go('#/shas');
  await go('#/import');
  assert.deepEqual(shown(), ['מייבא…', true]);
  answers.shift()({ created: '2024-03-20T12:00:00Z', added: 2 });
  await settle();
  assert.deepEqual(shown(), [imported, false]);

  // Ended while the reader was elsewhere: shown on the way back, and not again after that.
  await click('#view [data-action="import"]');
  await go('#/shas');
  answers.shift()({ created: '2024-03-20T12:00:00Z', added: 2 });
  await settle();
  await go('#/import');
  assert.deepEqual(shown(), [imported, false]);
  await go('#/shas');
  await go('#/import');
  assert.deepEqual(shown(), ['', false]);
});

// Submits `form` as the user's Enter or submit button would.
function submit(form) {
  const event = new page.win.Event('submit', { bubbles: true, cancelable: true });
  form.dispatchEvent(event);
  return event.defaultPrevented;
}

test('the send form through the router: pick, submit, the outcome, the status line redrawn', async (t) => {
  const archive = smallArchive();
  const { shell, view, document } = await openPage(t, {
    archive,
    hash: '#/send?re=2',
    commands: {
      'dialog:open': () => ['/home/u/a.pdf', '/home/u/b.png'],
      send: () => {
        archive.db.prepare("INSERT INTO outbox (kind, fields) VALUES ('submit', '{}')").run();
        return { status: 'queued' };
      },
    },
  });
  await click('#view [data-action="pick-files"]');
  assert.equal(view.querySelector('.files').textContent, 'a.pdf, b.png');
  view.querySelector('#email').value = 'rav@example.org';
  view.querySelector('[name=consent]').checked = true;
  shell.calls = [];
  assert.equal(submit(view.querySelector('form.app-send')), true);
  await settle();
  assert.deepEqual(shell.commandNames(), ['send']);
  assert.deepEqual(shell.sent('send')[0].files, ['/home/u/a.pdf', '/home/u/b.png']);
  assert.equal(shell.sent('send')[0].fields.re, '2');
  assert.equal(view.querySelector('.send-msg').textContent, 'ההערה נשמרה במחשב. אין עכשיו רשת; היא תישלח בסנכרון הבא.');
  assert.match(document.getElementById('status').textContent, /שליחה אחת ממתינה/);
});

test('a render the user did not ask for leaves a send form with picked files or a ticked box alone', async (t) => {
  const { shell, view } = await openPage(t, { hash: '#/send', commands: { 'dialog:open': () => '/a/one.pdf' } });
  const [{ handler }] = shell.sent('event:listen');
  const changed = async () => {
    shell.deliver(handler, { event: 'archive-changed', id: 5, payload: null });
    await settle();
  };
  const cases = [
    ['picked', () => click('#view [data-action="pick-files"]')],
    ['ticked', async () => {
      view.querySelector('[name=consent]').checked = true;
    }],
    ['display', async () => {
      view.querySelector('[name=display][value=anon]').checked = true;
    }],
  ];
  for (const [label, atWork] of cases) {
    await go('#/shas');
    await go('#/send');
    await atWork();
    const form = view.querySelector('form');
    await changed();
    assert.equal(view.querySelector('form'), form, label);
  }
  await go('#/shas');
  await go('#/send');
  const form = view.querySelector('form');
  await changed();
  assert.notEqual(view.querySelector('form'), form);
});

test('the storage page through the router: cancel a waiting sending, then import a file', async (t) => {
  const archive = smallArchive();
  archive.db.exec(`INSERT INTO outbox (id, kind, fields) VALUES (1, 'share', '{"article":1,"to":"a@b.co"}'), (2, 'submit', '{}')`);
  let imports = 0;
  const { shell, view } = await openPage(t, {
    archive,
    hash: '#/storage',
    commands: {
      discard_outbox: ({ id }) => {
        archive.db.prepare('DELETE FROM outbox WHERE id = ?').run(id);
        return null;
      },
      'dialog:open': () => '/media/a.velmorin',
      import_pack: () => {
        imports += 1;
        if (imports > 1) throw new Error('זה לא קובץ מאגר.');
        return { created: '2024-03-20T12:00:00Z', added: 2 };
      },
    },
  });
  assert.equal(view.querySelectorAll('li.item').length, 2);
  await click('#view button[data-action="discard"][data-id="1"]');
  assert.deepEqual(shell.sent('discard_outbox'), [{ id: 1 }]);
  assert.deepEqual([...view.querySelectorAll('li.item button')].map((b) => b.dataset.id), ['2']);

  await go('#/import');
  // The status line is redrawn after a successful import only; the view is not rendered again.
  const statusReads = () => shell.sent('query').filter((q) => q.sql.includes('synced_at')).length;
  for (const [want, reads] of [['הקובץ יובא. 2 חבורות חדשות. הקובץ מיום 2024-03-20.', 1], ['זה לא קובץ מאגר.', 0]]) {
    await click('#view [data-action="import"]');
    assert.equal(view.querySelector('.import-msg').textContent, want);
    assert.equal(statusReads(), reads);
    assert.equal(view.querySelector('h1').textContent, 'ייבוא קובץ מאגר');
  }
});
