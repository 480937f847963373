// The synchronisation schedule and the footer's status line. The back end synchronises only when
// asked (`sync_now`); this module asks at start, every 15 minutes and whenever the window comes
// back online, runs at most one synchronisation at a time (every caller shares the running one),
// and draws how much of the archive is on the computer, when it was last brought up to date, the
// connection state, how many sendings wait, and a button that synchronises at once.
//
// Module state, written only by `runSync`, for the page's life.
import { errorText, invoke } from './bridge.js';
import { FIRST_RUN_IMPORTING, FIRST_RUN_IMPORT_TEXT, first } from './query.js';
import { KV } from './kv-keys.js';
import { errorDetail, escapeHtml } from './markup.js';

export const SYNC_INTERVAL = 900_000;
// The error text of a synchronisation that could not reach the site at all.
export const NO_CONNECTION = 'אין חיבור לאתר.';

let syncInFlight = null; // the promise of the running synchronisation, or null
let connected = null; // outcome of the last finished one: null (none yet), true, false
let syncError = ''; // the error text of the last failed one
// The markup last written into each status element. The line is redrawn after every render, and a
// live region rewritten with the same text would be read out again.
const written = new WeakMap();

// The counts of a Report that say something changed (its cursor does not).
const CHANGES = ['added', 'updated', 'removed', 'bodies', 'sent', 'failed'];

// Stored bodies are counted from the archive's index of them: count(body_html) would read every
// body of the archive, and even a test of the column every article's row.
const STATUS_SQL =
  `SELECT count(*) AS n, (SELECT count(*) FROM articles WHERE body_html IS NOT NULL) AS d, (SELECT value FROM kv WHERE key = '${KV.syncedAt}') AS synced,\n` +
  `(SELECT value FROM kv WHERE key = '${KV.cursor}') AS cursor, (SELECT count(*) FROM outbox) AS waiting,\n` +
  `${FIRST_RUN_IMPORTING} FROM articles`;

// How long ago the UTC time `text` ("YYYY-MM-DD HH:MM:SS") was, in Hebrew: minutes and hours
// rounded to the nearest, halves up; from 23.5 hours on, the date in the he-IL format.
export function relativeTime(text) {
  const instant = new Date(`${String(text).replace(' ', 'T')}Z`);
  const minutes = Math.round((Date.now() - instant.getTime()) / 60_000);
  if (minutes < 1) return 'לפני רגע';
  if (minutes < 60) return minutes === 1 ? 'לפני דקה' : `לפני ${minutes} דקות`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) {
    if (hours === 1) return 'לפני שעה';
    if (hours === 2) return 'לפני שעתיים';
    return `לפני ${hours} שעות`;
  }
  return instant.toLocaleDateString('he-IL');
}

// Reads the archive's counts and marks and writes the status line as `element`'s whole content,
// unless it already holds that line. The sync state is read once the row has arrived.
export async function renderStatus(element) {
  const row = await first(STATUS_SQL);
  const segments = [];
  let stored = 'אין חבורות במחשב';
  if (row.n) stored = `${row.d} מתוך ${row.n} חבורות במחשב`;
  else if (row.importing) stored = FIRST_RUN_IMPORT_TEXT;
  segments.push(escapeHtml(stored));
  if (row.synced) segments.push(escapeHtml(`סונכרן ${relativeTime(row.synced)}`));
  else if (row.cursor) segments.push(escapeHtml(`עדכון אחרון ${String(row.cursor).slice(0, 10)}`));
  if (syncInFlight) {
    segments.push('מסנכרן…');
  } else if (connected === false) {
    const detail = syncError && syncError !== NO_CONNECTION ? ` (${errorDetail(syncError)})` : '';
    segments.push(`לא מחובר${detail}`);
  } else if (connected === true) {
    segments.push('מחובר');
  }
  if (row.waiting) {
    const text = row.waiting === 1 ? 'שליחה אחת ממתינה' : `${row.waiting} שליחות ממתינות`;
    segments.push(`<a href="#/storage">${text}</a>`);
  }
  const button =
    `<button type="button" class="ghost link-button" data-action="sync"${syncInFlight ? ' disabled' : ''}>` +
    'סנכרן עכשיו</button>';
  const html = `${segments.join(' · ')} ${button}`;
  if (written.get(element) === html) return;
  written.set(element, html);
  element.innerHTML = html;
}

// Calls a callback that must not break the synchronisation's own promise.
function notify(callback) {
  try {
    callback?.();
  } catch {
    // The callback's failure is its own; the synchronisation's outcome stands.
  }
}

// Starts a synchronisation unless one runs, and calls `onChange` when it starts and when it has
// ended. Resolves to the Report, or to null when it failed; never rejects. A caller that arrives
// while one runs shares it: the same promise, and its `onChange` is not called.
export function runSync(onChange) {
  if (syncInFlight) return syncInFlight;
  let call;
  try {
    call = Promise.resolve(invoke('sync_now'));
  } catch (error) {
    call = Promise.reject(error);
  }
  syncInFlight = call
    .then(
      (report) => {
        connected = true;
        syncError = '';
        return report;
      },
      (error) => {
        connected = false;
        syncError = errorText(error);
        return null;
      },
    )
    .then((outcome) => {
      syncInFlight = null;
      notify(onChange);
      return outcome;
    });
  notify(onChange);
  return syncInFlight;
}

// The schedule: one synchronisation now, one every SYNC_INTERVAL from now on, and one on every
// `online` event of the window. `onChanged` follows a scheduled one whose Report changed something.
export function startSync(onStatus, onChanged) {
  const scheduled = async () => {
    const report = await runSync(onStatus);
    if (report && CHANGES.some((key) => Boolean(report[key]))) notify(onChanged);
  };
  scheduled();
  setInterval(scheduled, SYNC_INTERVAL);
  window.addEventListener('online', scheduled);
}
