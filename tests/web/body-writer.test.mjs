// Stored bodies of every shape opened through the router, in the page's own document (happy-dom)
// over a real archive, their frames run by hand: each is written whole in the end, with the text
// it holds, and what follows the body comes after it.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { TestArchive } from './support/archive.mjs';
import { closePage, go, openPage } from './support/router-page.mjs';
import { settle } from './support/shell.mjs';

afterEach(closePage);

// Runs the page's frames until none is asked for and the reads they start have settled.
async function runFrames(win) {
  const frames = [];
  win.requestAnimationFrame = (callback) => frames.push(callback);
  return async () => {
    for (;;) {
      while (frames.length > 0) frames.shift()();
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
