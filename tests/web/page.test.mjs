// The page build and the document it produces: the seventeen embedded files with their content
// hashes, the document's frame, and the style sheet's font faces and what their fonts cover.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Window } from 'happy-dom';

import { buildPage } from '../../tools/build-page.mjs';
import { fontCodePoints, unicodeRange } from './support/fonts.mjs';

describe('the page build', () => {
  let dir;
  let built;
  let window;
  let document;
  const read = (key) => fs.readFile(path.join(dir, key));

  before(async () => {
    dir = await fs.mkdtemp(path.join(os.tmpdir(), 'velmorin-page-'));
    built = await buildPage(dir);
    window = new Window();
    window.document.write((await read('index.html')).toString());
    document = window.document;
  });
  after(async () => {
    await window.happyDOM.close();
    await fs.rm(dir, { recursive: true, force: true });
  });

  test('seventeen files, each asset named with a hash of its content', async () => {
    const HASH = '[A-Za-z0-9_-]{8}';
    const fonts = [
      'assistant-hebrew-300-normal', 'assistant-hebrew-400-normal', 'assistant-hebrew-600-normal',
      'assistant-hebrew-700-normal', 'frank-ruhl-libre-hebrew-400-normal', 'frank-ruhl-libre-hebrew-500-normal',
      'noto-sans-hebrew-hebrew-400-normal',
    ];
    const patterns = [
      /^\/index\.html$/,
      new RegExp(`^/assets/index-${HASH}\\.js$`),
      new RegExp(`^/assets/index-${HASH}\\.css$`),
      ...fonts.flatMap((font) => ['woff2', 'woff'].map((ext) => new RegExp(`^/assets/${font}-${HASH}\\.${ext}$`))),
    ];
    const files = (await fs.readdir(dir, { recursive: true, withFileTypes: true }))
      .filter((entry) => entry.isFile())
      .map((entry) => `/${path.relative(dir, path.join(entry.parentPath ?? entry.path, entry.name))}`)
      .sort();
    assert.equal(files.length, 17);
    for (const pattern of patterns) assert.equal(files.filter((f) => pattern.test(f)).length, 1, pattern.source);
    assert.deepEqual([...built.files].sort(), files);

    // The fonts are the packages' Hebrew subsets, byte for byte.
    const font = files.find((f) => f.includes('assistant-hebrew-600-normal') && f.endsWith('.woff2'));
    const original = await fs.readFile(
      new URL('../../node_modules/@fontsource/assistant/files/assistant-hebrew-600-normal.woff2', import.meta.url),
    );
    assert.deepEqual(await read(font), original);
  });

  test('the document names the script and the sheet by their built keys', async () => {
    const script = document.querySelector('head > script');
    assert.deepEqual(
      [script.getAttribute('type'), script.hasAttribute('crossorigin'), script.getAttribute('src')],
      ['module', true, built.script],
    );
    const sheet = document.querySelector('head > link');
    assert.deepEqual(
      [sheet.getAttribute('rel'), sheet.hasAttribute('crossorigin'), sheet.getAttribute('href')],
      ['stylesheet', true, built.sheet],
    );
    // The script carries its content hash; the policy's hash is taken from these bytes.
    const bytes = await read(built.script);
    assert.match(`'sha256-${createHash('sha256').update(bytes).digest('base64')}'`, /^'sha256-[A-Za-z0-9+/]{43}='$/);
    // The page's own script, not the placeholder script that stood in for it before.
    assert.equal(bytes.includes('getElementById("count")'), false);
    assert.equal(bytes.includes('ברוכים הבאים'), true);
  });

  test('the frame: header, empty view, footer', () => {
    const root = document.documentElement;
    assert.deepEqual([root.getAttribute('lang'), root.getAttribute('dir')], ['he', 'rtl']);
    assert.deepEqual(
      [...document.head.children].map((e) => e.localName),
      ['meta', 'meta', 'title', 'script', 'link'],
    );
    assert.equal(document.querySelector('meta[charset]').getAttribute('charset'), 'utf-8');
    assert.equal(document.querySelector('meta[name="viewport"]').getAttribute('content'), 'width=device-width, initial-scale=1');
    assert.equal(document.title, 'Velmorin');

    const pageDiv = document.body.firstElementChild;
    assert.equal(pageDiv.className, 'page');
    assert.deepEqual([...pageDiv.children].map((e) => `${e.localName}.${e.className || e.id}`), [
      'header.site-head', 'main.view', 'footer.site-foot',
    ]);
    const brand = document.querySelector('.bar > a.brand');
    assert.deepEqual([brand.getAttribute('href'), brand.firstChild.textContent], ['#/', 'Velmorin']);
    assert.equal(brand.querySelector('span.tagline').textContent, 'חבורות ומאמרים — גם בלי רשת');
    const nav = document.querySelector('.bar > nav.links');
    assert.equal(nav.getAttribute('aria-label'), 'ניווט');
    assert.deepEqual(
      [...nav.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.dataset.nav, a.textContent]),
      [
        ['#/shas', 'shas', 'ש"ס'],
        ['#/topics', 'topics', 'נושאים'],
        ['#/send', 'send', 'שליחה'],
        ['#/storage', 'storage', 'במחשב'],
        ['#/import', 'import', 'ייבוא קובץ מאגר'],
      ],
    );
    const form = document.querySelector('header > form.search');
    assert.equal(form.getAttribute('role'), 'search');
    const label = form.querySelector('label');
    assert.deepEqual([label.getAttribute('for'), label.className, label.textContent], ['q', 'visually-hidden', 'חיפוש']);
    const input = form.querySelector('input');
    assert.deepEqual(
      ['id', 'name', 'type', 'placeholder', 'enterkeyhint'].map((name) => input.getAttribute(name)),
      ['q', 'q', 'search', 'כתובות יג, חזקה דמעיקרא…', 'search'],
    );
    assert.deepEqual([form.querySelector('button').getAttribute('type'), form.querySelector('button').textContent], ['submit', 'חיפוש']);

    assert.equal(document.getElementById('view').localName, 'main');
    assert.equal(document.getElementById('view').innerHTML, '');
    const foot = [...document.querySelector('footer').children];
    assert.equal(foot[0].textContent, 'Velmorin · גרסת מחשב ');
    assert.equal(foot[0].querySelector('span.app-version').textContent, '');
    // The status line is a polite live region: a screen reader reads out what it comes to say.
    assert.deepEqual(
      [foot[1].id, foot[1].getAttribute('role'), foot[1].getAttribute('aria-live'), foot[1].innerHTML],
      ['status', 'status', 'polite', ''],
    );
    assert.deepEqual(
      [foot[2].getAttribute('type'), foot[2].className, foot[2].dataset.action, foot[2].textContent],
      ['button', 'ghost link-button', 'updates', 'בדיקת עדכונים'],
    );
    assert.deepEqual([foot[3].getAttribute('href'), foot[3].textContent], ['#/selftest', 'בדיקה עצמית']);
  });

  // The sheet's font faces: family, weights, display, unicode-range (null when none) and files.
  async function sheetFaces() {
    const css = (await read(built.sheet)).toString();
    const faces = [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map(([, body]) => ({
      family: body.match(/font-family:\s*"?([^";]+)"?/)[1],
      weight: body.match(/font-weight:\s*([\d ]+)/)[1].trim(),
      display: body.match(/font-display:\s*(\w+)/)[1],
      range: body.match(/unicode-range:\s*([^;}]+)/)?.[1].trim() ?? null,
      files: [...body.matchAll(/url\("?([^")]+)"?\)/g)].map(([, url]) => url),
    }));
    return { css, faces };
  }

  test('the sheet: six faces and the marks face, each naming its woff2 file and then its woff file', async () => {
    const { css, faces } = await sheetFaces();
    assert.deepEqual(
      faces.map((f) => `${f.family} ${f.weight} ${f.display}`),
      [
        'Frank Ruhl Libre 400 swap', 'Frank Ruhl Libre 500 swap', 'Assistant 300 swap',
        'Assistant 400 swap', 'Assistant 600 swap', 'Assistant 700 swap', 'Hebrew Marks 300 700 swap',
      ],
    );
    for (const face of faces) {
      const stem =
        face.family === 'Hebrew Marks'
          ? 'noto-sans-hebrew-hebrew-400-normal-'
          : `${face.family.toLowerCase().replaceAll(' ', '-')}-hebrew-${face.weight}-normal-`;
      assert.deepEqual(face.files.map((f) => path.extname(f)), ['.woff2', '.woff']);
      for (const file of face.files) {
        assert.ok(file.startsWith(`/assets/${stem}`), file);
        assert.ok(built.files.includes(file), file);
      }
    }
    // Only the marks face is limited to some characters.
    assert.deepEqual(faces.map((f) => f.range !== null), [false, false, false, false, false, false, true]);
    // Both colour schemes, the narrow breakpoint and the print rules are there.
    for (const part of ['prefers-color-scheme:dark', 'max-width:560px', '@media print']) {
      assert.ok(css.replaceAll(' ', '').includes(part.replaceAll(' ', '')), part);
    }
  });

  // Every Hebrew point and mark, cantillation included (U+0591–U+05C7), has a glyph in a face of
  // the display stack and in one of the body stack: a face of a family of the stack whose
  // unicode-range, if it has one, takes the character, in both of the face's files. WebKit draws a
  // letter and its marks with one font, so a face that draws a mark draws the letters too.
  test('the bundled faces draw every Hebrew mark in both stacks', async () => {
    const { css, faces } = await sheetFaces();
    for (const face of faces) {
      const files = await Promise.all(face.files.map(async (file) => fontCodePoints(await read(file))));
      const range = face.range === null ? null : unicodeRange(face.range);
      face.draws = (code) => files.every((codes) => codes.has(code)) && (range === null || range.has(code));
    }
    for (const stack of ['--font-display', '--font-body']) {
      const families = css
        .match(new RegExp(`${stack}:([^;]+)`))[1]
        .split(',')
        .map((family) => family.trim().replace(/^["']|["']$/g, ''));
      const LETTERS = Array.from({ length: 0x05ea - 0x05d0 + 1 }, (_, i) => 0x05d0 + i);
      const missing = [];
      for (let code = 0x0591; code <= 0x05c7; code++) {
        const drawn = faces.some(
          (face) => families.includes(face.family) && face.draws(code) && LETTERS.every(face.draws),
        );
        if (!drawn) missing.push(`U+${code.toString(16).toUpperCase().padStart(4, '0')}`);
      }
      assert.deepEqual(missing, [], stack);
    }
  });
});
