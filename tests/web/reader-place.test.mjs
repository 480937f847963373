// The reader's place through the page's own renders, in the page's own document (happy-dom) over a
// real archive: keep, drop, follow and unfollow write their view anew where the reader left it;
// End pressed while a view is read goes to its end once it is written; a keep or follow that fails
// says why next to its button, which shows what is stored and takes a press again.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';

import { BODY, setMode } from './support/article-page.mjs';
import { TestArchive } from './support/archive.mjs';
import { closePage, go, openPage, page } from './support/router-page.mjs';
import { settle, viewSettled } from './support/shell.mjs';

afterEach(closePage);

// A tractate of 600 articles (a long list), the first of them with a body, in mode "chosen".
function chosenArchive() {
  const archive = new TestArchive({ json: true });
  for (let id = 1; id <= 600; id++) {
    archive.addArticle({
      id,
      title: `חבורה ${id}`,
      masechta: 'ketubot',
      daf_sort: 4 + Math.floor(id / 5),
      published_at: `2024-01-01 ${String(id).padStart(5, '0')}`,
      ...(id === 1 ? { body_html: BODY, body_text: 'x' } : {}),
    });
  }
  setMode(archive, 'chosen');
  return archive;
}

// The commands of keeping and following over `archive`: the wanted row stored or deleted, nothing
// else done.
const wantedCommands = (archive) => ({
  set_wanted: ({ kind, value, on }) => {
    const sql = on ? 'INSERT OR IGNORE INTO wanted (kind, value) VALUES (?, ?)' : 'DELETE FROM wanted WHERE kind = ? AND value = ?';
    archive.db.prepare(sql).run(kind, value);
    return null;
  },
  remove: ({ ids }) => ids.length,
  download: () => 0,
});

// The page lays nothing out: the list's element stands at the top of the page, scrolled with it.
function stubGeometry(t, win) {
  const proto = win.HTMLElement.prototype;
  const measure = proto.getBoundingClientRect;
  t.after(() => {
    proto.getBoundingClientRect = measure;
  });
  proto.getBoundingClientRect = function () {
    return { top: this.matches('ul.rows') ? -win.scrollY : 0, height: 0 };
  };
}

// Presses the control that `selector` finds with the keyboard's focus on it, as Enter does.
async function press(selector) {
  await viewSettled();
  const control = page.view.querySelector(selector);
  control.focus();
  control.click();
  await settle();
}

describe('the reader\'s place', () => {
  test('keep, drop, follow and unfollow write the view anew at the scroll position, the focus on the button', async (t) => {
    const archive = chosenArchive();
    const { win, view, document } = await openPage(t, { archive, commands: wantedCommands(archive) });
    stubGeometry(t, win);
    const cases = [
      // view, the button pressed, the button after, where the reader scrolled meanwhile
      ['#/shas/ketubot', 'button[data-action="follow"][data-on="1"]', 'button[data-action="follow"][data-on="0"]', 45_000],
      ['#/shas/ketubot', 'button[data-action="follow"][data-on="0"]', 'button[data-action="follow"][data-on="1"]', 80_000],
      ['#/chabura/1', '[data-action="keep"]', '[data-action="unkeep"]', 700],
      ['#/chabura/1', '[data-action="unkeep"]', '[data-action="keep"]', 300],
    ];
    for (const [hash, pressed, after, scrollY] of cases) {
      await go(hash);
      win.scrollTo(0, scrollY);
      const list = view.querySelector('ul.rows');
      await press(pressed);
      assert.equal(win.scrollY, scrollY, `${pressed} on ${hash}`);
      assert.equal(document.activeElement, view.querySelector(after), `${pressed} on ${hash}`);
      if (list) {
        // The list written anew holds the rows at the reader's place.
        const box = view.querySelector('ul.rows');
        assert.notEqual(box, list);
        const tops = [...box.children].map((li) => parseFloat(li.style.top));
        assert.ok(Math.min(...tops) <= scrollY && Math.max(...tops) >= scrollY, `${hash}: ${tops}`);
      }
    }
  });

  test('End pressed while a view is being read goes to its end once it is written', async (t) => {
    const archive = chosenArchive();
    const { win, view, document, shell } = await openPage(t, { archive, commands: wantedCommands(archive) });
    stubGeometry(t, win);
    Object.defineProperty(document.documentElement, 'scrollHeight', { value: 400_000, configurable: true });
    const query = shell.commands.query;
    let release = () => {};
    const end = (target = document.body) => {
      const event = new win.KeyboardEvent('keydown', { key: 'End', bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const cases = [
      // name, what the reader does, End pressed while the view is read, where the page is after
      ['a tractate', () => (win.location.hash = '#/shas/ketubot'), true, 400_000],
      ['an article', () => (win.location.hash = '#/chabura/1'), true, 400_000],
      ['End in the search box', () => (win.location.hash = '#/shas/ketubot'), false, 0],
      // The view on screen is written anew after the reader's action: End is the view's own.
      ['a keep', () => view.querySelector('[data-action="keep"]').click(), false, 0],
    ];
    for (const [name, act, prevented, after] of cases) {
      await go(name === 'a keep' ? '#/chabura/1' : '#/topics');
      win.scrollTo(0, 0);
      await viewSettled();
      shell.commands.query = async (args) => {
        await new Promise((resolve) => (release = resolve));
        return query(args);
      };
      act();
      await settle();
      assert.equal(end(name === 'End in the search box' ? document.getElementById('q') : document.body), prevented, name);
      shell.commands.query = query;
      release();
      await settle();
      release();
      await settle();
      // At the end, or further down where the list's rest made it taller and took the reader along.
      assert.ok(after === 0 ? win.scrollY === 0 : win.scrollY >= after, `${name}: ${win.scrollY}`);
    }
  });
});

describe('a keep or follow that fails', () => {
  const DISK_FULL = 'הדיסק מלא. יש לפנות מקום בדיסק ולנסות שוב. (database or disk is full)';

  test('says why next to its button, which shows what is stored and takes a press again', async (t) => {
    const archive = chosenArchive();
    const commands = wantedCommands(archive);
    const stored = commands.set_wanted;
    const { view, document, shell } = await openPage(t, { archive, commands });
    const STORE = `לא היה אפשר לשמור את השינוי: ${DISK_FULL}`;
    const cases = [
      // name, view, the button pressed, set_wanted and remove, the button after, commands sent, the line
      ['keep, disk full', '#/chabura/1', '[data-action="keep"]', [() => { throw DISK_FULL; }, commands.remove],
        '[data-action="keep"]', ['set_wanted'], STORE],
      ['follow a tractate, the archive held', '#/shas/ketubot', 'button[data-action="follow"][data-on="1"]',
        [() => { throw new Error('database is locked'); }, commands.remove], 'button[data-action="follow"][data-on="1"]',
        ['set_wanted'], 'לא היה אפשר לשמור את השינוי: database is locked'],
      ['follow on the storage page, disk full', '#/storage', 'button[data-action="follow"][data-on="1"]',
        [() => { throw DISK_FULL; }, commands.remove], 'button[data-action="follow"][data-on="1"]', ['set_wanted'], STORE],
      // Stored, though the answer said otherwise: the button shows the stored state.
      ['keep stored all the same', '#/chabura/1', '[data-action="keep"]',
        [(args) => { stored(args); throw DISK_FULL; }, commands.remove], '[data-action="unkeep"]', ['set_wanted'], STORE],
      // The row is no longer wanted, the body could not be removed.
      ['drop, the removal fails', '#/chabura/1', '[data-action="unkeep"]',
        [stored, () => { throw DISK_FULL; }], '[data-action="keep"]', ['set_wanted', 'remove'],
        `לא היה אפשר להסיר מהמחשב: ${DISK_FULL}`],
    ];
    for (const [name, hash, pressed, [setWanted, remove], after, sent, message] of cases) {
      shell.commands.set_wanted = stored;
      shell.commands.remove = commands.remove;
      await go(hash);
      shell.commands.set_wanted = setWanted;
      shell.commands.remove = remove;
      shell.calls = [];
      await press(pressed);
      assert.deepEqual(shell.commandNames().filter((cmd) => cmd !== 'download'), sent, name);
      const button = view.querySelector(after);
      assert.ok(button, name);
      assert.equal(button.disabled, false, name);
      const line = button.nextElementSibling;
      assert.deepEqual([line.className, line.getAttribute('role'), line.textContent], ['wanted-msg', 'status', message], name);
      assert.equal(line.querySelector('.error')?.textContent, message, name);
      // The command's text keeps its own direction.
      assert.equal(line.querySelector('.error > bdi')?.textContent, message.slice(message.indexOf(': ') + 2), name);
      assert.equal(document.activeElement, button, name);
      shell.commands.set_wanted = stored;
      shell.commands.remove = commands.remove;
    }
    // Once the archive takes writes again, a second press stores the keep.
    await go('#/chabura/1');
    archive.db.exec("DELETE FROM wanted WHERE kind = 'article'");
    await go('#/topics');
    await go('#/chabura/1');
    shell.commands.set_wanted = () => {
      throw DISK_FULL;
    };
    await press('[data-action="keep"]');
    shell.commands.set_wanted = stored;
    await press('[data-action="keep"]');
    assert.ok(view.querySelector('[data-action="unkeep"]'));
    assert.equal(archive.db.prepare("SELECT count(*) AS n FROM wanted WHERE kind = 'article'").get().n, 1);
  });
});
