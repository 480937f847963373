// The import page: the file dialog and every message of an import.
import assert from 'node:assert/strict';
import { after, afterEach, describe, test } from 'node:test';
import { Window } from 'happy-dom';

import { importView, runImport } from '../../web/import-page.js';
import { FakeShell, settle } from './support/shell.mjs';

const win = new Window();
const document = win.document;
after(() => win.happyDOM.close());
afterEach(() => {
  delete globalThis.__velmorin;
});

const PACK = '/media/usb/archive-2024.velmorin';

describe('the import page', () => {
  test('its markup', () => {
    document.body.innerHTML = importView();
    assert.equal(document.querySelector('h1').textContent, 'ייבוא קובץ מאגר');
    const explanation = document.querySelector('h1 + p');
    assert.equal(
      explanation.textContent.replace(/\s+/g, ' '),
      'קובץ מאגר (קובץ שהסיומת שלו velmorin) מכיל את כל החבורות שפורסמו באתר עד יום הורדתו. ' +
        'מורידים אותו באתר במחשב שיש בו רשת, ומעבירים בדיסק-און-קי. הייבוא מוסיף חבורות ומעדכן אותן, ' +
        'ולא מחזיר את המחשב לאחור: קובץ ישן לא ידרוס מה שכבר חדש יותר.',
    );
    assert.equal(explanation.querySelector('span.ltr').textContent, 'velmorin');
    const button = document.querySelector('p > button');
    assert.deepEqual([button.type, button.dataset.action, button.textContent], ['button', 'import', 'בחירת קובץ…']);
    const message = document.querySelector('p.import-msg');
    assert.deepEqual([message.getAttribute('role'), message.getAttribute('aria-live'), message.innerHTML], ['status', 'polite', '']);
  });

  // Runs one import whose dialog answers `chosen` and whose command does `imported`; the message
  // element as it ends, the result, and the shell.
  async function importing(chosen, imported = () => ({})) {
    const shell = new FakeShell({ 'dialog:open': () => chosen, import_pack: imported }).install();
    document.body.innerHTML = importView();
    const message = document.querySelector('.import-msg');
    message.textContent = 'מה שהיה';
    const result = await runImport(() => message);
    return { result, message, shell };
  }

  test('cancelling the dialog changes nothing', async () => {
    const { result, message, shell } = await importing(null);
    assert.deepEqual([result, message.textContent], [false, 'מה שהיה']);
    assert.deepEqual(shell.commandNames(), ['dialog:open']);
    assert.deepEqual(shell.sent('dialog:open'), [
      { options: { multiple: false, directory: false, filters: [{ name: 'קובץ מאגר', extensions: ['velmorin'] }] } },
    ]);
  });

  test('while the import runs the message says so', async () => {
    let answer;
    new FakeShell({ 'dialog:open': () => PACK, import_pack: () => new Promise((resolve) => (answer = resolve)) }).install();
    document.body.innerHTML = importView();
    const message = document.querySelector('.import-msg');
    const button = document.querySelector('[data-action="import"]');
    const running = runImport(() => message);
    await settle(2);
    assert.deepEqual([message.textContent, button.disabled], ['מייבא…', true]);
    answer({ created: '2024-03-20T12:00:00Z', added: 1 });
    assert.equal(await running, true);
    assert.deepEqual([message.textContent, button.disabled], ['הקובץ יובא. 1 חבורות חדשות. הקובץ מיום 2024-03-20.', false]);
  });

  test('the page rendered anew while an import runs shows it, and its outcome goes there', async () => {
    let answer;
    new FakeShell({ 'dialog:open': () => PACK, import_pack: () => new Promise((resolve) => (answer = resolve)) }).install();
    document.body.innerHTML = importView();
    let onScreen = document.querySelector('.import-msg');
    const running = runImport(() => onScreen);
    await settle(2);
    // The reader leaves: the outcome has nowhere to go yet.
    document.body.innerHTML = '<h1>אחר</h1>';
    onScreen = null;
    // And comes back.
    document.body.innerHTML = importView();
    onScreen = document.querySelector('.import-msg');
    const button = () => document.querySelector('[data-action="import"]');
    assert.deepEqual([onScreen.textContent, button().disabled], ['מייבא…', true]);
    answer({ created: '2024-03-20T12:00:00Z', updated: 4 });
    assert.equal(await running, true);
    assert.deepEqual([onScreen.textContent, button().disabled], ['הקובץ יובא. 4 עודכנו. הקובץ מיום 2024-03-20.', false]);
    // An outcome that was on screen is not shown again.
    document.body.innerHTML = importView();
    assert.deepEqual([document.querySelector('.import-msg').innerHTML, button().disabled], ['', false]);
  });

  test('what an import did: the counts shown, joined, with the file\'s date', async () => {
    const DATE = '2024-03-20T12:00:00Z';
    const cases = [
      [{ created: DATE, added: 3, updated: 0, bodies: 9, removed: 0, skipped_older: 2 }, '3 חבורות חדשות · 2 כבר חדשות יותר במחשב. הקובץ מיום 2024-03-20.'],
      [{ created: DATE, added: 1, updated: 1, bodies: 1, removed: 1, skipped_older: 1 }, '1 חבורות חדשות · 1 עודכנו · 1 הוסרו · 1 כבר חדשות יותר במחשב. הקובץ מיום 2024-03-20.'],
      [{ created: DATE, added: 0, updated: 12, bodies: 12, removed: 0, skipped_older: 0 }, '12 עודכנו. הקובץ מיום 2024-03-20.'],
      [{ created: DATE, added: 0, updated: 0, bodies: 40, removed: 0, skipped_older: 0 }, 'לא היה בו שום דבר חדש. הקובץ מיום 2024-03-20.'],
      [{ created: '2024', removed: 2 }, '2 הוסרו. הקובץ מיום 2024.'],
      [{ created: '<b>2024-01-01</b>', added: 5 }, '5 חבורות חדשות. הקובץ מיום <b>2024-01.'],
      [{ added: 4 }, '4 חבורות חדשות.'],
      [null, 'לא היה בו שום דבר חדש.'],
    ];
    for (const [reply, want] of cases) {
      const { result, message, shell } = await importing(PACK, () => reply);
      const label = JSON.stringify(reply);
      assert.equal(result, true, label);
      assert.deepEqual(shell.sent('import_pack'), [{ path: PACK }], label);
      assert.equal(message.firstElementChild.outerHTML, '<strong>הקובץ יובא.</strong>', label);
      // The file's date is set left to right inside the Hebrew line.
      const date = typeof reply?.created === 'string' ? [reply.created.slice(0, 10)] : [];
      assert.deepEqual([...message.children].slice(1).map((e) => [e.getAttribute('dir'), e.textContent]), date.map((d) => ['ltr', d]), label);
      assert.equal(message.textContent, `הקובץ יובא. ${want}`, label);
    }
  });

  test('a failed import: its text in the error style, its left-to-right parts isolated', async () => {
    const cases = [
      ['זה לא קובץ מאגר.', []],
      ['הקובץ לא נפתח: No such file or directory (os error 2)', ['No such file or directory (os error 2)']],
      ['הקובץ לא עבר אימות: הוא שונה אחרי שיצא מהאתר, או שאינו של המאגר.', []],
      ['קובץ המאגר לא נקרא: <unexpected> & "more"', ['<unexpected> & "more"']],
      ['database is locked', ['database is locked']],
    ];
    for (const [text, ltr] of cases) {
      const { result, message } = await importing(PACK, () => {
        throw new Error(text);
      });
      assert.equal(result, false, text);
      assert.equal(message.children.length, 1, text);
      assert.deepEqual([message.firstElementChild.className, message.textContent], ['error', text], text);
      assert.deepEqual([...message.querySelectorAll('.error [dir="ltr"]')].map((e) => e.textContent), ltr, text);
    }
  });
});
