// Long views written in parts through the router, in the page's own document (happy-dom) over a
// real archive: frame by frame, the scroll position kept, and the whole view in the end.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { topicView, tractateView } from '../../web/browse.js';
import { TestArchive } from './support/archive.mjs';
import { closePage, go, openPage, page } from './support/router-page.mjs';
import { settle } from './support/shell.mjs';

afterEach(closePage);

// An archive with a topic of 1,500 articles (about 13,500 elements) and a tractate of 600 in 300
// folio groups. (An article's body is written by its own writer: body-writer.test.mjs.)
function longListsArchive() {
  const archive = new TestArchive({ json: true });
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
    for (const [when, meanwhile] of leaving) {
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
