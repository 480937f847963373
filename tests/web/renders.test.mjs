// Renders that overlap or that the user did not ask for, in the page's own document (happy-dom)
// over a real archive: the newest render wins, a navigation that waits ends on the user's route, and
// a passive render leaves alone the user at work, a running import and what became of an action.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { click, closePage, go, openPage, page, smallArchive, submit } from './support/router-page.mjs';
import { settle } from './support/shell.mjs';

afterEach(closePage);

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
    await closePage();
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
    await closePage();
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
