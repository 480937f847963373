// The follow state that the browsing views, the article page and the storage page show: the download
// mode and the `wanted` rows of followed tractates and topics and of kept articles; and the line
// that says why a change of them failed.
import { errorText } from './bridge.js';
import { DOWNLOAD_MODE, KV } from './kv-keys.js';
import { errorDetail, escapeHtml } from './markup.js';
import { first } from './query.js';

// `DOWNLOAD_MODE.chosen` when only chosen bodies stay on the computer, else `DOWNLOAD_MODE.all`
// (also when never set).
export async function downloadMode() {
  const row = await first(`SELECT value AS v FROM kv WHERE key = '${KV.download}'`);
  return row?.v === DOWNLOAD_MODE.chosen ? DOWNLOAD_MODE.chosen : DOWNLOAD_MODE.all;
}

// Whether the user follows the tractate or topic, or keeps the article, named by `kind`, `value`.
export async function isWanted(kind, value) {
  return (await first('SELECT 1 AS x FROM wanted WHERE kind = ? AND value = ?', kind, value)) !== null;
}

// The line next to a keep or follow button, which says why a change asked for with it failed;
// empty until then. It stands right after its button.
export const WANTED_LINE = '<span class="wanted-msg" role="status" aria-live="polite"></span>';

// What failed of a change of what stays on the computer: storing it, or removing the bodies no
// longer wanted. The command's own text follows.
export const WANTED_FAILED = Object.freeze({
  store: 'לא היה אפשר לשמור את השינוי: ',
  remove: 'לא היה אפשר להסיר מהמחשב: ',
});

// Says in the line next to `button` (a keep or follow button, or null) that `what` (a text of
// WANTED_FAILED) failed, and why.
export function sayWantedFailed(button, what, error) {
  const line = button?.nextElementSibling;
  if (line?.classList.contains('wanted-msg')) {
    line.innerHTML = `<span class="error">${escapeHtml(what)}${errorDetail(errorText(error))}</span>`;
  }
}
