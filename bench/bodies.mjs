// Times the article page's bodies in the real window: articles whose bodies are long (1 MB and
// 10 MB of paragraphs with footnotes and headings), dense (5,000 and 20,000 headings each with a
// footnote), or of a hostile shape (table cells of huge spans, a word of a million letters with
// marks, 100,000 line breaks, 100,000 inline elements, a table of 20,000 rows), imported with
// `velmorin --import` from a pack signed with the build's key. For each, from the change of address
// (taken in the page, performance.now()): the first text of the body on screen, the whole body
// written (its last paragraph in the view and, with headings, every entry of its table of
// contents), and the page's longest pause meanwhile (a heartbeat of zero-delay timers).
//
//   node bench/bodies.mjs [rounds] [--before <executable>] [--only <text>]
//
// --before runs a second executable (the code before a change, say) in a window of its own beside
// the first, on the same archive, the two taking turns round by round, and prints both side by
// side. --only measures the bodies whose name holds the text. Goals on an idle machine: a 10 MB body's first text within 1 s and whole within 8 s; no
// pause over 250 ms for a 1 MB body; 20,000 headings with their footnotes whole within 3 s, and
// within six times the time of 5,000. The archive is kept in build/bench/bodies/.

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { EXE, ROOT, openWindow, tempDir } from '../tests/e2e/harness.mjs';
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
        `<p>מיגו במקום חזקה ויש להקשות<span class="fn"><input type="checkbox" id="fn-${i}">` +
        `<label for="fn-${i}">${i}</label><span class="fn-body">עיין בתוספות ${i}.</span></span> סוף.</p>`,
    );
  }
  return parts.join('');
}

const rows = (count, cell) => `<table>${Array.from({ length: count }, (_, i) => `<tr>${cell(i)}</tr>`).join('')}</table>`;

// name, body, entries of its table of contents
const BODIES = [
  ['1 MB', longBody(1_000_000)],
  ['10 MB', longBody(10_000_000)],
  ['5,000 headings', headingsBody(5_000), 5_000],
  ['20,000 headings', headingsBody(20_000), 20_000],
  ['8 cells of huge spans', rows(8, () => '<td colspan="1000" rowspan="65534">תא</td>')],
  ['a word of 1M letters, marks', `<p>${'ספיקא\u05B8\u0591'.repeat(150_000)}</p>`],
  ['100,000 line breaks', `<p>${'שורה<br>'.repeat(100_000)}</p>`],
  ['100,000 inline elements', `<p>${'<b>מילה</b> '.repeat(100_000)}</p>`],
  ['a table of 20,000 rows', rows(20_000, (i) => `<td>${i}</td><td>מיגו במקום חזקה</td>`)],
].map(([name, body, entries = 0], i) => ({ name, id: 900 + i, body: `${body}<p>${LAST}</p>`, entries }));

// The archive: the sample content and the articles above, imported once, then kept.
async function archive() {
  if (fs.existsSync(READY)) return;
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
  fs.writeFileSync(READY, '');
}

// Goes to `hash` and gives, in milliseconds from the change of address: the first text of the
// body in the view, the whole body written, and the longest pause between two beats of the page
// meanwhile (with the number of beats).
const OPEN = `const [hash, last, entries] = arguments;
return new Promise((resolve, reject) => {
  const started = performance.now();
  let previous = started;
  let longest = 0;
  let beats = 0;
  let first = null;
  let done = false;
  const beat = () => {
    if (done) return;
    const now = performance.now();
    longest = Math.max(longest, now - previous);
    previous = now;
    beats += 1;
    setTimeout(beat, 0);
  };
  setTimeout(beat, 0);
  const deadline = setTimeout(() => { done = true; reject(new Error('not whole: ' + hash)); }, 170000);
  const look = () => {
    const prose = document.querySelector('#view .prose');
    if (prose && first === null && prose.firstChild) first = performance.now() - started;
    const whole = prose && prose.lastElementChild && prose.lastElementChild.textContent === last &&
      (entries === 0 || document.querySelectorAll('#view .toc li').length === entries);
    if (!whole) return requestAnimationFrame(look);
    const now = performance.now();
    longest = Math.max(longest, now - previous);
    done = true;
    clearTimeout(deadline);
    resolve({ first, whole: now - started, longest, beats });
  };
  requestAnimationFrame(look);
  location.hash = hash;
});`;

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const cell = (values) => {
  if (values.length === 0) return '-';
  const value = median(values);
  return value === Infinity ? '>170000' : String(Math.round(value));
};
const row = (cells, widths) =>
  console.log(cells.map((c, i) => (i === 0 ? c.padEnd(widths[0]) : c.padStart(widths[i]))).join(' '));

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
    const widths = [30, ...windows.flatMap(() => [9, 9, 9])];
    row(['', ...windows.flatMap(({ name }) => [name.slice(-27), '', ''])], widths);
    row(['body (ms)', ...windows.flatMap(() => ['first', 'whole', 'pause'])], widths);
    for (const body of BODIES.filter(({ name }) => ONLY === null || name.includes(ONLY))) {
      const times = windows.map(() => ({ first: [], whole: [], longest: [] }));
      for (let i = 0; i < ROUNDS; i++) {
        const order = windows.map((_, k) => k);
        if (i % 2) order.reverse();
        for (const k of order) {
          const { driver } = windows[k].window;
          await driver.execute(`location.hash = '#/import'; return null`);
          await driver.waitFor(`return document.querySelector('#view .prose') === null`, 60_000);
          try {
            const time = await driver.execute(OPEN, [`#/chabura/${body.id}`, LAST, body.entries], 200_000);
            for (const key of ['first', 'whole', 'longest']) if (time[key] !== null) times[k][key].push(time[key]);
          } catch (error) {
            // A body not whole by the deadline: its whole time is the deadline's, at least.
            if (!String(error.message).includes('not whole')) throw error;
            times[k].whole.push(Infinity);
          }
        }
      }
      row([body.name, ...times.flatMap((t) => [cell(t.first), cell(t.whole), cell(t.longest)])], widths);
    }
    console.log(`load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  } finally {
    for (const { window } of windows) await window.close();
  }
}

await main();
