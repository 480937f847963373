// The keys of the archive's `kv` table that the page reads, and the words of the download mode,
// named once for the page. The back end names them in src/db/db.hpp, and
// tests/shell/page_names_test.cpp holds the two to each other. Each is a fixed word of ours, so
// statements may quote it as it is.
export const KV = Object.freeze({
  // The site's cursor of the newest catalogue applied.
  cursor: 'cursor',
  // UTC time of the last completed synchronisation.
  syncedAt: 'synced_at',
  // Present while the first start's import of the shipped archive runs.
  bundledImporting: 'bundled_importing',
  // The download mode: `DOWNLOAD_MODE.chosen`, or anything else (absence included) for all.
  download: 'download',
});

// The download modes, as `set_download_mode` takes and stores them: only the chosen bodies stay
// on the computer, or every body.
export const DOWNLOAD_MODE = Object.freeze({
  chosen: 'chosen',
  all: 'all',
});
