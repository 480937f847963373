// Stored bodies of every shape opened through the router, in the page's own document (happy-dom)
// over a real archive, their frames run by hand: each is written whole in the end, with the text
// it holds, and what follows the body comes after it.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { buildToc } from '../../web/article.js';
import { TestArchive } from './support/archive.mjs';
import { closePage, go, openPage } from './support/router-page.mjs';
import { settle } from './support/shell.mjs';

afterEach(closePage);

// Runs the page's frames until none is asked for and the reads they start have settled, calling
// `each` after every frame.
async function runFrames(win) {
  const frames = [];
  win.requestAnimationFrame = (callback) => frames.push(callback);
  return async (each = () => {}) => {
    for (;;) {
      while (frames.length > 0) {
        frames.shift()();
        each();
      }
      await settle();
      if (frames.length === 0) return;
    }
  };
}

test('a body of any shape is written whole, its text as stored', async (t) => {
  const MARKS = '\u05B8\u0591\u0301'.repeat(1000);
  const cases = [
    // A single text, longer than a part: written as one piece, since a text holds nothing to split.
    ['one text of 70,000 letters', 'א'.repeat(70_000), 'א'.repeat(70_000)],
    ['one paragraph of 70,000 letters', `<p>${'ב'.repeat(70_000)}</p>`, 'ב'.repeat(70_000)],
    ['a word of 300,000 letters', `<p>${'ספיקא'.repeat(60_000)}</p>`, 'ספיקא'.repeat(60_000)],
    ['a letter with 3,000 marks', `<p>ש${MARKS} סוף</p>`, `ש${MARKS} סוף`],
    ['words among long texts', `${'ג'.repeat(40_000)}<p>ד</p>${'ה'.repeat(40_000)}`, `${'ג'.repeat(40_000)}ד${'ה'.repeat(40_000)}`],
    ['20,000 line breaks', `<p>${'שורה<br>'.repeat(20_000)}</p>`, 'שורה'.repeat(20_000)],
  ];
  const archive = new TestArchive({ json: true });
  cases.forEach(([, body], i) => archive.addArticle({ id: 100 + i, title: `גוף ${i}`, body_html: body, body_text: 'x' }));
  const { win, view } = await openPage(t, { archive });
  const fill = await runFrames(win);
  for (const [[name, , text], i] of cases.map((c, k) => [c, k])) {
    await go(`#/chabura/${100 + i}`);
    await fill();
    const prose = view.querySelector('.prose');
    assert.ok(prose, name);
    assert.equal(prose.textContent, text, name);
    assert.equal(view.querySelector('.responses')?.previousElementSibling, prose, name);
  }
});

// Long bodies, and bodies whose elements each outweigh a part (a table of thousands of rows with
// cells spanning rows across parts, a paragraph of 300 KB, everything inside one element): the
// first part is written at once, the rest part by part, frame by frame; in the end the body and
// its table of contents are what the body keeps read whole, and it is no longer marked busy.
// Another view written meanwhile stops the writing.
test('a long body is written in parts, frame by frame, and whole in the end', async (t) => {
  const paragraphs = (count, words) =>
    Array.from({ length: count }, (_, i) => `${i % 100 === 0 ? `<h2>פרק ${i}</h2>` : ''}<p>${'מילה '.repeat(words)}${i}</p>`).join('');
  const table = Array.from({ length: 3000 }, (_, i) => `<tr><td${i % 2 ? '' : ' rowspan="3"'}>${i}</td><td>מיגו ${i}</td></tr>`).join('');
  const cases = [
    ['3,000 short paragraphs', paragraphs(3000, 15)],
    ['300 paragraphs of a thousand letters', paragraphs(300, 200)],
    ['a table of 3,000 rows', `<h2>א</h2><h3>ב</h3><table><tbody>${table}</tbody></table><p>סוף</p>`],
    ['a paragraph of 300 KB', `<p>${'<b>מילה</b> ארוכה '.repeat(20_000)}</p>`],
    ['everything in one element', `<div><a href="#s-30">קדימה</a>${paragraphs(3000, 15)}<a href="#/storage">x</a></div>`],
  ];
  const archive = new TestArchive({ json: true });
  cases.forEach(([, body], i) => archive.addArticle({ id: 200 + i, title: `ארוך ${i}`, body_html: body, body_text: 'x' }));
  const { win, view } = await openPage(t, { archive });
  const fill = await runFrames(win);
  for (const [[name, body], i] of cases.map((c, k) => [c, k])) {
    await go(`#/chabura/${200 + i}`);
    const prose = view.querySelector('.prose');
    const sizes = [prose.innerHTML.length];
    assert.equal(prose.getAttribute('aria-busy'), 'true', name);
    await fill(() => sizes.push(prose.innerHTML.length));
    const growing = sizes.filter((n, k) => k === 0 || n !== sizes[k - 1]);
    assert.ok(sizes[0] > 0 && growing.length >= 3, `${name}: ${sizes.slice(0, 10)}`);
    const whole = buildToc(body);
    assert.equal(prose.innerHTML, whole.html, name);
    const toc = [...view.querySelectorAll('.toc a')].map((a) => [a.getAttribute('href'), a.textContent]);
    assert.deepEqual(toc, whole.entries.length >= 2 ? whole.entries.map((e) => [`#${e.id}`, e.text]) : [], name);
    assert.equal(prose.hasAttribute('aria-busy'), false, name);
    assert.equal(view.querySelector('.responses')?.previousElementSibling, prose, name);
  }

  await go('#/chabura/200');
  await go('#/topics');
  await fill();
  assert.equal(view.querySelector('h1').textContent, 'נושאים');
  assert.equal(view.querySelectorAll('.prose, .toc').length, 0);
  assert.ok(!view.textContent.includes('מילה'));
});

// The reader leaves a long body before it is whole: the body left behind is neither read nor written
// any further, asks for no more frames, and neither a scroll nor a key of the next view acts on it.
test('a body left before it is whole is no longer read nor written', async (t) => {
  const body = Array.from({ length: 3000 }, (_, i) => `${i % 50 === 0 ? `<h2>פרק ${i}</h2>` : ''}<p>${'מילה '.repeat(20)}${i}</p>`).join('');
  const archive = new TestArchive({ json: true });
  archive.addArticle({ id: 300, title: 'ארוך', body_html: body, body_text: 'x' });
  const { win, view } = await openPage(t, { archive });
  const frames = [];
  win.requestAnimationFrame = (callback) => frames.push(callback);
  await go('#/chabura/300');
  const prose = view.querySelector('.prose');
  for (let i = 0; i < 3 && frames.length > 0; i++) frames.shift()();
  assert.equal(prose.getAttribute('aria-busy'), 'true');

  await go('#/topics');
  assert.equal(view.querySelector('h1').textContent, 'נושאים');
  const left = prose.parentElement.innerHTML;
  // The frames the body had asked for before it was left run, and ask for none after them.
  let ran = 0;
  while (frames.length > 0 && ran < 100) {
    frames.shift()();
    ran += 1;
  }
  assert.ok(ran <= 2, `${ran} frames run after the body was left`);
  win.scrollTo(0, 5000);
  win.dispatchEvent(new win.Event('scroll'));
  const end = new win.KeyboardEvent('keydown', { key: 'End', bubbles: true, cancelable: true });
  win.document.body.dispatchEvent(end);
  assert.equal(end.defaultPrevented, false);
  assert.equal(prose.parentElement.innerHTML, left);
  assert.equal(prose.getAttribute('aria-busy'), 'true');
  assert.equal(view.querySelectorAll('.prose, .toc').length, 0);
});
