// Sending what the user writes to the site: posts, their outcomes, and the endpoint of a kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/agent.hpp"
#include "common/json.hpp"
#include "db/connection.hpp"
#include "outbox/file.hpp"

namespace outbox {

// The refusal of a send whose attachments are too large together, under the form key "file".
inline constexpr std::string_view TOO_LARGE = "הקבצים גדולים מ-25MB. אפשר לשלוח אותם בכמה פעמים.";

// The result of a send, as the page receives it.
struct Outcome {
  struct Sent {
    common::Json answer;  // the site's answer, any JSON value
  };
  struct Queued {};
  struct Rejected {
    common::Json errors;  // normally form field name -> message
  };
  std::variant<Sent, Queued, Rejected> value;

  // The refusal of attachments over UPLOAD_LIMIT_BYTES: errors {"file": TOO_LARGE}.
  static Outcome too_large();
};

// {"status":"sent","answer":...}, {"status":"queued"} or {"status":"rejected","errors":...}.
common::Record to_json(const Outcome& outcome);

// Why one post did not give an answer.
struct Fail {
  struct Offline {};  // no answer came (a transport error)
  struct Rejected {
    common::Json errors;  // what the site said when it refused the post (status 400)
  };
  struct Message {
    std::string text;  // for the user
  };
  std::variant<Offline, Rejected, Message> value;
};

// The endpoint of a kind: "share" goes to "/share/{article}" (the field `article` as a signed
// 64-bit integer; 0 when it is absent or not such an integer), every other kind to "/send".
std::string path_for(std::string_view kind, const common::Json& fields);

// Sends `fields` and `files` as a multipart/form-data POST to the site's origin followed by
// `path` through `agent`, with "accept: application/json". A redirect answer is not followed: a
// post counts only when the site answered that post itself.
std::expected<client::Answer, client::TransportError> post_request(client::Agent& agent,
                                                                   std::string_view path,
                                                                   const common::Json& fields,
                                                                   const std::vector<File>& files);

// Posts `fields` and `files` to `path` with a new client and sorts the answer: a transport error
// is Offline; below 400 the answer's JSON value (Message with the reading text when it cannot be
// read); 400 is Rejected with the site's `errors`, or {"error": ...}, or the whole value (null
// when unreadable); any other status of 400 or above is Message with status_text. A redirect
// answer (300 to 398 with Location) is Message with status_text too: the site did not take the
// post itself.
std::expected<common::Json, Fail> post(std::string_view path, const common::Json& fields,
                                       const std::vector<File>& files,
                                       const client::AgentSettings& settings = {});

// A send when the site can be reached: attachments over UPLOAD_LIMIT_BYTES in total are refused
// with Outcome::too_large() and nothing is posted; otherwise the post's answer gives Sent, a
// refusal Rejected, a message the error text. An unreachable site gives none: the send waits in
// the outbox.
std::expected<std::optional<Outcome>, std::string> try_send(
    std::string_view kind, const common::Json& fields, const std::vector<File>& files,
    const client::AgentSettings& settings = {});

// A new send: try_send, and when the site cannot be reached, the send queued in the outbox (the
// row and its files in one transaction: queued whole or not at all), giving Queued. Errors: a
// post's message (nothing is stored), or the database's.
std::expected<Outcome, std::string> send(db::Connection& conn, std::string_view kind,
                                         const common::Json& fields, const std::vector<File>& files,
                                         const client::AgentSettings& settings = {});

// The counts of one replay of the outbox.
struct Flushed {
  uint64_t sent = 0;    // rows the site took (deleted)
  uint64_t failed = 0;  // rows the site refused (kept with their reasons, never posted again)

  bool operator==(const Flushed&) const = default;
};

// The file beside the archive whose lock one replay of its outbox holds.
inline constexpr const char* REPLAY_LOCK_FILE = "outbox.lock";

// How long a replay waits for the archive's write lock to record what the site answered, in
// place of the connection's own busy time-out: far longer, since giving up on a taken row means
// posting it again.
inline constexpr int REPLAY_BUSY_TIMEOUT_MS = 10 * 60 * 1000;

// Replays the waiting rows (no `last_error`) in id order, each with its files, one post and one
// client each. Taken: the row and its files deleted. Refused (400): `last_error` set to the
// site's messages, `attempts` + 1. Another failure with a message: `attempts` + 1, still waiting.
// Unreachable: the replay stops there. A database failure ends it at once with the database's
// message; rows handled before stay handled.
// One replay of an archive at a time, across processes: while another holds REPLAY_LOCK_FILE's
// lock this one posts nothing and gives no counts. The writes wait REPLAY_BUSY_TIMEOUT_MS for the
// write lock.
std::expected<Flushed, std::string> flush(db::Connection& conn,
                                          const client::AgentSettings& settings = {});

// Queues a send in the outbox, to be posted at the next synchronisation: the row and its files in
// one transaction, queued whole or not at all.
std::expected<void, std::string> queue(db::Connection& conn, std::string_view kind,
                                       const common::Json& fields, const std::vector<File>& files);

// Deletes the outbox row `id` with its files, in one transaction, waiting or refused alike. An id
// without a row succeeds and changes nothing.
std::expected<void, std::string> discard(db::Connection& conn, int64_t id);

// Where the outbox row `id` stands: not there (sent, cancelled, or never queued), waiting to be
// posted, or refused by the site (its `last_error` set, the reason the site gave).
struct RowState {
  enum { absent, waiting, refused } is = absent;
  std::string reason;  // of a refused row

  bool operator==(const RowState&) const = default;
};
std::expected<RowState, std::string> row_state(db::Connection& conn, int64_t id);

// What a cancel came to, judged against where the row stood when the user asked for it: a row that
// was waiting then may have been posted since, by a synchronisation's replay that held the outbox.
struct Cancelled {
  enum { cancelled, already_sent, refused } is = cancelled;
  std::string reason;  // the site's reason, for a row it refused meanwhile

  bool operator==(const Cancelled&) const = default;
};

// Cancels the outbox row `id`, which stood `before` when the user asked. A row that was waiting
// and is gone was taken by the site: already_sent, and nothing to delete. A row that was waiting
// and was refused meanwhile is deleted: refused, with the site's reason. Any other row is deleted
// with its files (discard): cancelled.
std::expected<Cancelled, std::string> cancel(db::Connection& conn, int64_t id, RowState before);

// null for a row cancelled, {"status":"sent"} for one the site had already taken, and
// {"status":"refused","reason":...} for one it refused meanwhile.
common::Record to_json(const Cancelled& cancelled);

}  // namespace outbox
