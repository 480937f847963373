// The follow state that the browsing views, the article page and the storage page show: the download
// mode and the `wanted` rows of followed tractates and topics and of kept articles.
import { DOWNLOAD_MODE, KV } from './kv-keys.js';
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
