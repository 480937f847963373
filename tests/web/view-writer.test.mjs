// Long views through the router, in the page's own document (happy-dom) over a real archive: a
// long body written in parts, frame by frame, and whole in the end; a long list written as a
// window onto it; the scroll position kept.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { FIRST_ROWS, topicView, topicsView, tractateView } from '../../web/browse.js';
import { PAGE_ROWS } from '../../web/list-pages.js';
import { ROW_HEIGHTS, wholeList } from '../../web/long-list.js';
import { writeView } from '../../web/view-writer.js';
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

// The markup of every row of the long list that `build` (a view function) gives, its rest read.
async function wholeRows(build) {
  const { list } = await build();
  return (await wholeList(list)).rows.map((row) => list.markup(row));
}

// Whether a read is a page of a long list's rest: after the list's own parameter, it carries where
// the page starts.
const restPage = (args) => args.params.length > 1;

// The rows that the list's element `box` holds, without what places them.
function writtenRows(box) {
  return [...box.children].map((element) => {
    const clean = element.cloneNode(true);
    for (const name of ['style', 'aria-setsize', 'aria-posinset']) clean.removeAttribute(name);
    return clean.outerHTML;
  });
}

// A long view that is not a list (here the topic index of 3,000 topics, about 300 KB of markup):
// the first part at once, the rest part by part, frame by frame, whole in the end. Another view
// written meanwhile stops the writing: nothing of the old view reaches the new one.
test('a long view is written in parts, whole in the end, and stopped by the next view', async (t) => {
  const archive = new TestArchive({ json: true });
  archive.db.transaction(() => {
    for (let id = 1; id <= 3000; id++) archive.addArticle({ id, title: `חבורה ${id}`, topics: JSON.stringify([`נושא ${id}`]) });
  })();
  const { win, view } = await openPage(t, { archive });
  const { frames, nextFrame, fill } = handFrames(win);
  const topics = () => view.querySelectorAll('.topic-index > li').length;
  const whole = page.document.createElement('div');
  whole.innerHTML = await topicsView();

  await go('#/topics');
  const counts = [topics()];
  await fill(() => counts.push(topics()));
  const growing = counts.filter((n, i) => i === 0 || n !== counts[i - 1]);
  assert.ok(counts[0] > 0 && growing.length >= 3, `${counts}`);
  assert.ok(counts.every((n, i) => i === 0 || n >= counts[i - 1]), `${counts}`);
  assert.equal(view.innerHTML, whole.innerHTML);

  // Stopped: a view of 4,000 paragraphs (96 KB), each a unit of the view itself, then a short one.
  writeView(view, '<p>פסקה ארוכה במקצת</p>'.repeat(4000), 0);
  nextFrame();
  nextFrame();
  const written = view.querySelectorAll('p').length;
  assert.ok(frames.length > 0 && written > 0 && written < 4000, `${written}`);
  writeView(view, '<p>קצר</p>', 0);
  await fill();
  assert.equal(view.innerHTML, '<p>קצר</p>');
});

// An article whose text before its body is long (a summary of 70,000 letters, 140 KB of markup)
// is written in parts, the summary's text a part of its own, and its body after them: the page
// opens whole, as it would written at once.
test('an article with a summary of 70,000 letters opens whole, its body written after it', async (t) => {
  const archive = new TestArchive({ json: true });
  const summary = 'סיכום ארוך '.repeat(7000).slice(0, 70_000);
  archive.addArticle({
    id: 1,
    title: 'חבורה ארוכה',
    summary,
    body_html: '<p>פתיחה</p><h2>שיטת רש"י</h2><p>א</p><h2>סיכום</h2><p>ב</p>',
    body_text: 'x',
  });
  archive.addArticle({ id: 2, title: 'תשובה', responds_to: 1, published_at: '2024-02-01' });
  const { win, view } = await openPage(t, { archive });
  const { frames, fill } = handFrames(win);
  await go('#/chabura/1');
  assert.ok(frames.length > 0, 'written in parts');
  await fill();
  assert.equal(page.document.title, 'חבורה ארוכה');
  assert.equal(view.querySelector('p.summary').textContent, summary);
  assert.deepEqual([...view.querySelectorAll('.prose h2')].map((h) => h.textContent), ['שיטת רש"י', 'סיכום']);
  assert.deepEqual([...view.querySelectorAll('.toc a')].map((a) => a.textContent), ['שיטת רש"י', 'סיכום']);
  // What follows the body is there, in its place.
  const order = [...view.querySelector('article').children].map((e) => e.className || e.localName);
  assert.deepEqual(order.slice(order.indexOf('summary')), ['summary', 'toc', 'prose', 'responses']);
  assert.equal(view.querySelector('.responses a.t').textContent, 'תשובה');
});

test('a long list is written as a window onto it, its rest read once the first screen is drawn', async (t) => {
  const { win, view, shell } = await openPage(t, { archive: longListsArchive() });
  const [{ handler }] = shell.sent('event:listen');
  const { frames, nextFrame, fill } = handFrames(win);
  // The page lays nothing out: the list's element stands at the top of the page, scrolled with it.
  win.HTMLElement.prototype.getBoundingClientRect = function () {
    return { top: this.matches('ul.rows') ? -win.scrollY : 0, height: 0 };
  };
  const topic = `#/topics/${encodeURIComponent('חזקה')}`;
  const lists = [
    [topic, () => topicView(encodeURIComponent('חזקה')), 1500],
    ['#/shas/ketubot', () => tractateView('ketubot'), 600],
  ];
  const offset = () => page.shell.sent('query').filter(restPage).length;
  for (const [hash, build, total] of lists) {
    const rows = await wholeRows(build);
    page.shell.calls = [];
    await go(hash);
    const box = view.querySelector('ul.rows');
    assert.equal(page.document.title, view.querySelector('h1').textContent, hash);
    assert.equal(box, view.lastElementChild, hash);
    // The first screen at once: the list's first rows, and the list as tall as all its articles.
    const first = writtenRows(box);
    assert.ok(first.length > 0 && first.length < 60, `${hash}: ${first.length}`);
    assert.deepEqual(first, rows.slice(0, first.length), hash);
    assert.ok(parseFloat(box.style.height) >= total * ROW_HEIGHTS.item, hash);
    assert.equal(offset(), 0, hash);
    await fill();
    assert.equal(offset(), Math.ceil((total - FIRST_ROWS) / PAGE_ROWS), hash);
    // The rows written stay a window; the element holds the place of every row.
    const heights = rows.map((html) => (html.startsWith('<li class="daf"') ? ROW_HEIGHTS.folio : ROW_HEIGHTS.item));
    assert.equal(parseFloat(box.style.height), heights.reduce((sum, h) => sum + h, 0), hash);
    assert.deepEqual(writtenRows(box), first, hash);
    assert.ok(!view.classList.contains('long'), hash);
  }

  // Another view written meanwhile stops the list: nothing of the old view reaches the new one,
  // whether it comes before the rest of the list is read, while it is read, or after.
  let release = () => {};
  const query = page.shell.commands.query;
  page.shell.commands.query = async (args) => {
    if (restPage(args)) await new Promise((resolve) => (release = resolve));
    return query(args);
  };
  const reading = () => page.shell.sent('query').some((args) => restPage(args));
  const untilRead = async () => {
    while (!reading()) nextFrame();
    await settle();
  };
  const leaving = [
    ['before the rest is read', async () => {}],
    ['while the rest is read', untilRead],
    ['after the rest was read', async () => {
      await untilRead();
      release();
      await settle();
    }],
  ];
  for (const [hash] of lists) {
    for (const [when, meanwhile] of leaving) {
      page.shell.calls = [];
      await go(hash);
      assert.ok(frames.length > 0, `${hash} ${when}`);
      await meanwhile();
      await go('#/topics');
      release();
      await fill();
      // The list no longer follows the scroll either.
      win.scrollTo(0, 50_000);
      win.dispatchEvent(new win.Event('scroll'));
      win.scrollTo(0, 0);
      assert.equal(view.querySelector('h1').textContent, 'נושאים', `${hash} ${when}`);
      assert.equal(view.querySelectorAll('.item, .daf, a[href^="#/chabura/"]').length, 0, `${hash} ${when}`);
    }
  }
  page.shell.commands.query = query;

  // A rest that cannot be read leaves the rows read, and a line after them that says so.
  page.shell.commands.query = (args) => (restPage(args) ? Promise.reject('interrupted') : query(args));
  await go('#/shas/ketubot');
  await fill();
  const shown = view.querySelector('ul.rows');
  assert.deepEqual(writtenRows(shown), (await wholeRows(() => tractateView('ketubot'))).slice(0, writtenRows(shown).length));
  assert.equal(shown.nextElementSibling.outerHTML, '<p class="notice rest-failed">לא היה אפשר לקרוא את שאר הרשימה: <bdi>interrupted</bdi></p>');
  assert.equal(page.document.title, view.querySelector('h1').textContent);
  page.shell.commands.query = query;

  // A render that keeps the scroll position reads the whole list first and writes at once the
  // rows at that position.
  await go(topic);
  await fill();
  win.scrollTo(0, 100_000);
  page.shell.deliver(handler, { event: 'archive-changed', id: 5, payload: null });
  await settle();
  assert.equal(frames.length, 0);
  const box = view.querySelector('ul.rows');
  const rows = await wholeRows(() => topicView(encodeURIComponent('חזקה')));
  const written = writtenRows(box);
  const at = rows.indexOf(written[0]);
  assert.deepEqual(written, rows.slice(at, at + written.length));
  const top = parseFloat(box.firstElementChild.style.top);
  assert.ok(top <= 100_000 && top + written.length * ROW_HEIGHTS.item >= 100_000 + win.innerHeight, `${top}`);
  assert.equal(parseFloat(box.style.height), 1500 * ROW_HEIGHTS.item);
  assert.equal(win.scrollY, 100_000);
});

test('a long list whose rest cannot be read after the reader has left leaves the new view as it is', async (t) => {
  const { win, view } = await openPage(t, { archive: longListsArchive() });
  const { fill } = handFrames(win);
  const query = page.shell.commands.query;
  let fail = () => {};
  page.shell.commands.query = async (args) => {
    if (restPage(args)) await new Promise((_, reject) => (fail = reject));
    return query(args);
  };
  const cases = [
    ['a tractate', '#/shas/ketubot'],
    ['a topic', `#/topics/${encodeURIComponent('חזקה')}`],
  ];
  for (const [name, hash] of cases) {
    page.shell.calls = [];
    await go(hash);
    await fill();
    assert.ok(page.shell.sent('query').some((args) => restPage(args)), name);
    await go('#/topics');
    fail('interrupted');
    await fill();
    assert.equal(view.querySelector('h1')?.textContent, 'נושאים', name);
    assert.equal(view.querySelector('.notice'), null, name);
    assert.equal(page.document.title, 'נושאים', name);
  }
  page.shell.commands.query = query;
});
