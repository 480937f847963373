// The page's door to the shell (`bridge`), its archive reads (`query`) and the statement handle
// over them: what each sends through the shell's bridge object, and what it resolves to.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';

import {
  appVersion,
  checkForUpdates,
  errorText,
  invoke,
  listen,
  openDialog,
  printPage,
  showAlert,
  transformCallback,
  unlisten,
} from '../../web/bridge.js';
import { ARTICLE, ARTICLE_WITH_BODY, all, first, readOnlyDb } from '../../web/query.js';
import { TestArchive } from './support/archive.mjs';
import { FakeShell } from './support/shell.mjs';

let shell;
beforeEach(() => {
  shell = new FakeShell({
    'event:listen': () => 7,
    'event:unlisten': () => null,
    'dialog:open': ({ options }) => (options.multiple ? ['/a', '/b'] : null),
    'app:version': () => '0.1.2',
    'updater:check_for_updates': () => {
      throw new Error('WinSparkle is Windows-only');
    },
    'webview:print': () => null,
    'dialog:message': () => null,
  }).install();
});

test('the shell operations send their commands with these arguments', async () => {
  const cases = [
    [() => invoke('query', { sql: 'SELECT 1', params: [] }), 'query', { sql: 'SELECT 1', params: [] }],
    [() => invoke('sync_now'), 'sync_now', {}],
    [() => openDialog(), 'dialog:open', { options: {} }],
    [() => openDialog({ multiple: true, filters: [{ name: 'קובץ מאגר', extensions: ['velmorin'] }] }),
      'dialog:open', { options: { multiple: true, filters: [{ name: 'קובץ מאגר', extensions: ['velmorin'] }] } }],
    [() => appVersion(), 'app:version', {}],
    [() => checkForUpdates(), 'updater:check_for_updates', {}],
    [() => printPage(), 'webview:print', {}],
    [() => showAlert('בדיקת העדכונים לא זמינה: x'), 'dialog:message', { message: 'בדיקת העדכונים לא זמינה: x' }],
    [() => unlisten('archive-changed', 3), 'event:unlisten', { event: 'archive-changed', eventId: 3 }],
  ];
  for (const [call, cmd, args] of cases) {
    shell.calls = [];
    await call().catch(() => {});
    assert.deepEqual(shell.calls.map((c) => [c.cmd, c.args]), [[cmd, args]], cmd);
  }
  assert.equal(await appVersion(), '0.1.2');
  assert.deepEqual(await openDialog({ multiple: true }), ['/a', '/b']);
  assert.equal(await openDialog({ multiple: false }), null);
  await assert.rejects(checkForUpdates(), (e) => e === 'WinSparkle is Windows-only');
  await assert.rejects(invoke('nope'), (e) => e === 'Command nope not found');
});

test('invoke sends the command and its arguments alone; transformCallback registers with the once flag', () => {
  invoke('query', { sql: 'SELECT 1', params: [] }, { headers: {} }).catch(() => {});
  assert.equal(shell.calls[0].options, undefined);
  const many = transformCallback(() => 'many');
  const one = transformCallback(() => 'one', true);
  assert.equal(typeof many, 'number');
  assert.deepEqual([shell.callbacks.get(many).once, shell.callbacks.get(one).once], [false, true]);
});

test('openDialog freezes the options it sends', async () => {
  const options = { multiple: false };
  await openDialog(options);
  assert.ok(Object.isFrozen(options));
  assert.throws(() => {
    options.multiple = true;
  }, TypeError);
});

test('listen sends the event and the handler alone; its unsubscribe drops the page-side listener first', async () => {
  const seen = [];
  const unsubscribe = await listen('archive-changed', (record) => seen.push(record), { ignored: true });
  const [sent] = shell.sent('event:listen');
  const { event, handler } = sent;
  assert.deepEqual(sent, { event: 'archive-changed', handler });
  assert.equal(typeof handler, 'number');
  shell.deliver(handler, { event: 'archive-changed', id: 7, payload: null });
  assert.deepEqual(seen, [{ event: 'archive-changed', id: 7, payload: null }]);

  // The unlisten command fails, yet the listener is already gone.
  shell.commands['event:unlisten'] = () => {
    throw new Error('unlisten failed');
  };
  const pending = unsubscribe();
  assert.deepEqual(shell.unregistered, [['archive-changed', 7]]);
  await assert.rejects(pending, (e) => e === 'unlisten failed');
  assert.deepEqual(shell.sent('event:unlisten'), [{ event: 'archive-changed', eventId: 7 }]);
});

test('errorText: a rejection text as it is, a thrown error by its message', () => {
  assert.equal(errorText('אין חיבור לאתר.'), 'אין חיבור לאתר.');
  assert.equal(errorText(new TypeError('bridge gone')), 'bridge gone');
  assert.equal(errorText(42), '42');
});

test('all and first send the statement with its parameters as an array', async () => {
  const archive = new TestArchive({ json: true });
  FakeShell.over(archive).install();
  archive.addArticle({ id: 1, title: 'א', published_at: '2024-01-01' });
  archive.addArticle({ id: 2, title: 'ב', published_at: '2024-02-01' });

  assert.deepEqual(await all('SELECT id FROM articles ORDER BY id'), [{ id: 1 }, { id: 2 }]);
  assert.deepEqual(await all('SELECT ? AS n, ? AS t', 5, 'טקסט'), [{ n: 5, t: 'טקסט' }]);
  assert.deepEqual(await first('SELECT id FROM articles ORDER BY id DESC'), { id: 2 });
  assert.equal(await first('SELECT id FROM articles WHERE id = ?', 9), null);
  assert.deepEqual(archive.statements.map((s) => s.params), [[], [5, 'טקסט'], [], [9]]);
  // `first` adds no limit of its own.
  assert.equal(archive.statements[2].sql, 'SELECT id FROM articles ORDER BY id DESC');
  await assert.rejects(all('SELECT nope FROM articles'), (e) => e === 'no such column: nope');
  archive.close();
});

test('ARTICLE gives the 20 keys of an article row, ARTICLE_WITH_BODY the body after the size', async () => {
  const archive = new TestArchive({ json: true });
  FakeShell.over(archive).install();
  archive.addInstitution(3, 'ישיבת אור');
  archive.addArticle({ id: 1, title: 'עם', institution_id: 3, body_html: '<p>x</p>', body_text: 'x' });
  archive.addArticle({ id: 2, title: 'בלי' });

  const one = await first(`${ARTICLE} WHERE a.id = ?`, 1);
  const KEYS = [
    'id', 'title', 'type', 'author_name', 'anonymous', 'institution', 'main_source', 'main_ref',
    'masechta', 'daf_sort', 'topics', 'summary', 'version', 'responds_to', 'date_hebrew',
    'published_at', 'updated_at', 'views', 'size', 'downloaded',
  ];
  assert.deepEqual(Object.keys(one), KEYS);
  const withBody = await first(`${ARTICLE_WITH_BODY} WHERE a.id = ?`, 1);
  assert.deepEqual(Object.keys(withBody), [...KEYS.slice(0, -1), 'body_html', 'downloaded']);
  assert.deepEqual({ ...withBody, body_html: undefined }, { ...one, body_html: undefined });
  assert.equal(withBody.body_html, '<p>x</p>');
  assert.deepEqual([one.institution, one.downloaded], ['ישיבת אור', 1]);
  const two = await first(`${ARTICLE} WHERE a.id = ?`, 2);
  assert.deepEqual([two.institution, two.downloaded], [null, 0]);
  archive.close();
});

test('the read-only statement handle: bind replaces, all wraps, run refuses', async () => {
  const archive = new TestArchive({ json: true });
  const fake = FakeShell.over(archive).install();
  archive.addArticle({ id: 1, title: 'א' });

  const sql = 'SELECT id FROM articles WHERE id = ? OR id = ?';
  const prepared = readOnlyDb.prepare(sql);
  const bound = prepared.bind(1, 2).bind(3, 1);
  assert.deepEqual(await bound.all(), { results: [{ id: 1 }] });
  assert.deepEqual(await readOnlyDb.prepare('SELECT id FROM articles WHERE 0').all(), { results: [] });
  assert.deepEqual(await bound.first(), { id: 1 });
  assert.equal(await prepared.bind(5, 6).first(), null);
  assert.deepEqual(await readOnlyDb.prepare('SELECT count(*) AS n FROM articles').all(), { results: [{ n: 1 }] });
  assert.deepEqual(archive.statements.map((s) => s.params), [[3, 1], [], [3, 1], [5, 6], []]);

  const before = fake.calls.length;
  await assert.rejects(prepared.run(), { message: 'the archive is read-only here' });
  assert.equal(fake.calls.length, before);
  assert.ok(Object.isFrozen(prepared));
  archive.close();
});
