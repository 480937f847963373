// Times the article page's bodies in the real window: articles whose bodies are long (1 MB and
// 10 MB of paragraphs with footnotes and headings, 10 MB of plain paragraphs, 15 MB of 100,000
// footnotes), dense (5,000 and 20,000 headings each with a footnote), or of a hostile shape (table
// cells of huge spans, a word of a million letters with marks, 100,000 line breaks, 100,000 inline
// elements, a table of 20,000 rows), imported with `velmorin --import` from a pack signed with the
// build's key. For each, from the change of address (taken in the page, performance.now()): the
// first text of the body (or of its table of contents) on screen; End, pressed as soon as that text
// is there (and again every 2 s until it works), the time from the first press until the body's last
// line is on screen; the body read (no longer marked busy: the whole body written, before bodies were
// written as a window); and the page's longest pause meanwhile (a heartbeat of zero-delay timers).
//
//   node bench/bodies.mjs [rounds] [--before <executable>] [--only <text>]
//
// --before runs a second executable (the code before a change, say) in a window of its own beside
// the first, on the same archive, the two taking turns round by round, and prints both side by
// side. --only measures the bodies whose name holds the text. Goals: whatever the body, its first
// text within 1 s, End on its last line within 1 s, and no pause over 250 ms on an idle machine
// (on a busy one, three times a short article's). The archive is kept in build/bench/bodies/.

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { EXE, KEY, ROOT, openWindow, tempDir } from '../tests/e2e/harness.mjs';
import { NO_SIGNING_KEY, longBody, samplePack, writePack } from '../tests/e2e/packs.mjs';
import { bodyRow, catalogRow } from '../tests/support/records.mjs';

const args = process.argv.slice(2);
const option = (name) => (args.indexOf(name) >= 0 ? args[args.indexOf(name) + 1] : null);
const BEFORE = option('--before') && path.resolve(option('--before'));
const ONLY = option('--only');
const numbers = args.filter((arg, i) => !arg.startsWith('--') && !['--before', '--only'].includes(args[i - 1]));
const ROUNDS = Number(numbers[0] ?? 3);
const ARCHIVE_DIR = path.join(ROOT, 'build', 'bench', 'bodies');
const READY = path.join(ARCHIVE_DIR, 'ready');
const run = promisify(execFile);

// The text that every body ends with, in a paragraph of its own: the body is whole once it is in.
const LAST = 'סוף הגוף';

// `count` headings, each followed by a paragraph with a footnote.
function headingsBody(count) {
  const parts = [];
  for (let i = 1; i <= count; i++) {
    parts.push(
      `<${i % 4 === 0 ? 'h3' : 'h2'}>כותרת ${i}</${i % 4 === 0 ? 'h3' : 'h2'}>` +
        `<p>מיגו במקום חזקה ויש להקשות על דבריהם<span class="fn"><input type="checkbox" id="fn-${i}">` +
        `<label for="fn-${i}">${i}</label><span class="fn-body">עיין בתוספות ${i}.</span></span> סוף.</p>`,
    );
  }
  return parts.join('');
}

const rows = (count, cell) => `<table>${Array.from({ length: count }, (_, i) => `<tr>${cell(i)}</tr>`).join('')}</table>`;

// `count` short paragraphs, each with a footnote (100,000 of them: 15 million characters).
function notesBody(count) {
  const parts = [];
  for (let i = 1; i <= count; i++) {
    parts.push(
      `<p>מיגו חזקה<span class="fn"><input type="checkbox" id="fn-${i}"><label for="fn-${i}">${i}</label>` +
        `<span class="fn-body">עיין ${i}.</span></span> סוף.</p>`,
    );
  }
  return parts.join('');
}

// Paragraphs of words and nothing else, about `size` characters.
function paragraphsBody(size) {
  const paragraph = `<p>${'מיגו במקום חזקה ויש להקשות על דבריהם ומתרץ בדרך אחרת וכך נראה להלכה '.repeat(6)}</p>`;
  return paragraph.repeat(Math.ceil(size / paragraph.length));
}


// name, body
const BODIES = [
  ['a short article', '<p>מיגו במקום חזקה</p>'],
  ['1 MB', longBody(1_000_000)],
  ['10 MB', longBody(10_000_000)],
  ['10 MB of paragraphs', paragraphsBody(10_000_000)],
  ['15 MB, 100,000 footnotes', notesBody(100_000)],
  ['5,000 headings', headingsBody(5_000)],
  ['20,000 headings', headingsBody(20_000)],
  ['8 cells of huge spans', rows(8, () => '<td colspan="1000" rowspan="65534">תא</td>')],
  ['a word of 1M letters, marks', `<p>${'ספיקא\u05B8\u0591'.repeat(150_000)}</p>`],
  ['100,000 line breaks', `<p>${'שורה<br>'.repeat(100_000)}</p>`],
  ['100,000 inline elements', `<p>${'<b>מילה</b> '.repeat(100_000)}</p>`],
  ['a table of 20,000 rows', rows(20_000, (i) => `<td>${i}</td><td>מיגו במקום חזקה</td>`)],
].map(([name, body], i) => ({ name, id: 900 + i, body: `${body}<p>${LAST}</p>` }));

// The archive: the sample content and the articles above, imported once, then kept while the
// bodies are the same.
async function archive() {
  const made = JSON.stringify(BODIES.map(({ id, body }) => [id, body.length]));
  if (fs.existsSync(READY) && fs.readFileSync(READY, 'utf8') === made) return;
  fs.rmSync(ARCHIVE_DIR, { recursive: true, force: true });
  const pack = await samplePack();
  const at = '2030-01-01T00:00:00Z';
  for (const { id, name, body } of BODIES) {
    pack.catalog.push(catalogRow({ id, title: `גוף: ${name}`, published_at: at, updated_at: at, size: body.length }));
    pack.bodies.push(bodyRow({ id, updated_at: at, body_html: body, body_text: 'מיגו' }));
  }
  pack.ids = pack.catalog.map((row) => row.id);
  const scratch = await tempDir('velmorin-bench-');
  try {
    const file = path.join(scratch.dir, 'bodies.velmorin');
    await writePack(pack, file);
    await run(EXE, ['--import', file, ARCHIVE_DIR], { maxBuffer: 1 << 20 });
  } finally {
    await scratch.remove();
  }
  fs.writeFileSync(READY, made);
}

// Goes to `hash` with a heartbeat running, and keeps in `window.__bench`, in milliseconds: the
// first text of the body or its table of contents in the view (from the change of address), End (from
// the first End key that arrives until the paragraph `last` is on screen), the body read (from the
// change of address), the longest pause between two beats of the page, and `done` two frames after
// all of them are in.
const OPEN = `const [hash, last] = arguments;
const run = { started: performance.now(), previous: performance.now(), longest: 0, beats: 0, first: null, pressed: null, end: null, read: null, done: false };
window.__bench = run;
const beat = () => {
  if (run.done) return;
  const now = performance.now();
  run.longest = Math.max(run.longest, now - run.previous);
  run.previous = now;
  run.beats += 1;
  setTimeout(beat, 0);
};
window.addEventListener('keydown', (event) => {
  if (event.key === 'End' && run.pressed === null) run.pressed = performance.now();
}, { capture: true });
const shown = () => {
  const p = [...document.querySelectorAll('#view .prose p')].at(-1);
  if (!p || p.textContent !== last) return false;
  const box = p.getBoundingClientRect();
  return box.bottom > 0 && box.top < innerHeight && box.bottom <= innerHeight + 1;
};
const look = () => {
  const now = performance.now();
  const prose = document.querySelector('#view .prose');
  if (prose && run.first === null && (prose.textContent.trim() !== '' || document.querySelector('#view .toc li'))) run.first = now - run.started;
  if (run.pressed !== null && run.end === null && shown()) run.end = now - run.pressed;
  if (prose && run.read === null && !prose.hasAttribute('aria-busy')) run.read = now - run.started;
  if (run.end !== null && run.read !== null) {
    requestAnimationFrame(() => requestAnimationFrame(() => {
      run.longest = Math.max(run.longest, performance.now() - run.previous);
      run.done = true;
    }));
    return;
  }
  requestAnimationFrame(look);
};
location.hash = hash;
setTimeout(beat, 0);
requestAnimationFrame(look);
return null;`;

// How long a round waits for a body, and for End to work, in milliseconds.
const DEADLINE_MS = 170_000;
const END_DEADLINE_MS = 60_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One opening of `body` in the window of `driver`: { first, end, read, longest } in milliseconds,
// Infinity for what did not come by its deadline.
async function measure(driver, body) {
  await driver.execute(OPEN, [`#/chabura/${body.id}`, LAST]);
  const state = () => driver.execute('return window.__bench');
  const started = Date.now();
  let run = await state();
  while (run.first === null && Date.now() - started < DEADLINE_MS) {
    await sleep(20);
    run = await state();
  }
  if (run.first !== null) {
    await driver.press([KEY.END]);
    let pressedAt = Date.now();
    const endBy = pressedAt + END_DEADLINE_MS;
    run = await state();
    while (!run.done && Date.now() - started < DEADLINE_MS && (run.end !== null || Date.now() < endBy)) {
      await sleep(50);
      if (run.end === null && Date.now() - pressedAt > 2000 && Date.now() < endBy) {
        await driver.press([KEY.END]);
        pressedAt = Date.now();
      }
      run = await state();
    }
  }
  await driver.execute('window.__bench.done = true; return null');
  const or = (value) => (value === null ? Infinity : value);
  return { first: or(run.first), end: or(run.end), read: or(run.read), longest: run.longest };
}

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const cell = (values) => {
  if (values.length === 0) return '-';
  const value = median(values);
  return value === Infinity ? 'never' : String(Math.round(value));
};
const row = (cells, widths) =>
  console.log(cells.map((c, i) => (i === 0 ? c.padEnd(widths[0]) : c.padStart(widths[i]))).join(' '));

const KEYS = ['first', 'end', 'read', 'longest'];

async function main() {
  if (NO_SIGNING_KEY) throw new Error(NO_SIGNING_KEY);
  await archive();
  console.log(`bodies, median of ${ROUNDS}; load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  const entries = [[path.relative(ROOT, EXE), EXE], ...(BEFORE ? [[BEFORE, BEFORE]] : [])];
  const windows = [];
  try {
    for (const [name, binary] of entries) {
      const window = await openWindow({ binary, prepare: (dir) => fs.promises.symlink(ARCHIVE_DIR, dir, 'dir') });
      await window.driver.request('POST', `/session/${window.driver.session}/timeouts`, { script: 200_000 });
      windows.push({ name, window });
    }
    const widths = [28, ...windows.flatMap(() => [7, 7, 7, 7])];
    row(['', ...windows.flatMap(({ name }) => [name.slice(-27), '', '', ''])], widths);
    row(['body (ms)', ...windows.flatMap(() => ['first', 'End', 'read', 'pause'])], widths);
    for (const body of BODIES.filter(({ name }) => ONLY === null || name.includes(ONLY))) {
      const times = windows.map(() => Object.fromEntries(KEYS.map((key) => [key, []])));
      for (let i = 0; i < ROUNDS; i++) {
        const order = windows.map((_, k) => k);
        if (i % 2) order.reverse();
        for (const k of order) {
          const { driver } = windows[k].window;
          await driver.execute(`location.hash = '#/import'; return null`);
          await driver.waitFor(`return document.querySelector('#view .prose') === null`, 60_000);
          const time = await measure(driver, body);
          for (const key of KEYS) times[k][key].push(time[key]);
        }
      }
      row([body.name, ...times.flatMap((t) => KEYS.map((key) => cell(t[key])))], widths);
    }
    console.log(`load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  } finally {
    for (const { window } of windows) await window.close();
  }
}

await main();
