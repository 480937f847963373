/*
 * Carries the page's writes from the call to their completion, and across a restart if the run
 * ends first. While the run lasts, `enter` files each write in a map under a rising number, and
 * the `Entry` it returns takes the write out again when destroyed. `seal` copies what is left, in
 * the form `save_journal` stores, and turns later claims down. At a later start `apply_journal`
 * reads the rows back and passes each to `apply`, which picks the archive or outbox operation by
 * command name. Work holding an `Entry` has to claim it before writing, or the write could land
 * both from that work and from the journal.
 */
#include "app/pending.hpp"

#include <system_error>

#include "common/utf8.hpp"
#include "db/db.hpp"
#include "outbox/outbox.hpp"
#include "shell/call.hpp"
#include "sync/bodies.hpp"

namespace app {

// Moving empties the other handle's `owner_`, so its destructor returns at once and the write is
// struck out only once, by the new handle.
PendingWrites::Entry::Entry(Entry&& other) noexcept
    : owner_(std::move(other.owner_)), number_(other.number_) {}

PendingWrites::Entry& PendingWrites::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // `gone` takes over the write this handle held and strikes it out at the end of the block;
    // assigning over `owner_` directly would leave that write in the map, to be saved at the end
    // of the run although its handle is gone.
    Entry gone(std::move(*this));
    owner_ = std::move(other.owner_);
    number_ = other.number_;
  }
  return *this;
}

PendingWrites::Entry::~Entry() {
  if (!owner_) return;
  // The lock is released at the end of this body, before the member `owner_` is destroyed. That
  // order matters when this handle holds the last reference, since the registry and its mutex go
  // with it.
  std::lock_guard lock(owner_->mutex_);
  owner_->entered_.erase(number_);
}

void PendingWrites::Entry::attach(std::shared_ptr<const std::vector<outbox::File>> files) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  // Files attached after `seal` reach only the map's entry, not the copy that `seal` has already
  // handed out.
  if (auto entry = owner_->entered_.find(number_); entry != owner_->entered_.end()) {
    entry->second.files = std::move(files);
  }
}

bool PendingWrites::Entry::claim() {
  // A handle without a registry, default-made or moved from, has nothing that could have been
  // sealed, so its write may go ahead.
  if (!owner_) return true;
  std::lock_guard lock(owner_->mutex_);
  // Read under the mutex that `seal` holds while it copies: a claim is either granted before the
  // copy is made or refused after it.
  return !owner_->sealed_;
}

PendingWrites::Entry PendingWrites::enter(const std::shared_ptr<PendingWrites>& owner,
                                          std::string command, common::Json args) {
  std::lock_guard lock(owner->mutex_);
  // Numbers start at 1 and are not reused, so the map's key order is the order of the calls.
  const uint64_t number = ++owner->next_;
  owner->entered_.emplace(number, PendingWrite{std::move(command), std::move(args), nullptr});
  return Entry(owner, number);
}

std::vector<PendingWrite> PendingWrites::seal() {
  std::lock_guard lock(mutex_);
  sealed_ = true;
  std::vector<PendingWrite> left;
  // Copied rather than moved out, since handles still alive will look up their numbers later; a
  // send's attachments are shared through the pointer, not duplicated.
  for (const auto& [number, write] : entered_) left.push_back(write);
  return left;
}

namespace {

// The journal: each write a row of `writes`, in the order saved; a send's attachments rows of
// `files`, in their order.
constexpr std::string_view JOURNAL_SCHEMA =
    "CREATE TABLE IF NOT EXISTS writes (seq INTEGER PRIMARY KEY, command TEXT NOT NULL, args TEXT "
    "NOT NULL); CREATE TABLE IF NOT EXISTS files (seq INTEGER NOT NULL, name TEXT NOT NULL, type "
    "TEXT NOT NULL, data BLOB NOT NULL);";

std::expected<db::Connection, std::string> open_journal(const std::filesystem::path& dir,
                                                        int flags) {
  auto conn =
      db::connect((dir / JOURNAL_FILE).string(), flags | SQLITE_OPEN_NOMUTEX, db::BUSY_TIMEOUT);
  if (!conn) return std::unexpected(conn.error().text);
  return std::move(*conn);
}

// The journal's writes, in order, with their attachments, each beside its number in the journal.
std::expected<std::vector<std::pair<int64_t, PendingWrite>>, std::string> read_journal(
    db::Connection& journal) {
  auto writes =
      db::Statement::prepare(journal, "SELECT seq, command, args FROM writes ORDER BY seq");
  if (!writes) return std::unexpected(writes.error());
  auto files = db::Statement::prepare(
      journal, "SELECT name, type, data FROM files WHERE seq = ? ORDER BY rowid");
  if (!files) return std::unexpected(files.error());
  std::vector<std::pair<int64_t, PendingWrite>> read;
  for (;;) {
    auto row = writes->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return read;
    // With exceptions turned off, text that is not JSON comes back as a discarded value, which the
    // next check turns into an error.
    auto args = common::Json::parse(writes->column_text(2), nullptr, false);
    if (args.is_discarded())
      return std::unexpected(std::string("the journal's arguments do not read"));
    std::vector<outbox::File> attached;
    // One prepared statement serves all the writes; SQLite refuses new bindings on a statement
    // that has been stepped and not reset.
    files->reset();
    files->bind(1, writes->column_int64(0));
    for (;;) {
      auto file = files->step();
      if (!file) return std::unexpected(file.error());
      if (!*file) break;
      attached.push_back({std::string(files->column_text(0)), std::string(files->column_text(1)),
                          std::string(files->column_blob(2))});
    }
    read.emplace_back(
        writes->column_int64(0),
        PendingWrite{std::string(writes->column_text(1)), std::move(args),
                     std::make_shared<const std::vector<outbox::File>>(std::move(attached))});
  }
}

// Reads the argument `key` of `write` as a T.
template <class T>
std::expected<T, std::string> arg(const PendingWrite& write, std::string_view key) {
  // On a value that is not an object `find` gives `end()`, so such arguments are reported as a
  // missing key instead of throwing.
  auto value = write.args.find(key);
  if (value == write.args.end()) return std::unexpected("missing key " + std::string(key));
  return shell::decode<T>(*value);
}

// The outcome of a write whose value the journal does not need.
template <class T>
std::expected<void, std::string> done(const std::expected<T, std::string>& ran) {
  if (!ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace

std::expected<void, std::string> save_journal(const std::filesystem::path& dir,
                                              const std::vector<PendingWrite>& writes) {
  // Returning before the open keeps a run with nothing left over from creating a journal file.
  if (writes.empty()) return {};
  auto journal = open_journal(dir, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!journal) return std::unexpected(journal.error());
  if (auto made = db::exec_batch(*journal, JOURNAL_SCHEMA); !made) return made;
  // One transaction covers the whole list: an error on any row returns before the commit, so no
  // part of the list is kept.
  auto tx = db::Transaction::begin(*journal);
  if (!tx) return std::unexpected(tx.error());
  // `seq` is left to SQLite, which gives one more than the largest present. If an earlier start
  // left rows 3 and 4, the next write becomes 5 and is applied after them.
  auto write = db::Statement::prepare(*journal, "INSERT INTO writes (command, args) VALUES (?, ?)");
  if (!write) return std::unexpected(write.error());
  auto file = db::Statement::prepare(
      *journal, "INSERT INTO files (seq, name, type, data) VALUES (?, ?, ?, ?)");
  if (!file) return std::unexpected(file.error());
  for (const PendingWrite& pending : writes) {
    write->reset();
    const std::string args = common::compact(pending.args);
    if (auto ran =
            write->bind(1, std::string_view(pending.command)).bind(2, std::string_view(args)).run();
        !ran) {
      return std::unexpected(ran.error());
    }
    // Taken before the attachments go in, because each insert into `files` changes the last rowid.
    const int64_t seq = db::last_insert_rowid(*journal);
    if (!pending.files) continue;
    for (const outbox::File& attached : *pending.files) {
      file->reset();
      file->bind(1, seq)
          .bind(2, std::string_view(attached.name))
          .bind(3, std::string_view(attached.type))
          .bind_blob(4, attached.data);
      if (auto ran = file->run(); !ran) return std::unexpected(ran.error());
    }
  }
  return tx->commit();
}

// Each write is applied in its own transactions, as its command applies it, and then taken out of
// the journal: a write that fails stays, with those after it, for the next start.
std::expected<size_t, std::string> apply_journal(db::Connection& conn,
                                                 const std::filesystem::path& dir) {
  std::error_code ec;
  // The error code overload does not throw; a path that cannot be examined counts as no journal.
  if (!std::filesystem::exists(dir / JOURNAL_FILE, ec)) return 0;
  auto journal = open_journal(dir, SQLITE_OPEN_READWRITE);
  if (!journal) return std::unexpected(journal.error());
  auto writes = read_journal(*journal);
  if (!writes) return std::unexpected(writes.error());
  size_t applied = 0;
  for (const auto& [seq, write] : *writes) {
    // Stops at the first failure so that later writes do not overtake it: a removed follow must
    // not be applied before the follow it undoes.
    if (auto done = apply(conn, write); !done) return std::unexpected(done.error());
    ++applied;
    // The archive and the journal are separate databases, so these deletes commit after the write
    // itself; a run that ends before them applies the write again at the next start.
    for (const char* sql :
         {"DELETE FROM files WHERE seq = ?", "DELETE FROM writes WHERE seq = ?"}) {
      auto taken = db::Statement::prepare(*journal, sql);
      if (!taken) return std::unexpected(taken.error());
      if (auto ran = taken->bind(1, seq).run(); !ran) return std::unexpected(ran.error());
    }
  }
  // Assigning an empty connection closes the journal before its files are removed. A removal that
  // fails is ignored, as the emptied journal gives the next start nothing to apply.
  journal = db::Connection();
  for (const char* suffix : {"", "-journal"}) {
    std::filesystem::remove(dir / (std::string(JOURNAL_FILE) + suffix), ec);
  }
  return applied;
}

bool wanted_kind(std::string_view kind) {
  return kind == "masechta" || kind == "topic" || kind == "article";
}

std::expected<void, std::string> write_wanted(db::Connection& conn, std::string_view kind,
                                              std::string_view value, bool on) {
  if (!wanted_kind(kind)) return std::unexpected(std::string("unknown kind"));
  // Trimmed for following and unfollowing alike, so that " prayer " and "prayer" name the same
  // row.
  if (kind == "topic") value = common::trim_blanks(value);
  // Both statements number their parameters the same way, so one pair of bindings serves either.
  // Repeating a call is harmless: a conflicting insert is ignored, and deleting an absent row is
  // no error.
  auto stmt =
      db::Statement::prepare(conn, on ? "INSERT OR IGNORE INTO wanted (kind, value) VALUES (?1, ?2)"
                                      : "DELETE FROM wanted WHERE kind = ?1 AND value = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  return done(stmt->bind(1, kind).bind(2, value).run());
}

std::expected<void, std::string> write_download_mode(db::Connection& conn, std::string_view mode) {
  return done(db::kv_set(conn, db::KV_DOWNLOAD,
                         mode == db::DOWNLOAD_CHOSEN ? db::DOWNLOAD_CHOSEN : db::DOWNLOAD_ALL));
}

// Each branch decodes all its arguments before it touches `conn`, so a malformed write changes
// nothing.
std::expected<void, std::string> apply(db::Connection& conn, const PendingWrite& write) {
  const std::string& command = write.command;
  if (command == "set_wanted") {
    auto kind = arg<std::string>(write, "kind");
    auto value = arg<std::string>(write, "value");
    auto on = arg<bool>(write, "on");
    if (!kind || !value || !on) return std::unexpected(std::string("set_wanted: bad arguments"));
    return write_wanted(conn, *kind, *value, *on);
  }
  if (command == "set_download_mode") {
    auto mode = arg<std::string>(write, "mode");
    if (!mode) return std::unexpected(mode.error());
    return write_download_mode(conn, *mode);
  }
  if (command == "remove") {
    auto ids = arg<std::vector<int64_t>>(write, "ids");
    if (!ids) return std::unexpected(ids.error());
    return done(exchange::remove(conn, *ids));
  }
  if (command == "discard_outbox") {
    auto id = arg<int64_t>(write, "id");
    if (!id) return std::unexpected(id.error());
    return outbox::discard(conn, *id);
  }
  if (command == "send") {
    auto kind = arg<std::string>(write, "kind");
    auto fields = arg<common::Json>(write, "fields");
    if (!kind || !fields) return std::unexpected(std::string("send: bad arguments"));
    // A null `files` means a send without attachments.
    return outbox::queue(conn, *kind, *fields,
                         write.files ? *write.files : std::vector<outbox::File>{});
  }
  return std::unexpected("not a write of the page: " + command);
}

}  // namespace app
