// Times the page in the real window over a generated archive of 50,000 articles (the search
// benchmark's archive, bench/archive.mjs), imported with `velmorin --import` from a pack signed
// with the build's key, the window opened under Xvfb through WebKitWebDriver. Every time is taken
// in the page (performance.now()):
//   - start: from the navigation start to the home page written, over several starts;
//   - browsing views: from the change of address to the view written (its first screen, for a
//     long list) and to its second frame (the first frame that shows it has been drawn), for the
//     home page, the tractate grid, the tractate and the topic with the most articles, the topic
//     index and the longest article; for the two lists, End pressed 200 ms after the change of
//     address to the list's true last row on screen, and the longest pause between two frames
//     while the page scrolls from top to end a screen a frame;
//   - the search benchmark's queries: the full-text statement as the search engine sends it through
//     the `query` command, and the search view from the change of address to the view written;
//   - with --lists, the two long lists by keyboard: Tab held (real key events 45 ms apart, about
//     key repeat) from the first row for TAB_PRESSES presses, and Shift+Tab held from the
//     row of that number back, each giving the rows the focus went through, one by one, before it
//     left the list or skipped a row; and the place kept: the follow button pressed with the list
//     scrolled to its middle, the scroll position once the view is written anew. Each window has a
//     copy of the archive of its own for this (in download mode "chosen"), which is dropped after.
//
//   node bench/window.mjs [articles] [rounds] [starts] [--views | --lists] [--before <executable>]
//
// --views measures the browsing views alone, --lists the long lists by keyboard alone. --before runs
// a second executable (the code before a change, say) in a window of its own beside the first, on
// the same archive, the two taking turns round by round at every browsing view, and prints both
// side by side.
//
// Goals on an idle machine: full-text statement median under 20 ms and worst under 100 ms; search
// view written, worst under 200 ms; home page within 300 ms of the navigation start; every browsing
// view on screen (its second frame) within 1 s; the tractate and the topic with the most articles:
// first screen written within 150 ms, on screen within 300 ms; End at 200 ms shows the true last
// row within 500 ms; no pause over 100 ms while scrolling from top to end.
// The imported archive is kept in build/bench/window-<articles>/ and used again by later runs.

import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { normalize } from '../web/hebrew.js';
import { buildMatch } from '../web/fulltext.js';
import { filterSql, textHitsSql } from '../web/search.js';
import {
  CALL,
  EXE,
  FOCUS_FOLLOW_MID_LIST,
  FOCUS_LIST_ROW,
  KEY,
  RECORD_COMMANDS,
  ROOT,
  openWindow,
  tabTrail,
  tempDir,
} from '../tests/e2e/harness.mjs';
import { NO_SIGNING_KEY, signPack } from '../tests/e2e/packs.mjs';
import { ABBREVIATIONS, QUERIES, writePackDocument } from './archive.mjs';

const args = process.argv.slice(2);
const VIEWS_ONLY = args.includes('--views');
const LISTS_ONLY = args.includes('--lists');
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
// element's children replaced) and to the second frame after it. For a long list (`lastId`, the id
// of its last article), the reader presses End `END_AT` ms after the change of address, or once the
// view is written if that comes later (the page scrolled to its end, once): the milliseconds from
// then to the list's true last row on screen are left for END, null when it is not there within
// END_WAIT ms (a list that ends short of its end).
const END_AT = 200;
const END_WAIT = 10_000;
const NAVIGATE = `const [hash, lastId = null] = arguments;
const view = document.getElementById('view');
let endReached;
window.__end = new Promise((resolve) => (endReached = resolve));
const root = document.documentElement;
const lastOnScreen = () => {
  const link = view.querySelector('a[href="#/chabura/' + lastId + '"]');
  if (!link) return false;
  const rect = link.closest('li').getBoundingClientRect();
  return rect.height > 0 && rect.top >= 0 && rect.bottom <= innerHeight + 1;
};
return new Promise((resolve, reject) => {
  const started = performance.now();
  let viewWritten;
  const written = new Promise((resolve) => (viewWritten = resolve));
  if (lastId !== null) {
    setTimeout(async () => {
      await written;
      window.scrollTo(0, root.scrollHeight);
      const pressed = performance.now();
      const check = () => {
        if (lastOnScreen()) endReached(performance.now() - pressed);
        else if (performance.now() - pressed > ${END_WAIT}) endReached(null);
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    }, ${END_AT});
  } else {
    endReached(null);
  }
  const observer = new MutationObserver(() => {
    observer.disconnect();
    clearTimeout(timer);
    const writtenAt = performance.now() - started;
    viewWritten();
    requestAnimationFrame(() =>
      requestAnimationFrame(() => resolve({ written: writtenAt, frame: performance.now() - started })));
  });
  const timer = setTimeout(() => {
    observer.disconnect();
    reject(new Error('no view written for ' + hash));
  }, 20000);
  observer.observe(view, { childList: true });
  window.location.hash = hash;
});`;

// The milliseconds from the last NAVIGATE's End to its list's true last row on screen, or null.
const END = `return window.__end;`;

// Once the list of `items` articles is written whole (a list written as a window: once its
// element is as tall as all its rows, every command answered), scrolls from the top of the page to
// its end SCROLL_SCREENS screens a frame, as a quick drag of the scroll bar does, and gives the
// longest time between two frames, in milliseconds, and the number of frames.
const SCROLL_SCREENS = 3;
const SCROLL = `const [items] = arguments;
const view = document.getElementById('view');
const root = document.documentElement;
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
return (async () => {
  const deadline = performance.now() + 120000;
  while (view.getElementsByClassName('item').length < items
      && !(view.querySelector('ul.rows') && window.__sent.length === window.__answered.length)) {
    if (performance.now() > deadline) throw new Error('the list was not written whole');
    await frame();
  }
  window.scrollTo(0, 0);
  await frame();
  await frame();
  let last = await frame();
  let longest = 0;
  let frames = 0;
  while (scrollY + innerHeight < root.scrollHeight - 1) {
    window.scrollBy(0, ${SCROLL_SCREENS} * innerHeight);
    const now = await frame();
    longest = Math.max(longest, now - last);
    last = now;
    frames += 1;
  }
  return { longest, frames };
})();`;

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

// A window of `binary` on the archive: the application's folder is the kept archive's, or, with
// `copy`, a copy of it that the window may change.
function openOnArchive(binary = EXE, { copy = false } = {}) {
  const prepare = copy
    ? (appDir) => fs.promises.cp(ARCHIVE_DIR, appDir, { recursive: true })
    : (appDir) => fs.promises.symlink(ARCHIVE_DIR, appDir, 'dir');
  return openWindow({ binary, prepare });
}

// Opens the window of `entry` ({ binary }) as `entry.window`, recording the commands it sends.
async function reopen(entry) {
  entry.window = await openOnArchive(entry.binary, { copy: entry.copy });
  const { driver } = entry.window;
  // A long list on a loaded machine may take longer than the driver's 30 s for a script, and a
  // scroll through a list written whole several minutes.
  await driver.request('POST', `/session/${driver.session}/timeouts`, { script: 600_000 });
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

// The statement that gives the last article of a list: the list's own order, reversed.
const LAST_OF_TRACTATE =
  'SELECT a.id FROM articles a WHERE a.masechta = ? ORDER BY a.daf_sort DESC, a.published_at ASC, a.id DESC LIMIT 1';
const LAST_OF_TOPIC =
  'SELECT a.id FROM articles a WHERE EXISTS (SELECT 1 FROM json_each(a.topics) t WHERE t.value = ?)\n' +
  'ORDER BY a.published_at ASC, a.id DESC LIMIT 1';
const FIRST_ROW = `const [sql, params] = arguments;
return window.__velmorin.invoke('query', { sql, params }).then((rows) => rows[0]);`;

// The browsing views, each reached from the import page (which reads nothing), in every window,
// the windows taking turns round by round; for each view a row of the median and worst of each
// window's times, side by side. For the tractate and the topic with the most articles, also the
// time from End to the list's true last row on screen ("never" when it was not there within
// END_WAIT ms), and the longest pause between two frames of a scroll from the top to the end.
// A window whose program ends during a round is opened again, what the round had measured kept;
// the rounds that ended so follow the table.
async function browsingViews(windows, found) {
  const { driver: first } = windows[0].window;
  const lastOf = async (sql, param) => (await first.execute(FIRST_ROW, [sql, [param]])).id;
  const views = [
    ['home page', '#/'],
    ['tractate grid', '#/shas'],
    [
      `tractate ${found.tractate[0]} (${found.tractate[1]})`,
      `#/shas/${found.tractate[0]}`,
      found.tractate[1],
      await lastOf(LAST_OF_TRACTATE, found.tractate[0]),
    ],
    [
      `topic (${found.topic[1]})`,
      `#/topics/${encodeURIComponent(found.topic[0])}`,
      found.topic[1],
      await lastOf(LAST_OF_TOPIC, found.topic[0]),
    ],
    ['topic index', '#/topics'],
    [`article ${found.longest.id}`, `#/chabura/${found.longest.id}`],
  ];
  const widths = [34, ...windows.flatMap(() => [9, 9, 9, 9, 9, 9, 9, 9])];
  console.log();
  row(['', ...windows.flatMap(({ name }) => [name, '', '', '', '', '', '', ''])], widths);
  row(
    ['view', ...windows.flatMap(() => ['written', 'worst', 'frame 2', 'worst', 'end', 'worst', 'pause', 'worst'])],
    widths,
  );
  const ended = [];
  for (const [name, hash, items = 0, lastId = null] of views) {
    const times = windows.map(() => ({ written: [], frame: [], end: [], pause: [] }));
    for (let i = 0; i < Math.min(ROUNDS, 7); i++) {
      const order = windows.map((_, k) => k);
      if (i % 2) order.reverse();
      for (const k of order) {
        const { driver } = windows[k].window;
        try {
          await driver.execute(NAVIGATE, ['#/import']);
          await settle(driver);
          const time = await driver.execute(NAVIGATE, [hash, lastId]);
          times[k].written.push(time.written);
          times[k].frame.push(time.frame);
          if (lastId !== null) {
            const end = await driver.execute(END, [], END_WAIT + 30_000);
            times[k].end.push(end ?? Infinity);
            const scroll = await driver.execute(SCROLL, [items], 620_000);
            times[k].pause.push(scroll.longest);
          }
          await settle(driver);
        } catch (error) {
          if (await answers(driver)) throw error;
          ended.push(`${windows[k].name} ended during ${name}, round ${i + 1}: ${error.message}`);
          await windows[k].window.close();
          await reopen(windows[k]);
        }
      }
    }
    const cells = (values) =>
      values.length ? spread(values).map((cell) => (cell === 'Infinity' ? 'never' : cell)) : ['-', '-'];
    row(
      [name, ...times.flatMap((t) => [...cells(t.written), ...cells(t.frame), ...cells(t.end), ...cells(t.pause)])],
      widths,
    );
  }
  for (const line of ended) console.log(line);
}

// ---------------------------------------------------------------------------------------------
// The long lists by keyboard

const TAB_PRESSES = 300;

// Opens the list at `hash` from the import page and waits until it is read whole (the size of its
// rows says all its articles, every command answered) and drawn.
const LIST_WHOLE = `const [total] = arguments;
const row = document.querySelector('#view ul.rows > li.item');
return row !== null && row.getAttribute('aria-setsize') === String(total)
  && window.__sent.length === window.__answered.length;`;

// Presses Tab (with Shift when `back`) `presses` times, 45 ms apart, with real key events, and gives
// the number of rows the focus went through one by one, from the row focused, before it left the
// list or skipped one.
async function tabHeld(window, presses, back) {
  const trail = await tabTrail(window, presses, back);
  let rows = 1;
  while (rows < trail.length && trail[rows] === trail[rows - 1] + (back ? -1 : 1)) rows++;
  return rows - 1;
}

// Times from now on every read of the archive that carries more than one parameter (a page of a
// long list's rest, or the rest read whole after its first rows: OFFSET and its one parameter are
// told apart by the statement's text), from its sending to its answer, in `window.__restReads`.
const TIME_REST_READS = `if (!window.__timingReads) {
  window.__timingReads = true;
  const channel = window.webkit.messageHandlers.velmorin;
  const post = channel.postMessage.bind(channel);
  channel.postMessage = (message) => {
    const { cmd, args } = JSON.parse(message);
    const answer = post(message);
    const rest = cmd === 'query' && (args.params.length > 1 || args.sql.includes('OFFSET'));
    if (rest) {
      const started = performance.now();
      const done = () => window.__restReads.push(performance.now() - started);
      Promise.resolve(answer).then(done, done);
    }
    return answer;
  };
}
window.__restReads = [];
return true;`;

// The follow button pressed (Enter, the focus on it) with the list scrolled to its middle: the
// scroll position before, and after the view is written anew.
async function placeKept(driver) {
  const on = await driver.execute(`return document.querySelector('#view button[data-action="follow"]').dataset.on;`);
  const before = await driver.execute(FOCUS_FOLLOW_MID_LIST);
  await driver.press([KEY.ENTER]);
  await driver.waitFor(`const button = document.querySelector('#view button[data-action="follow"]');
    return button !== null && button.dataset.on !== ${JSON.stringify(on)} && !button.disabled;`, 120_000);
  await driver.execute(TWO_FRAMES);
  const after = await driver.execute('return scrollY;');
  return { before, after };
}

// The long lists by keyboard in every window, the windows taking turns round by round: for each
// list, rows passed by Tab held and by Shift+Tab held (median and fewest), and the scroll position
// after following from the middle (its share of the position before: 1 kept, 0 lost).
async function listsByKeyboard(windows, found) {
  const lists = [
    [`tractate ${found.tractate[0]} (${found.tractate[1]})`, `#/shas/${found.tractate[0]}`, found.tractate[1]],
    [`topic (${found.topic[1]})`, `#/topics/${encodeURIComponent(found.topic[0])}`, found.topic[1]],
  ];
  for (const { window } of windows) {
    await window.driver.execute(CALL, ['set_download_mode', { mode: 'chosen' }]);
    await settle(window.driver);
  }
  const widths = [34, ...windows.flatMap(() => [9, 9, 9, 9, 9, 9, 7, 9, 9])];
  console.log(`\nTab held, ${TAB_PRESSES} presses 45 ms apart: rows passed before the focus left the list; ` +
    'place kept: scroll position after follow / before; the rest: its reads, and the longest (ms, from sending to answer)');
  row(['', ...windows.flatMap(({ name }) => [name, '', '', '', '', '', '', '', ''])], widths);
  row(['list', ...windows.flatMap(() => ['Tab', 'fewest', 'S+Tab', 'fewest', 'kept', 'least', 'reads', 'longest', 'worst'])], widths);
  for (const [name, hash, total] of lists) {
    const times = windows.map(() => ({ tab: [], back: [], kept: [], reads: [], read: [] }));
    for (let i = 0; i < Math.min(ROUNDS, 5); i++) {
      const order = windows.map((_, k) => k);
      if (i % 2) order.reverse();
      for (const k of order) {
        const { driver } = windows[k].window;
        await driver.execute(NAVIGATE, ['#/import']);
        await settle(driver);
        await driver.execute(TIME_REST_READS);
        await driver.execute(NAVIGATE, [hash]);
        await driver.waitFor(LIST_WHOLE.replace('arguments', `[${total}]`), 300_000);
        const reads = await driver.execute('return window.__restReads;');
        times[k].reads.push(reads.length);
        times[k].read.push(Math.max(...reads));
        await driver.execute(FOCUS_LIST_ROW, [1]);
        times[k].tab.push(await tabHeld(windows[k].window, TAB_PRESSES, false));
        await driver.execute(FOCUS_LIST_ROW, [TAB_PRESSES]);
        times[k].back.push(await tabHeld(windows[k].window, TAB_PRESSES, true));
        const { before, after } = await placeKept(driver);
        times[k].kept.push(after / before);
        await settle(driver);
      }
    }
    const low = (values) => [String(median(values)), String(Math.min(...values))];
    const share = (values) => [median(values).toFixed(2), Math.min(...values).toFixed(2)];
    row([name, ...times.flatMap((t) => [...low(t.tab), ...low(t.back), ...share(t.kept), String(median(t.reads)), ...spread(t.read)])], widths);
  }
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
  for (let i = 0; i <= STARTS && !VIEWS_ONLY && !LISTS_ONLY; i++) {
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
      const entry = { name, binary, window: null, copy: LISTS_ONLY };
      await reopen(entry);
      windows.push(entry);
    }
    if (LISTS_ONLY) {
      await listsByKeyboard(windows, found);
      console.log(`load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
      return;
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
