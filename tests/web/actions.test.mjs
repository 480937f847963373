// The router's action table and forms in the page's own document (happy-dom) over a real archive:
// following and keeping, each action, the guard against a double-click, the dialogs, a stored body
// that must not act as the page, and the send form and the storage page through the router.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { onAction } from '../../web/router.js';
import { click, closePage, go, openPage, page, smallArchive, submit } from './support/router-page.mjs';
import { settle, viewSettled } from './support/shell.mjs';

afterEach(closePage);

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

  // A keep that fails goes no further; its button takes a press again (keeping.test.mjs).
  await click('#view button', '<button data-action="keep" data-id="1">k</button>');
  assert.deepEqual(page.shell.commandNames(), ['set_wanted']);
  assert.equal(view.querySelector('button').hasAttribute('disabled'), false);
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

// A cancel of a sending that a synchronisation is posting just then: its button stays disabled,
// as pending, until the cancel is answered; then the sending is gone from the list, and the line
// under the list says whether the site had already taken it or refused it. A sending that had not
// gone out is cancelled without a word.
test('a cancel is pending until answered, then tells what became of the sending', async (t) => {
  const cases = [
    [null, ''],
    [{ status: 'sent' }, 'השליחה כבר נשלחה לאתר, ולכן לא בוטלה.'],
    [{ status: 'refused', reason: 'חסרה כותרת' }, 'האתר לא קיבל את השליחה: חסרה כותרת. היא הוסרה מהרשימה.'],
    [{ status: 'refused', reason: '' }, 'האתר לא קיבל את השליחה, והיא הוסרה מהרשימה.'],
  ];
  for (const [outcome, text] of cases) {
    await t.test(JSON.stringify(outcome), (st) => cancel(st, outcome, text));
  }
  async function cancel(st, outcome, text) {
    const archive = smallArchive();
    archive.db.exec(`INSERT INTO outbox (id, kind, fields) VALUES (1, 'submit', '{}'), (2, 'submit', '{}')`);
    let answer;
    const { view } = await openPage(st, {
      archive,
      hash: '#/storage',
      commands: {
        // The row goes, whether the replay took it or the cancel deleted it.
        discard_outbox: ({ id }) =>
          new Promise((resolve) => {
            answer = () => {
              archive.db.prepare('DELETE FROM outbox WHERE id = ?').run(id);
              resolve(outcome);
            };
          }),
      },
    });
    await viewSettled();
    const button = () => view.querySelector('button[data-action="discard"][data-id="1"]');
    button().click();
    await settle();
    assert.equal(button().disabled, true);
    assert.equal(view.querySelector('.outbox-msg').textContent, '');
    answer();
    await settle();
    assert.deepEqual([...view.querySelectorAll('li.item button')].map((b) => b.dataset.id), ['2']);
    assert.equal(view.querySelector('.outbox-msg').textContent, text);
    closePage();
  }
});

// A keyboard action rewrites the view (an arrow key onto a mode, Enter on follow or keep): the
// focus goes back to the control the reader used, in the new view, and not to the document. A
// control the reader did not focus takes nothing from the field that has the focus.
test('focus returns to the control the reader used when its action rewrites the view', async (t) => {
  const archive = smallArchive();
  archive.db.exec("INSERT INTO kv (key, value) VALUES ('download', 'chosen')");
  const wanted = ({ kind, value, on }) => {
    const sql = on ? 'INSERT OR IGNORE INTO wanted (kind, value) VALUES (?, ?)' : 'DELETE FROM wanted WHERE kind = ? AND value = ?';
    archive.db.prepare(sql).run(kind, value);
    return null;
  };
  const mode = ({ mode: value }) => {
    archive.db.prepare("UPDATE kv SET value = ? WHERE key = 'download'").run(value);
    return null;
  };
  const { view, document } = await openPage(t, {
    archive,
    commands: { set_wanted: wanted, set_download_mode: mode, remove: () => 0 },
  });
  const cases = [
    // hash, the control used, the control focused after, whether the reader focused the control
    ['#/storage', 'button[data-action="follow"][data-value="ketubot"]', 'button[data-action="follow"][data-value="ketubot"][data-on="0"]', true],
    ['#/shas/gittin', 'button[data-action="follow"]', 'button[data-action="follow"][data-on="0"]', true],
    ['#/chabura/3', 'button[data-action="keep"]', 'button[data-action="unkeep"]', true],
    ['#/storage', 'input[name="mode"][value="all"]', 'input[name="mode"][value="all"]', true],
    ['#/storage', 'input[name="mode"][value="chosen"]', '#q', false],
  ];
  for (const [hash, used, focused, byReader] of cases) {
    await go(hash);
    await viewSettled();
    const control = view.querySelector(used);
    if (byReader) control.focus();
    else document.getElementById('q').focus();
    control.click();
    await settle();
    const want = document.querySelector(focused);
    assert.ok(want && want !== control, `${hash} ${used}: the view was not rewritten`);
    const active = document.activeElement;
    assert.ok(active === want, `${hash} ${used}: the focus is on ${active?.outerHTML.slice(0, 80)}`);
  }

  // Another view does not take the focus for a control of its own that acts alike.
  await mode({ mode: 'chosen' });
  await go('#/storage');
  view.querySelector('button[data-action="follow"][data-value="ketubot"]').focus();
  await go('#/shas/ketubot');
  assert.ok(document.activeElement !== view.querySelector('button[data-action="follow"]'));
});
