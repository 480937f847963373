// The keys of the archive's `kv` table that the page reads, named once for the page (the back end
// names them in src/db/db.hpp). Each is a fixed word of ours, so statements may quote it as it is.
export const KV = Object.freeze({
  // The site's cursor of the newest catalogue applied.
  cursor: 'cursor',
  // UTC time of the last completed synchronisation.
  syncedAt: 'synced_at',
  // Present while the first start's import of the shipped archive runs.
  bundledImporting: 'bundled_importing',
  // The download mode: "chosen", or anything else (absence included) for all.
  download: 'download',
});
