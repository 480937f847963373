// Times the page in the real window over a generated archive of 50,000 articles (the search
// benchmark's archive, bench/archive.mjs), imported with `velmorin --import` from a pack signed
// with the build's key, the window opened under Xvfb through WebKitWebDriver. Every time is taken
// in the page (performance.now()):
//   - start: from the navigation start to the home page written, over several starts;
//   - browsing views: from the change of address to the view written (its first part, for a long
//     list), to its second frame (the first frame that shows it has been drawn) and to the whole
//     list written (its last article in the view), for the home page, the tractate grid, the
//     tractate and the topic with the most articles, the topic index and the longest article;
//   - the search benchmark's queries: the full-text statement as the search engine sends it through
//     the `query` command, and the search view from the change of address to the view written.
//
//   node bench/window.mjs [articles] [rounds] [starts] [--views] [--before <executable>]
//
// --views measures the browsing views alone. --before runs a second executable (the code before a
// change, say) in a window of its own beside the first, on the same archive, the two taking turns
// round by round at every browsing view, and prints both side by side.
//
// Goals on an idle machine: full-text statement median under 20 ms and worst under 100 ms; search
// view written, worst under 200 ms; home page within 300 ms of the navigation start; every browsing
// view on screen (its second frame) within 1 s; the tractate and the topic with the most articles:
// first part written within 150 ms, on screen within 300 ms, whole list written within 1 s, worst.
// The imported archive is kept in build/bench/window-<articles>/ and used again by later runs.

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { normalize } from '../web/hebrew.js';
import { buildMatch } from '../web/fulltext.js';
import { filterSql, textHitsSql } from '../web/search.js';
import { EXE, RECORD_COMMANDS, ROOT, openWindow, tempDir } from '../tests/e2e/harness.mjs';
import { NO_SIGNING_KEY, signPack } from '../tests/e2e/packs.mjs';
import { ABBREVIATIONS, QUERIES, writePackDocument } from './archive.mjs';

const args = process.argv.slice(2);
const VIEWS_ONLY = args.includes('--views');
const beforeAt = args.indexOf('--before');
const BEFORE = beforeAt >= 0 ? path.resolve(args[beforeAt + 1]) : null;
const numbers = args.filter((arg, i) => !arg.startsWith('--') && (beforeAt < 0 || i !== beforeAt + 1));
const ARTICLES = Number(numbers[0] ?? 50_000);
const ROUNDS = Number(numbers[1] ?? 15);
const STARTS = Number(numbers[2] ?? 5);
const ARCHIVE_DIR = path.join(ROOT, 'build', 'bench', `window-${ARTICLES}`);
const READY = path.join(ARCHIVE_DIR, 'generated.json');

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------------------------------------
// The archive

// The imported archive: made once (generated, signed, imported), then kept.
async function archive() {
  if (fs.existsSync(READY)) return JSON.parse(fs.readFileSync(READY, 'utf8'));
  fs.rmSync(ARCHIVE_DIR, { recursive: true, force: true });
  const scratch = await tempDir('velmorin-bench-');
  try {
    const json = path.join(scratch.dir, 'archive.json');
    let started = performance.now();
    const found = writePackDocument(json, ARTICLES);
    const seconds = (from) => ((performance.now() - from) / 1000).toFixed(1);
    console.log(`generated ${ARTICLES} articles (${fs.statSync(json).size} bytes) in ${seconds(started)} s`);
    const pack = path.join(scratch.dir, 'archive.velmorin');
    await signPack(json, pack);
    fs.rmSync(json);
    started = performance.now();
    await run(EXE, ['--import', pack, ARCHIVE_DIR], { maxBuffer: 1 << 20 });
    console.log(`imported in ${seconds(started)} s`);
    fs.writeFileSync(READY, JSON.stringify(found));
    return found;
  } finally {
    await scratch.remove();
  }
}

// ---------------------------------------------------------------------------------------------
// In the page

// Changes the address to `hash` and gives the milliseconds to the view written (the view
// element's children replaced) and to the second frame after it. The time to the whole view
// written (once the view holds `items` articles, one of class `item` each, at the end of the
// script that wrote the last of them) is left for WHOLE, so that the first two are kept when the
// program ends before the whole list is written.
const NAVIGATE = `const [hash, items = 0] = arguments;
const view = document.getElementById('view');
const articles = view.getElementsByClassName('item');
let wholeWritten;
window.__whole = new Promise((resolve) => (wholeWritten = resolve));
return new Promise((resolve, reject) => {
  const started = performance.now();
  const whole = new MutationObserver(() => {
    if (articles.length < items) return;
    whole.disconnect();
    wholeWritten(performance.now() - started);
  });
  const observer = new MutationObserver(() => {
    observer.disconnect();
    clearTimeout(timer);
    const written = performance.now() - started;
    if (articles.length >= items) wholeWritten(written);
    else whole.observe(view, { childList: true, subtree: true });
    requestAnimationFrame(() =>
      requestAnimationFrame(() => resolve({ written, frame: performance.now() - started })));
  });
  const timer = setTimeout(() => {
    observer.disconnect();
    reject(new Error('no view written for ' + hash));
  }, 20000);
  observer.observe(view, { childList: true });
  window.location.hash = hash;
});`;

// The milliseconds from the last NAVIGATE's change of address to its whole view written.
const WHOLE = `return Promise.race([window.__whole, new Promise((resolve, reject) =>
  setTimeout(() => reject(new Error('the whole view was not written')), 100000))]);`;

// Runs one statement through the page's bridge `rounds` times; the milliseconds of each round and
// the number of rows.
const STATEMENT = `const [sql, params, rounds] = arguments;
return (async () => {
  const times = [];
  let rows = 0;
  for (let i = 0; i < rounds; i++) {
    const started = performance.now();
    rows = (await window.__velmorin.invoke('query', { sql, params })).length;
    times.push(performance.now() - started);
  }
  return { times, rows };
})();`;

// Whether every command that the page sent has been answered.
const IDLE = 'return window.__sent.length === window.__answered.length;';
const TWO_FRAMES = `return new Promise((resolve) =>
  requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));`;

// The navigation start to the view written of the window's first render.
const FIRST_VIEW = `const marks = performance.getEntriesByName('view-written');
return marks.length ? marks[0].startTime : null;`;

// ---------------------------------------------------------------------------------------------
// Figures

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => value.toFixed(1);
const row = (cells, widths) =>
  console.log(
    cells.map((cell, i) => (i === 0 ? cell.padEnd(widths[0]) : cell.padStart(widths[i]))).join(' '),
  );
// The median and the worst of `values`, as table cells.
const spread = (values) => [ms(median(values)), ms(Math.max(...values))];

async function settle(driver) {
  await driver.waitFor(IDLE, 30_000);
  await driver.execute(TWO_FRAMES);
}

// A window of `binary` on the archive: the application's folder is the kept archive's.
function openOnArchive(binary = EXE) {
  return openWindow({ binary, prepare: (appDir) => fs.promises.symlink(ARCHIVE_DIR, appDir, 'dir') });
}

// Opens the window of `entry` ({ binary }) as `entry.window`, recording the commands it sends.
async function reopen(entry) {
  entry.window = await openOnArchive(entry.binary);
  const { driver } = entry.window;
  // A long list on a loaded machine may take longer than the driver's 30 s for a script.
  await driver.request('POST', `/session/${driver.session}/timeouts`, { script: 120_000 });
  await driver.execute(RECORD_COMMANDS);
  await settle(driver);
}

// Whether the window's session still answers (WebKitWebDriver ends it when the program ends).
async function answers(driver) {
  try {
    await driver.execute('return true;');
    return true;
  } catch {
    return false;
  }
}

// The browsing views, each reached from the import page (which reads nothing), in every window,
// the windows taking turns round by round; for each view a row of the median and worst of each
// window's times, side by side. A window whose program ends during a round is opened again, what
// the round had measured kept; the rounds that ended so follow the table.
async function browsingViews(windows, found) {
  const views = [
    ['home page', '#/'],
    ['tractate grid', '#/shas'],
    [`tractate ${found.tractate[0]} (${found.tractate[1]})`, `#/shas/${found.tractate[0]}`, found.tractate[1]],
    [`topic (${found.topic[1]})`, `#/topics/${encodeURIComponent(found.topic[0])}`, found.topic[1]],
    ['topic index', '#/topics'],
    [`article ${found.longest.id}`, `#/chabura/${found.longest.id}`],
  ];
  const widths = [34, ...windows.flatMap(() => [9, 9, 9, 9, 9, 9])];
  console.log();
  row(['', ...windows.flatMap(({ name }) => [name, '', '', '', '', ''])], widths);
  row(['view', ...windows.flatMap(() => ['written', 'worst', 'frame 2', 'worst', 'whole', 'worst'])], widths);
  const ended = [];
  for (const [name, hash, items = 0] of views) {
    const times = windows.map(() => ({ written: [], frame: [], whole: [] }));
    for (let i = 0; i < Math.min(ROUNDS, 7); i++) {
      const order = windows.map((_, k) => k);
      if (i % 2) order.reverse();
      for (const k of order) {
        const { driver } = windows[k].window;
        try {
          await driver.execute(NAVIGATE, ['#/import']);
          await settle(driver);
          const time = await driver.execute(NAVIGATE, [hash, items]);
          times[k].written.push(time.written);
          times[k].frame.push(time.frame);
          times[k].whole.push(await driver.execute(WHOLE, [], 120_000));
          await settle(driver);
        } catch (error) {
          if (await answers(driver)) throw error;
          ended.push(`${windows[k].name} ended during ${name}, round ${i + 1}: ${error.message}`);
          await windows[k].window.close();
          await reopen(windows[k]);
        }
      }
    }
    const cells = (values) => (values.length ? spread(values) : ['-', '-']);
    row([name, ...times.flatMap((t) => [...cells(t.written), ...cells(t.frame), ...cells(t.whole)])], widths);
  }
  for (const line of ended) console.log(line);
}

async function main() {
  if (NO_SIGNING_KEY) throw new Error(NO_SIGNING_KEY);
  const found = await archive();
  console.log(
    `${ARTICLES} articles; largest tractate ${found.tractate[0]} (${found.tractate[1]}), ` +
      `largest topic ${found.topic[0]} (${found.topic[1]}), longest body article ${found.longest.id} ` +
      `(${found.longest.size} characters); load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`,
  );

  // Starts: the home page of a fresh window, after one untimed start (which brings an archive of
  // an older schema up to date and the file into the system's cache).
  const starts = [];
  for (let i = 0; i <= STARTS && !VIEWS_ONLY; i++) {
    await sleep(2000); // the last window's processes gone
    const window = await openOnArchive();
    try {
      if (i > 0) starts.push(await window.driver.execute(FIRST_VIEW));
    } finally {
      await window.close();
    }
  }
  if (starts.length > 0) {
    console.log(
      `\nstart to home page written: ${starts.map(ms).join(', ')} ms (median ${ms(median(starts))}, ` +
        `worst ${ms(Math.max(...starts))})`,
    );
  }

  const windows = [];
  try {
    for (const [name, binary] of [[path.relative(ROOT, EXE), EXE], ...(BEFORE ? [[BEFORE, BEFORE]] : [])]) {
      const entry = { name, binary, window: null };
      await reopen(entry);
      windows.push(entry);
    }
    await browsingViews(windows, found);
    console.log(`load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
    if (VIEWS_ONLY) return;
    const { driver } = windows[0].window;

    // The search benchmark's queries: the full-text statement, then the whole view.
    const pairs = ABBREVIATIONS.map(([abbr, expansion]) => ({
      from: normalize(abbr),
      to: normalize(expansion),
    }));
    const noFilter = filterSql({}, 'a');
    const statementTimes = [];
    const viewTimes = [];
    console.log();
    const searchWidths = [16, 6, 8, 8, 8, 8];
    row(['kind', 'hits', 'fts med', 'worst', 'view med', 'worst'], searchWidths);
    for (const [kind, text] of QUERIES) {
      const match = buildMatch(text, pairs);
      const statement = await driver.execute(
        STATEMENT,
        [textHitsSql(noFilter), [match.match], ROUNDS + 1],
        120_000,
      );
      const times = statement.times.slice(1); // the first warms the statement
      statementTimes.push(...times);
      const views = [];
      for (let i = 0; i < ROUNDS; i++) {
        // Every round changes the address: the same search, with and without its page number.
        const params = new URLSearchParams({ q: text });
        if (i % 2) params.set('page', '1');
        const time = await driver.execute(NAVIGATE, [`#/search?${params}`]);
        views.push(time.written);
        await settle(driver);
      }
      viewTimes.push(...views);
      row(
        [kind, String(statement.rows), ...spread(times), ...spread(views), `  ${text}`],
        [...searchWidths, 0],
      );
    }
    console.log(
      `\nfull-text statement, all ${statementTimes.length}: median ${ms(median(statementTimes))} ms, ` +
        `worst ${ms(Math.max(...statementTimes))} ms`,
    );
    console.log(
      `search view written, all ${viewTimes.length}: median ${ms(median(viewTimes))} ms, ` +
        `worst ${ms(Math.max(...viewTimes))} ms`,
    );
  } finally {
    for (const { window } of windows) await window.close();
  }
}

await main();
