// The self-test page: the back end's self-test rows with the page's own two.
import assert from 'node:assert/strict';
import { after, afterEach, describe, test } from 'node:test';
import { Window } from 'happy-dom';

import { selftestView } from '../../web/selftest-page.js';
import { FakeShell } from './support/shell.mjs';

const win = new Window();
const document = win.document;
after(() => win.happyDOM.close());
afterEach(() => {
  delete globalThis.__velmorin;
});

describe('the self-test page', () => {
  const BACKEND = [
    { name: 'יעד הבנייה', ok: true, detail: 'linux-x86_64' },
    { name: 'SQLite', ok: true, detail: '3.40.1' },
    { name: 'FTS5 בעברית', ok: false, detail: 'נמצאו 0 <תוצאות>' },
    { name: 'תיקיית הנתונים', ok: true, detail: '/home/u/.local/share/org.velmorin.Velmorin' },
  ];
  const ua = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15';
  const NORMALIZATION = ['נרמול עברית (משותף לאתר)', 'ok', 'חזקה דמעיקרא בכתבות יב'];

  async function page() {
    Object.defineProperty(globalThis, 'navigator', { value: { userAgent: ua }, configurable: true });
    document.body.innerHTML = await selftestView();
    return [...document.querySelectorAll('table.checks > tbody > tr')].map((tr) => [
      tr.children[0].textContent,
      tr.children[1].className,
      tr.children[1].textContent,
    ]);
  }

  test('the back end\'s rows in their order, then the browser and the normalisation', async () => {
    new FakeShell({ selftest: () => BACKEND }).install();
    assert.deepEqual(await page(), [
      ['יעד הבנייה', 'ok', 'linux-x86_64'],
      ['SQLite', 'ok', '3.40.1'],
      ['FTS5 בעברית', 'fail', 'נמצאו 0 <תוצאות>'],
      ['תיקיית הנתונים', 'ok', '/home/u/.local/share/org.velmorin.Velmorin'],
      ['דפדפן', 'ok', ua],
      NORMALIZATION,
    ]);
    assert.equal(document.querySelector('h1').textContent, 'בדיקה עצמית');
    assert.equal(document.querySelector('table.checks thead'), null);
  });

  test('paths, figures and the browser\'s text stand left to right in their cells', async () => {
    new FakeShell({
      selftest: () => [
        { name: 'FTS5 בעברית', ok: true, detail: 'דירוג 1:-0.000002 2:-0.000001' },
        { name: 'תיקיית הנתונים', ok: true, detail: '/root/.local/share/org.velmorin.Velmorin' },
      ],
    }).install();
    await page();
    const isolated = [...document.querySelectorAll('table.checks tr')].map((tr) =>
      [...tr.children[1].querySelectorAll('[dir="ltr"]')].map((e) => e.textContent));
    assert.deepEqual(isolated, [['1:-0.000002 2:-0.000001'], ['/root/.local/share/org.velmorin.Velmorin'], [ua], []]);
  });

  test('without the back end\'s self-test: one row that says why', async () => {
    const cases = [
      [() => new FakeShell({}).install(), 'Command selftest not found'],
      [() => delete globalThis.__velmorin, "Cannot read properties of undefined (reading 'invoke')"],
    ];
    for (const [setUp, why] of cases) {
      setUp();
      assert.deepEqual(await page(), [['ליבת התוכנה', 'fail', why], ['דפדפן', 'ok', ua], NORMALIZATION]);
    }
  });
});
