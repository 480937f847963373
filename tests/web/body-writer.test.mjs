// Stored bodies opened through the router, in the page's own document (happy-dom) over a real
// archive, laid out by a stand-in for the window's layout (support/layout.mjs), the writer's reading
// steps and frames run by hand. A long body is written as a window onto it: wherever the reader
// scrolls, jumps, presses End or follows a link, what is written is the body's blocks there, and all
// the blocks seen on the way are the body written whole.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { readBody } from '../../web/body-source.js';
import { TestArchive } from './support/archive.mjs';
import { heightOf, layOut } from './support/layout.mjs';
import { closePage, go, openPage } from './support/router-page.mjs';
import { settle } from './support/shell.mjs';

afterEach(closePage);

// Runs by hand the page's frames and the writer's steps (timers of a delay of 0), in the order
// asked. The document's own events come from timers with no delay given, which run as they come.
function steps(win) {
  const queue = [];
  win.requestAnimationFrame = (callback) => queue.push(callback);
  const timer = win.setTimeout.bind(win);
  win.setTimeout = (callback, ms, ...args) => {
    if (ms !== 0) return timer(callback, ms, ...args);
    queue.push(() => callback(...args));
    return queue.length;
  };
  return {
    queue,
    // Runs the steps until none is asked for, `each` after every one.
    async all(each = () => {}) {
      for (let ran = 0; ; ) {
        while (queue.length > 0 && ran < 100_000) {
          queue.shift()();
          ran += 1;
          each();
        }
        await settle(2);
        if (queue.length === 0) return;
      }
    },
  };
}

// Opens `bodies` ({ id, body }) in a page laid out as a window; gives the page and its steps.
async function bodiesPage(t, bodies) {
  const archive = new TestArchive({ json: true });
  for (const { id, body } of bodies) archive.addArticle({ id, title: `גוף ${id}`, body_html: body, body_text: 'x' });
  const page = await openPage(t, { archive });
  layOut(page.win);
  return { ...page, run: steps(page.win) };
}

const scroll = (win, y) => {
  win.scrollTo(0, y);
  win.dispatchEvent(new win.Event('scroll'));
  // A page made shorter meanwhile keeps the window within it, as a window does, and says so.
  const at = win.scrollY;
  win.scrollTo(0, at);
  if (win.scrollY !== at) win.dispatchEvent(new win.Event('scroll'));
};

const WRITER = ['data-block', 'data-container'];

// A written block as the body written whole has it: its element (or what its run holds), without
// what the writer marks it with.
function blockMarkup(element) {
  const copy = element.cloneNode(true);
  for (const name of WRITER) copy.removeAttribute(name);
  return copy.localName === 'div' && copy.className === 'run' ? copy.innerHTML : copy.outerHTML;
}

// The containers that a written block stands in, from the outermost: [index, shell markup].
function chainOf(element, prose) {
  const chain = [];
  for (let up = element.parentElement; up !== prose; up = up.parentElement) {
    const shell = up.cloneNode(false);
    for (const name of [...WRITER, 'start']) shell.removeAttribute(name);
    chain.unshift([up.getAttribute('data-container'), shell.outerHTML]);
  }
  return chain;
}

// The blocks written in `prose` now: index -> { html, chain }, checked against those seen before.
function gather(prose, seen, label) {
  const written = [];
  for (const element of prose.querySelectorAll('[data-block]')) {
    const i = Number(element.getAttribute('data-block'));
    const block = { html: blockMarkup(element), chain: chainOf(element, prose), element };
    written.push(i);
    if (seen.has(i)) assert.equal(block.html, seen.get(i).html, `${label}: block ${i} written again alike`);
    else seen.set(i, block);
  }
  // The written blocks are one run of the body's, in order.
  written.forEach((i, k) => assert.equal(i, written[0] + k, `${label}: blocks ${written}`));
  return written;
}

// The blocks seen, each in its containers, put together in order: the body as the reader read it.
function assemble(seen, doc) {
  const root = doc.createElement('div');
  const open = []; // [container, element]
  for (const i of [...seen.keys()].sort((x, y) => x - y)) {
    const { html, chain } = seen.get(i);
    let k = 0;
    while (k < open.length && k < chain.length && open[k][0] === chain[k][0]) k++;
    open.length = k;
    for (; k < chain.length; k++) {
      const template = doc.createElement('template');
      template.innerHTML = chain[k][1];
      const shell = template.content.firstElementChild;
      (open.at(-1)?.[1] ?? root).append(shell);
      open.push([chain[k][0], shell]);
    }
    const template = doc.createElement('template');
    template.innerHTML = html;
    (open.at(-1)?.[1] ?? root).append(template.content);
  }
  return root;
}

// The body written whole, its lists' numbering left to the lists themselves (the windows number
// theirs from their first written item, checked apart).
function wholeMarkup(html, doc) {
  const { body } = readBody(html, doc);
  for (const list of body.querySelectorAll('ol[start]')) list.removeAttribute('start');
  return body.innerHTML;
}

// Whether the screen, where the body is, shows written blocks only: no stand-in under any of a few
// points down the screen.
function holes(win, prose) {
  const box = prose.getBoundingClientRect();
  const found = [];
  for (const stand of prose.querySelectorAll(':scope > .stand-in')) {
    const { top, bottom } = stand.getBoundingClientRect();
    for (const y of [1, win.innerHeight / 2, win.innerHeight - 1]) {
      if (y >= Math.max(top, box.top) && y < Math.min(bottom, box.bottom) && bottom > top) found.push(Math.round(y));
    }
  }
  return found;
}

const paragraphs = (count, words, extra = () => '') =>
  Array.from({ length: count }, (_, i) => `${extra(i)}<p>${'מילה '.repeat(words)}${i}</p>`).join('');
const note = (i) =>
  `<span class="fn"><input type="checkbox" id="fn-${i}"><label for="fn-${i}">${i}</label><span class="fn-body">עיין ${i}.</span></span>`;
const rows = (count) =>
  Array.from({ length: count }, (_, i) => `<tr><td${i % 7 ? '' : ' rowspan="3"'}>${i}</td><td>מיגו ${i}</td></tr>`).join('');

// Long bodies of every shape: headings, footnotes (an id declared again further on keeps only its
// first), a table of thousands of rows with its head and cells spanning rows, a numbered list,
// blocks nested in blocks, everything in one element with links to places further on, a paragraph
// of thousands of inline elements or line breaks, one text, one word.
const SHAPES = [
  ['headings and paragraphs', paragraphs(1000, 15, (i) => (i % 100 === 0 ? `<h2>פרק ${i}</h2>` : i % 50 === 0 ? `<h3>סעיף ${i}</h3>` : ''))],
  ['paragraphs with footnotes', Array.from({ length: 600 }, (_, i) => `<p>${'מילה '.repeat(12)}${note(i % 500)} ${i}</p>`).join('')],
  ['a table of 2,000 rows', `<h2>א</h2><h3>ב</h3><table><caption>טבלה</caption><thead><tr><th>מספר</th><th>דבר</th></tr></thead><tbody>${rows(2000)}</tbody></table><p>סוף</p>`],
  ['a numbered list', `<ol start="3">${Array.from({ length: 2500 }, (_, i) => `<li>פריט ${'ארוך '.repeat(i % 5)}${i}</li>`).join('')}</ol>`],
  ['blocks nested in blocks', `<blockquote><div><h2>פנים</h2>${paragraphs(700, 15)}</div><ul>${'<li>רשימה</li>'.repeat(1000)}</ul></blockquote><p>אחרי</p>`],
  ['everything in one element', `<div><a href="#s-10">קדימה</a><a href="#fn-7">הערה</a>${paragraphs(800, 15, (i) => (i % 50 === 0 ? `<h2>פרק ${i}</h2>` : ''))}<p>${note(7)}</p><a href="#/storage">x</a></div>`],
  ['a paragraph of inline elements', `<p>${'<b>מילה</b> ארוכה '.repeat(5000)}</p>`],
  ['8,500 line breaks', `<p>${'שורה<br>'.repeat(8500)}</p>`],
  ['markup that tries to act, all along', Array.from({ length: 400 }, (_, i) =>
    `<p>${'מילה '.repeat(10)}<a href="javascript:x()">א</a><a href="#/storage">ב</a><a href="#s-${i + 2}">ג</a>` +
    `<img src="x" onerror="y()"><script>z()</script><style>*{}</style><svg><a href="http://127.0.0.1:9/"><text>ס</text></a></svg>` +
    `<span class="fn"><input type="checkbox" id="q"><label for="q">${i}</label><span class="fn-body">ה</span></span></p>` +
    `<h2 id="view" onclick="x()">כותרת ${i}</h2><form action="http://127.0.0.1:9/"><input name="n"><button>שלח</button></form>`).join('')],
  ['one text of 70,000 letters', 'א'.repeat(70_000)],
  ['a word of 100,000 letters', `<p>${'ספיקא'.repeat(20_000)}</p>`],
].map(([name, body], i) => ({ name, id: 200 + i, body }));
// Every one longer than a body written whole.
for (const { name, body } of SHAPES) assert.ok(body.length > 65_536, name);

test('a long body written as a window: its blocks where the reader is, and all of them the body written whole', async (t) => {
  const { win, view, run } = await bodiesPage(t, SHAPES);
  for (const { name, id, body } of SHAPES) {
    await go(`#/chabura/${id}`);
    const prose = view.querySelector('.prose');
    // The first screen is written at once, before the body is read.
    assert.deepEqual(holes(win, prose), [], `${name}: first screen`);
    assert.ok(prose.querySelector('[data-block]'), name);
    await run.all();
    assert.equal(prose.hasAttribute('aria-busy'), false, name);

    // Scrolled through from top to bottom: every screen written, every block written alike each
    // time, and all the blocks together the body written whole.
    const seen = new Map();
    const start = prose.getBoundingClientRect().top + win.scrollY;
    for (let y = start, last = -1; last !== win.scrollY; y += win.innerHeight - 50) {
      last = win.scrollY;
      scroll(win, y);
      assert.deepEqual(holes(win, prose), [], `${name} at ${win.scrollY}`);
      // Nothing written can act, whenever it was written.
      const acting = prose.querySelectorAll('script, style, svg, form, button, [onerror], [onclick], [name], a[href]:not([href^="#s-"]):not([href^="#fn-"])');
      assert.equal(acting.length, 0, `${name} at ${win.scrollY}: ${acting[0]?.outerHTML}`);
      const written = gather(prose, seen, `${name} at ${win.scrollY}`);
      // A window, not the body: a few screens (more while the heights are still guessed), and a
      // block more at each end.
      const heights = written.map((i) => heightOf(seen.get(i).element));
      const sum = heights.reduce((a, b) => a + b, 0);
      assert.ok(written.length > 0 && sum <= 6 * win.innerHeight + 2 * Math.max(...heights), `${name}: ${sum} px written`);
    }
    assert.equal(assemble(seen, win.document).innerHTML, wholeMarkup(body, win.document), name);

    // Every block measured now: a jump anywhere shows the block that the body written whole has
    // there, at its place.
    const tops = [...seen.keys()].sort((x, y) => x - y);
    let offset = 0;
    const at = new Map(tops.map((i) => [i, (offset += heightOf(seen.get(i).element)) - heightOf(seen.get(i).element)]));
    for (const k of [0.9, 0.13, 0.5, 0.77, 0.31]) {
      const i = tops[Math.floor(k * tops.length)];
      const origin = prose.querySelector('.stand-in').getBoundingClientRect().top + win.scrollY;
      scroll(win, origin + at.get(i));
      assert.deepEqual(holes(win, prose), [], `${name}: jump to block ${i}`);
      const element = prose.querySelector(`[data-block="${i}"]`);
      assert.ok(element, `${name}: block ${i} written`);
      assert.equal(element.getBoundingClientRect().top, 0, `${name}: block ${i} at the top of the screen`);
    }
  }
});

test('End, and Ctrl+End, write the body\'s last block and take the page to its end, before the body is read too', async (t) => {
  const bodies = [
    { id: 301, body: `${paragraphs(3000, 15, (i) => (i % 100 === 0 ? `<h2>פרק ${i}</h2>` : ''))}<p>סוף הגוף</p>` },
    { id: 302, body: `<table><thead><tr><th>א</th></tr></thead>${rows(4000)}<tr><td>סוף הגוף</td></tr></table>` },
  ];
  const { win, view, run } = await bodiesPage(t, bodies);
  const press = (keys = {}) => {
    const event = new win.KeyboardEvent('keydown', { key: 'End', bubbles: true, cancelable: true, ...keys });
    win.document.body.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const atEnd = (label) => {
    const prose = view.querySelector('.prose');
    const last = [...prose.querySelectorAll('p, td')].at(-1);
    assert.equal(last?.textContent, 'סוף הגוף', label);
    const bottom = last.getBoundingClientRect().bottom;
    assert.ok(bottom > 0 && bottom <= win.innerHeight, `${label}: the last line on screen (${bottom})`);
    assert.equal(win.scrollY + win.innerHeight, win.document.documentElement.scrollHeight, label);
    assert.deepEqual(holes(win, prose), [], label);
  };
  for (const { id } of bodies) {
    for (const keys of [{}, { ctrlKey: true }]) {
      await go('#/topics');
      await go(`#/chabura/${id}`);
      // Pressed at once: the page goes to the end once the body is read.
      assert.equal(press(keys), true);
      await run.all();
      atEnd(`${id} ${JSON.stringify(keys)} before it was read`);
      scroll(win, 0);
      assert.equal(press(keys), true);
      atEnd(`${id} ${JSON.stringify(keys)} once read`);
    }
    // Shift+End (a selection) and End in a field stay the browser's.
    assert.equal(press({ shiftKey: true }), false);
    const field = win.document.getElementById('q');
    const typed = new win.KeyboardEvent('keydown', { key: 'End', bubbles: true, cancelable: true });
    field.dispatchEvent(typed);
    assert.equal(typed.defaultPrevented, false);
  }
});

// Scrolled up from the end through blocks never laid out before, whose heights were estimates: the
// text on screen moves with the scroll, and the page is not scrolled by the writer, which would stop
// the browser's own scrolling (by the keys, say) midway. Home goes to the top at once.
test('scrolled up through blocks not laid out before, the page moves only as the reader scrolls it; Home goes to the top', async (t) => {
  const body = paragraphs(3000, 15, (i) => (i % 10 === 0 ? `<h2>פרק ${i}</h2><h3>סעיף</h3>` : ''));
  const { win, view, run } = await bodiesPage(t, [{ id: 600, body }]);
  await go('#/chabura/600');
  await run.all();
  const key = (name) => {
    const event = new win.KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true });
    win.document.body.dispatchEvent(event);
    return event.defaultPrevented;
  };
  assert.equal(key('End'), true);
  const prose = view.querySelector('.prose');
  const onTop = () => {
    const element = [...prose.querySelectorAll('[data-block]')].find((e) => e.getBoundingClientRect().bottom > 0);
    return [element, element.getBoundingClientRect().top];
  };
  // As long as the stand-in above the window has room to take up what measuring moves (near the
  // body's top it has none left, and the page is scrolled once for what it took up on the way).
  const room = () => prose.querySelector(':scope > .stand-in').getBoundingClientRect().height;
  let moves = 0;
  while (room() > 4 * win.innerHeight) {
    const [element, top] = onTop();
    const y = win.scrollY - 300;
    win.scrollTo(0, y);
    win.dispatchEvent(new win.Event('scroll'));
    assert.equal(win.scrollY, y, `scrolled to ${y}`);
    assert.equal(Math.round(element.getBoundingClientRect().top - top), 300, `at ${y}`);
    assert.deepEqual(holes(win, prose), [], `at ${y}`);
    moves += 1;
  }
  assert.ok(moves > 100, `${moves} moves`);
  assert.equal(key('Home'), true);
  assert.equal(win.scrollY, 0);
  assert.equal(view.querySelector('.toc a').getAttribute('href'), '#s-1');
});

test('the table of contents is a window too, and its entries and the body\'s own links reach their places', async (t) => {
  const body =
    '<p><a href="#s-900">אל הסוף</a> <a href="#fn-2500">אל ההערה</a> <a href="#s-2">שני</a> <a href="#fn-9999">אין</a></p>' +
    Array.from({ length: 1000 }, (_, i) => `<h2>כותרת ${i + 1}</h2><p>${'מילה '.repeat(10)}${i % 400 === 0 ? note(2500 + i) : ''}</p>`).join('');
  const { win, view, run } = await bodiesPage(t, [{ id: 400, body }]);
  await go('#/chabura/400');
  await run.all();
  const whole = readBody(body).headings;
  const toc = view.querySelector('.toc');
  const entries = () => [...toc.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.textContent]);
  // A few screens of entries, numbered among all, the rest standing in.
  assert.ok(entries().length > 0 && entries().length < 100, `${entries().length} entries`);
  assert.deepEqual(entries(), whole.slice(0, entries().length).map((e) => [`#${e.id}`, e.text]));
  assert.equal(toc.querySelector('li').getAttribute('data-n'), '1');

  // An entry far down the table: written when the list is scrolled to it, and it leads to its
  // heading, written then at the top of the screen.
  const tocTop = toc.getBoundingClientRect().top + win.scrollY;
  scroll(win, tocTop + (heightOf(toc) * 700) / 1000);
  const link = [...toc.querySelectorAll('a')].find((a) => a.getAttribute('href') === '#s-700');
  assert.ok(link, entries().map(([href]) => href).join(' '));
  assert.equal(link.parentElement.getAttribute('data-n'), '700');
  link.click();
  const heading = win.document.getElementById('s-700');
  assert.equal(heading?.textContent, 'כותרת 700');
  assert.equal(heading.getBoundingClientRect().top, 0);
  assert.deepEqual(holes(win, view.querySelector('.prose')), []);

  // The body's own links: to a heading and a footnote far on (written without their place until the
  // body was read), to a near heading; one to a place the body does not have leads nowhere.
  scroll(win, 0);
  scroll(win, view.querySelector('.prose').getBoundingClientRect().top + win.scrollY);
  const links = [...view.querySelectorAll('.prose a')].slice(0, 4);
  assert.deepEqual(links.map((a) => a.getAttribute('href')), ['#s-900', '#fn-2500', '#s-2', null]);
  links[0].click();
  assert.equal(win.document.getElementById('s-900').getBoundingClientRect().top, 0);
  scroll(win, 0);
  scroll(win, view.querySelector('.prose').getBoundingClientRect().top + win.scrollY);
  view.querySelector('.prose a[href="#fn-2500"]').click();
  assert.equal(win.document.getElementById('fn-2500').getBoundingClientRect().top, 0);
  assert.equal(win.location.hash, '#/chabura/400');
});

// The view is written anew where the reader stands (the archive changed): the body's blocks at the
// reader's place are written at once, the same blocks at the same place on screen, before any
// scroll or frame.
test('a body written anew where the reader stands shows the same blocks there at once', async (t) => {
  const body = paragraphs(3000, 15, (i) => (i % 100 === 0 ? `<h2>פרק ${i}</h2>` : ''));
  const { win, view, shell, run } = await bodiesPage(t, [{ id: 500, body }]);
  await go('#/chabura/500');
  await run.all();
  const top = () => {
    const blocks = [...view.querySelectorAll('.prose [data-block]')];
    const first = blocks.find((element) => element.getBoundingClientRect().bottom > 0);
    return [first.getAttribute('data-block'), first.textContent, first.getBoundingClientRect().top];
  };
  for (const y of [40_000, 123_457]) {
    scroll(win, y);
    const before = { y: win.scrollY, top: top() };
    const old = view.querySelector('.prose');

    const [{ handler }] = shell.sent('event:listen');
    shell.deliver(handler, { event: 'archive-changed', id: 1, payload: null });
    await settle();
    const prose = view.querySelector('.prose');
    assert.notEqual(prose, old, 'written anew');
    assert.deepEqual(holes(win, prose), [], `at ${y}`);
    assert.deepEqual({ y: win.scrollY, top: top() }, before, `at ${y}`);
  }
});

// The reader leaves a long body before it is whole: the body left behind is neither read nor written
// any further, asks for no more frames, and neither a scroll nor a key of the next view acts on it.
test('a body left before it is whole is no longer read nor written', async (t) => {
  const body = Array.from({ length: 10_000 }, (_, i) => `${i % 50 === 0 ? `<h2>פרק ${i}</h2>` : ''}<p>${'מילה '.repeat(20)}${i}</p>`).join('');
  const archive = new TestArchive({ json: true });
  archive.addArticle({ id: 300, title: 'ארוך', body_html: body, body_text: 'x' });
  const { win, view } = await openPage(t, { archive });
  layOut(win);
  const run = steps(win);
  await go('#/chabura/300');
  const prose = view.querySelector('.prose');
  run.queue.shift()();
  assert.equal(prose.getAttribute('aria-busy'), 'true');

  await go('#/topics');
  assert.equal(view.querySelector('h1').textContent, 'נושאים');
  const left = prose.parentElement.innerHTML;
  // The steps the body had asked for before it was left run, and ask for none after them.
  let ran = 0;
  while (run.queue.length > 0 && ran < 100) {
    run.queue.shift()();
    ran += 1;
  }
  assert.ok(ran <= 2, `${ran} steps run after the body was left`);
  win.scrollTo(0, 5000);
  win.dispatchEvent(new win.Event('scroll'));
  const end = new win.KeyboardEvent('keydown', { key: 'End', bubbles: true, cancelable: true });
  win.document.body.dispatchEvent(end);
  assert.equal(end.defaultPrevented, false);
  assert.equal(prose.parentElement.innerHTML, left);
  assert.equal(prose.getAttribute('aria-busy'), 'true');
  assert.equal(view.querySelectorAll('.prose, .toc').length, 0);
});
