// The storage page over a real archive: the totals, the download mode, the table of tractates in
// both modes, and the sendings that wait in the outbox, and how many reads it takes.
import assert from 'node:assert/strict';
import { after, afterEach, describe, test } from 'node:test';
import { Window } from 'happy-dom';

import { outboxList, storageView } from '../../web/storage.js';
import { TestArchive } from './support/archive.mjs';
import { closePage, openPage } from './support/router-page.mjs';
import { FakeShell, settle } from './support/shell.mjs';

const domWindow = new Window();
after(() => domWindow.happyDOM.close());

function parse(html) {
  const template = domWindow.document.createElement('template');
  template.innerHTML = html;
  return template.content;
}
const texts = (root, selector) => [...root.querySelectorAll(selector)].map((e) => e.textContent);

async function run(archive, view = storageView) {
  const shell = FakeShell.over(archive).install();
  const html = await view();
  return { html, root: parse(html), reads: shell.reads() };
}

// Sizes as the page writes them, inside left-to-right isolate marks.
const kb = (text) => `\u2066${text}\u2069`;

const ALL_HINT = 'כל חבורה חדשה יורדת בסנכרון הבא. המאגר כולו לא גדול, וזו ההמלצה.';
const CHOSEN_HINT =
  'נשמרות מסכתות שסימנת "עקוב" וחבורות ששמרת. את השאר רואים ברשימות ומוצאים לפי כותרת, ופותחים כשיש רשת.';

function setMode(archive, mode) {
  archive.db.prepare("DELETE FROM kv WHERE key = 'download'").run();
  if (mode !== null) archive.db.prepare("INSERT INTO kv (key, value) VALUES ('download', ?)").run(mode);
}

test('an empty archive and an empty outbox', async () => {
  const archive = new TestArchive({ json: true });
  // The mode, the totals, the tractates, the outbox.
  const { root, reads } = await run(archive);
  assert.equal(reads, 4);
  assert.deepEqual(texts(root, 'h1'), ['מה במחשב']);
  assert.equal(root.querySelector('h1 + p').textContent, `0 מתוך 0 חבורות במחשב (${kb('0 KB')} מתוך ${kb('0 KB')}).`);
  const group = root.querySelector('fieldset.field');
  assert.equal(group.querySelector('legend.label').textContent, 'מה לשמור במחשב');
  assert.equal(group.querySelector('.seg').getAttribute('role'), 'radiogroup');
  assert.deepEqual(
    [...group.querySelectorAll('.seg label')].map((l) => {
      const input = l.querySelector('input');
      return [input.type, input.name, input.dataset.action, input.value, input.hasAttribute('checked'), l.textContent];
    }),
    [
      ['radio', 'mode', 'mode', 'all', true, 'את כל המאגר'],
      ['radio', 'mode', 'mode', 'chosen', false, 'רק מה שאבחר'],
    ],
  );
  assert.equal(group.querySelector('span.muted.small').textContent, ALL_HINT);
  assert.equal(root.querySelector('table'), null);
  assert.equal(root.querySelector('h2'), null);
  const hint = root.lastChild;
  assert.deepEqual([hint.className, hint.textContent], ['muted small', 'אין רשת במחשב הזה? אפשר להעביר את המאגר בקובץ: ייבוא קובץ מאגר.']);
  assert.equal(hint.querySelector('a').getAttribute('href'), '#/import');
  assert.equal(await outboxList(), '');
  archive.close();
});

describe('an archive with articles', () => {
  const archive = new TestArchive({ json: true });
  const add = (id, masechta, size, stored) =>
    archive.addArticle({ id, title: `t${id}`, masechta, size, ...(stored ? { body_html: '<p>b</p>', body_text: 'b' } : {}) });
  add(1, 'ketubot', 1500, true);
  add(2, 'ketubot', 2_500_000, false);
  add(3, 'zz<unknown>', 900, true);
  add(4, 'berakhot', 0, false);
  add(5, null, 4000, true);
  add(6, 'niddah', 10_000, true);
  add(7, 'aa-unknown', 1, false);
  archive.db.exec("INSERT INTO wanted (kind, value) VALUES ('masechta', 'ketubot'), ('topic', 'berakhot'), ('masechta', 'shabbat')");
  after(() => archive.close());

  const rows = (root) =>
    [...root.querySelectorAll('table.storage tbody tr')].map((tr) => [...tr.children].map((td) => td.textContent));

  test('the totals count every article, also those without a tractate', async () => {
    setMode(archive, null);
    const { root } = await run(archive);
    assert.equal(root.querySelector('h1 + p').textContent, `4 מתוך 7 חבורות במחשב (${kb('16 KB')} מתוך ${kb('2.5 MB')}).`);
  });

  test('mode "all": three columns in the order of the tractate table, unknown slugs last', async () => {
    for (const mode of [null, 'all', 'everything', 'Chosen']) {
      setMode(archive, mode);
      const { root } = await run(archive);
      const label = String(mode);
      assert.deepEqual(texts(root, 'thead th'), ['מסכת', 'במחשב', 'גודל'], label);
      assert.deepEqual(rows(root), [
        ['ברכות', '0 מתוך 1', kb('0 KB')],
        ['כתובות', '1 מתוך 2', kb('2.5 MB')],
        ['נדה', '1 מתוך 1', kb('10 KB')],
        ['aa-unknown', '0 מתוך 1', kb('1 KB')],
        ['zz<unknown>', '1 מתוך 1', kb('1 KB')],
      ], label);
      assert.deepEqual(
        [...root.querySelectorAll('tbody a')].map((a) => a.getAttribute('href')),
        ['#/shas/berakhot', '#/shas/ketubot', '#/shas/niddah', '#/shas/aa-unknown', '#/shas/zz<unknown>'],
      );
      assert.equal(root.querySelectorAll('button').length, 0, label);
      assert.equal(root.querySelector('input[value=all]').hasAttribute('checked'), true, label);
      assert.equal(root.querySelector('fieldset .muted.small').textContent, ALL_HINT, label);
    }
  });

  test('mode "chosen": a fourth column with the follow buttons', async () => {
    setMode(archive, 'chosen');
    const { root } = await run(archive);
    // The follow column's header is for the screen reader alone.
    assert.deepEqual(texts(root, 'thead th'), ['מסכת', 'במחשב', 'גודל', 'מעקב']);
    assert.equal(root.querySelector('thead th:last-child > span').className, 'visually-hidden');
    assert.deepEqual(
      [...root.querySelectorAll('tbody tr')].map((tr) => {
        const b = tr.querySelector('button');
        return [b.type, b.className, b.dataset.action, b.dataset.kind, b.dataset.value, b.dataset.on, b.textContent];
      }),
      [
        ['button', 'ghost', 'follow', 'masechta', 'berakhot', '1', 'עקוב והורד'],
        ['button', 'ghost', 'follow', 'masechta', 'ketubot', '0', 'הפסק לעקוב'],
        ['button', 'ghost', 'follow', 'masechta', 'niddah', '1', 'עקוב והורד'],
        ['button', 'ghost', 'follow', 'masechta', 'aa-unknown', '1', 'עקוב והורד'],
        ['button', 'ghost', 'follow', 'masechta', 'zz<unknown>', '1', 'עקוב והורד'],
      ],
    );
    assert.deepEqual(
      [...root.querySelectorAll('input[name=mode]')].map((i) => i.hasAttribute('checked')),
      [false, true],
    );
    assert.equal(root.querySelector('fieldset .muted.small').textContent, CHOSEN_HINT);
  });
});

describe('the sendings that wait', () => {
  const archive = new TestArchive({ json: true });
  const queue = (kind, fields, { files = [], at = '2024-05-01 09:07:59', error = null } = {}) => {
    const { lastInsertRowid } = archive.db
      .prepare('INSERT INTO outbox (kind, fields, created_at, last_error) VALUES (?, ?, ?, ?)')
      .run(kind, typeof fields === 'string' ? fields : JSON.stringify(fields), at, error);
    for (const name of files) {
      archive.db.prepare('INSERT INTO outbox_files (outbox_id, name, type, data) VALUES (?, ?, ?, ?)').run(lastInsertRowid, name, 'application/pdf', Buffer.from('x'));
    }
  };
  queue('submit', { email: 'rav@example.org', display: 'name', consent: 'yes' }, { files: ['א.pdf', 'b <c>.png'] });
  queue('submit', { email: 'rav@example.org', re: '12' }, { files: ['הערה.docx'], at: '2024-12-31 23:59:01' });
  queue('share', { article: 12, kind: 'full', to: 'friend@example.org' });
  queue('submit', { re: '' });
  queue('submit', { re: '3' }, { error: 'המייל חסום <אצלנו>' });
  queue('share', { article: 5, to: 'x@y.z' }, { error: '' });
  after(() => archive.close());

  test('one item per row in the order of queuing, with its summary, time, state and cancel button', async () => {
    const { root } = await run(archive);
    assert.deepEqual(texts(root, 'h2'), ['ממתין לשליחה']);
    const items = [...root.querySelectorAll('ul.list > li.item')].map((li) => [
      li.children[0].textContent,
      [...li.querySelectorAll('.by > span')].map((s) => [s.className, s.textContent]),
      li.querySelector('p button').dataset.id,
    ]);
    const WAITS = ['', 'יישלח בסנכרון הבא'];
    // The database joins the names of one row in an order of its own.
    const [label, names] = items[0][0].split(': ');
    assert.deepEqual([label, names.split(', ').sort()], ['חבורה', ['b <c>.png', 'א.pdf']]);
    items[0][0] = 'חבורה: …';
    assert.deepEqual(items, [
      ['חבורה: …', [['', '2024-05-01 09:07'], WAITS], '1'],
      ['הערה: הערה.docx', [['', '2024-12-31 23:59'], WAITS], '2'],
      ['חבורה 12 במייל אל friend@example.org', [['', '2024-05-01 09:07'], WAITS], '3'],
      ['חבורה: ', [['', '2024-05-01 09:07'], WAITS], '4'],
      ['הערה: ', [['', '2024-05-01 09:07'], ['error', 'האתר לא קיבל: המייל חסום <אצלנו>']], '5'],
      // Refused without a reason: it is not sent again either.
      ['חבורה 5 במייל אל x@y.z', [['', '2024-05-01 09:07'], ['error', 'האתר לא קיבל.']], '6'],
    ]);
    // File names and addresses each in their own direction, the time left to right.
    const isolated = [...root.querySelectorAll('ul.list > li.item')].map((li) => [
      [...li.children[0].querySelectorAll('bdi')].map((e) => e.textContent).sort(),
      li.querySelector('.by > span').getAttribute('dir'),
    ]);
    assert.deepEqual(isolated, [
      [['b <c>.png', 'א.pdf'], 'ltr'],
      [['הערה.docx'], 'ltr'],
      [['friend@example.org'], 'ltr'],
      [[], 'ltr'],
      [[], 'ltr'],
      [['x@y.z'], 'ltr'],
    ]);
    const button = root.querySelector('li.item p button');
    assert.deepEqual([button.type, button.className, button.dataset.action, button.textContent], ['button', 'ghost', 'discard', 'ביטול']);
    // The list stands between the table (none here) and the import hint, with the line that says
    // what became of a cancelled sending under it.
    const line = root.querySelector('ul.list').nextSibling;
    assert.deepEqual([line.className, line.getAttribute('role'), line.textContent], ['outbox-msg', 'status', '']);
    assert.equal(line.nextSibling.className, 'muted small');
  });

  test('a row whose fields are not JSON makes the page fail', async () => {
    queue('submit', '{"re":');
    await assert.rejects(run(archive), SyntaxError);
  });
});

describe('choosing the download mode', () => {
  afterEach(closePage);

  // The radios are disabled from the click until the change is stored, so that a second choice
  // cannot overtake the first; a change that fails says why, and the radios show the stored mode
  // again and take a choice again.
  test('a change is pending until stored; a failed one shows its error and the stored mode', async (t) => {
    const DISK_FULL = 'הדיסק מלא. יש לפנות מקום בדיסק ולנסות שוב. (database or disk is full)';
    const cases = [
      // name, set_download_mode over the archive, checked after, message after, commands sent
      ['stored', (archive) => ({ mode }) => setMode(archive, mode) ?? null, 'chosen', '', ['set_download_mode', 'sync_now']],
      ['disk full', () => () => { throw DISK_FULL; }, 'all', DISK_FULL, ['set_download_mode']],
      ['refused', () => () => { throw new Error('unknown mode'); }, 'all', 'unknown mode', ['set_download_mode']],
    ];
    for (const [name, handler, checked, message, commands] of cases) await t.test(name, async (t) => {
      const archive = new TestArchive({ json: true });
      archive.addArticle({ id: 1, title: 't', masechta: 'ketubot' });
      const { view, shell } = await openPage(t, {
        archive,
        hash: '#/storage',
        commands: { set_download_mode: handler(archive) },
      });
      const radios = () => [...view.querySelectorAll('input[name="mode"]')];
      assert.equal(view.querySelector('.mode-msg').textContent, '', name);
      shell.calls = [];
      const chosen = view.querySelector('input[value="chosen"]');
      chosen.focus();
      chosen.click();
      assert.deepEqual(radios().map((r) => r.disabled), [true, true], name);
      await settle();
      assert.deepEqual(shell.commandNames(), commands, name);
      assert.deepEqual(shell.sent('set_download_mode'), [{ mode: 'chosen' }], name);
      assert.deepEqual(radios().map((r) => r.disabled), [false, false], name);
      assert.deepEqual(radios().filter((r) => r.checked).map((r) => r.value), [checked], name);
      const line = view.querySelector('.mode-msg');
      assert.equal(line.textContent, message, name);
      assert.equal(line.getAttribute('role'), 'status', name);
      assert.equal(line.querySelector('.error')?.textContent ?? '', message, name);
      // The radio the reader used has the focus again, in the page rewritten or in the same one.
      assert.ok(view.ownerDocument.activeElement === view.querySelector('input[value="chosen"]'), name);
      await closePage();
    });
  });
});
