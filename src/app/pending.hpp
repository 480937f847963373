// The page's writes that the end of a run must not lose: its local writes (set_wanted,
// set_download_mode, remove, discard_outbox) and its sends, from the call until they have been
// applied, have failed, or have reached the site.
//
// The end of a windowed run gives its jobs a grace (STOP_GRACE). A write still in line when it
// runs out (another program held the archive's lock, say) is saved in the journal beside the
// archive (JOURNAL_FILE) and applied at the next start, before anything else writes; a send is
// then queued in the outbox. A write the journal has taken is not started afterwards by the run
// that saved it; one already under way then may land twice, which changes nothing for a setting
// or a removal, and for a send is the at-least-once of every sending.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/connection.hpp"
#include "outbox/file.hpp"

namespace app {

// One of the page's writes as the page asked for it: the command and its arguments, and for a
// send its attachments once they have been read.
struct PendingWrite {
  std::string command;
  common::Json args;
  std::shared_ptr<const std::vector<outbox::File>> files;
};

// The writes entered and not yet struck out. Thread-safe.
class PendingWrites {
 public:
  // One write entered; move-only. Struck out when it goes (or is reset).
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry();

    // Keeps a send's attachments, read, with its entry.
    void attach(std::shared_ptr<const std::vector<outbox::File>> files);
    // Whether the write may be applied now: false once the end of the run has saved it.
    bool claim();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class PendingWrites;
    Entry(std::shared_ptr<PendingWrites> owner, uint64_t number)
        : owner_(std::move(owner)), number_(number) {}
    std::shared_ptr<PendingWrites> owner_;
    uint64_t number_ = 0;
  };

  // Enters the write of `command` with `args`. `owner` is this registry.
  static Entry enter(const std::shared_ptr<PendingWrites>& owner, std::string command,
                     common::Json args);

  // The end of the run: what is still entered, in the order entered; from now on no write is
  // claimed.
  std::vector<PendingWrite> seal();

 private:
  std::mutex mutex_;  // guards the members below
  std::map<uint64_t, PendingWrite> entered_;
  uint64_t next_ = 0;
  bool sealed_ = false;
};

// The journal's file in the data directory.
inline constexpr const char* JOURNAL_FILE = "pending-writes.sqlite";

// Appends `writes` to the journal in `dir`, made when missing. Nothing when there are none.
std::expected<void, std::string> save_journal(const std::filesystem::path& dir,
                                              const std::vector<PendingWrite>& writes);

// Applies the journal in `dir` to the archive `conn`, write by write in the order saved, each taken
// out of the journal once applied, then removes it. Gives the number of writes applied: 0 when
// there is no journal. A write that fails ends it there: it stays in the journal with those after
// it, for the next start.
std::expected<size_t, std::string> apply_journal(db::Connection& conn,
                                                 const std::filesystem::path& dir);

// The page's local writes, as its commands and the journal apply them.

// Whether `kind` names what can be followed: "masechta", "topic" or "article".
bool wanted_kind(std::string_view kind);
// Follows (`on`) or stops following a tractate, topic or article (another kind fails with
// "unknown kind"); a topic is named as the archive stores it, without white space at its ends.
std::expected<void, std::string> write_wanted(db::Connection& conn, std::string_view kind,
                                              std::string_view value, bool on);
// Stores the download mode: "chosen" when `mode` is exactly that, else "all".
std::expected<void, std::string> write_download_mode(db::Connection& conn, std::string_view mode);
// Applies one write entered by the page; an unknown command, or arguments that do not read, fail.
std::expected<void, std::string> apply(db::Connection& conn, const PendingWrite& write);

}  // namespace app
