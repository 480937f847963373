// The synchronisation: brings the archive level with the site in one run.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "client/agent.hpp"
#include "common/json.hpp"
#include "db/connection.hpp"

// The synchronisation module lives in the namespace `exchange`, not `sync`: a namespace called
// `sync` cannot exist beside POSIX's sync(), which <unistd.h> declares and the standard headers
// pull in.
namespace exchange {

// The counts of one run.
struct Report {
  uint64_t added = 0;    // catalogue rows written that had no stored row
  uint64_t updated = 0;  // catalogue rows written over a stored row that was not newer
  uint64_t removed = 0;  // articles deleted because the site's id list lacks them
  uint64_t bodies = 0;   // bodies written by this run's download
  std::string cursor;    // the site's new cursor, now stored (cleared when no article is left)
  uint64_t sent = 0;     // outbox rows the site took during this run
  uint64_t failed = 0;   // outbox rows the site refused during this run

  bool operator==(const Report&) const = default;
};

// The keys in declared order; common::compact gives the line `--sync` prints.
common::Record to_json(const Report& report);

// The highest catalogue format version this program reads.
inline constexpr int64_t SYNC_VERSION_MAX = 2;

// The refusal of a site whose catalogue format is newer than the program.
inline constexpr std::string_view SITE_TOO_NEW =
    "האתר חדש מהתוכנה. עדכן את התוכנה כדי להמשיך לסנכרן.";

// One run, in this order: the catalogue changes since the stored cursor; the outbox replay; the
// version check; the topics and abbreviations; one transaction for the catalogue rows, the
// removals, the metadata and the new cursor (cleared instead when the removals leave no
// article); the stale bodies of the download mode; `synced_at`.
// Each article written gets its full-text row built once: with its body when the run fetches it
// (the rows of the bodies built together once they have come, or while the site keeps the run
// waiting: until then the article is not found by the archive search), else in the catalogue
// transaction. A run that ends before some of those bodies builds the rows of the rest from the
// catalogue alone before it returns, and a run that could not (the program killed) leaves them
// without a row, which the next run's catalogue transaction builds.
// Ends at the first failure with its text; what was committed before it stays. No transaction is
// open while a request is on the network. `settings` are those of the run's clients.
std::expected<Report, std::string> sync(db::Connection& conn,
                                        const client::AgentSettings& settings = {});

}  // namespace exchange
