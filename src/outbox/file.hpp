// Attachments: the files a user picks for a submission, read from disk into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace outbox {

// One attachment. The fields carry the names of the outbox_files columns that hold them.
struct File {
  std::string name;  // the file's own name, sent as the part's file name
  std::string type;  // its MIME type, one of ATTACHMENT_TYPES
  std::string data;  // the whole content
};

struct AttachmentType {
  std::string_view key;  // the lower-cased text after the name's last "."
  std::string_view mime;
};

// The accepted kinds of file, searched in this order.
inline constexpr AttachmentType ATTACHMENT_TYPES[] = {
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"pdf", "application/pdf"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"heic", "image/heic"},
};

// The largest total size of one send's attachments: 25 MiB.
inline constexpr uint64_t UPLOAD_LIMIT_BYTES = 26'214'400;

// The refusal of a kind of file that is not accepted. The right-to-left mark before PDF belongs
// to the text.
inline constexpr std::string_view REFUSED_KIND =
    "אפשר לשלוח Word, \u200FPDF או צילום (jpg, png, heic).";

// The name an attachment gets from `path`: its last component (separators at the end ignored),
// or "file" when there is none (empty, a root, "..") or it is not UTF-8.
std::string attachment_name(std::string_view path);

// Reads the attachment at `path`, opened as given. Fails with REFUSED_KIND when its name's kind
// is not accepted (the file is not touched), and with "הקובץ לא נפתח: {reason}" when it is not a
// regular file or cannot be read. At most `budget` + 1 bytes are read: a longer file comes back
// with exactly that many, so its size tells the caller it is too large, and a huge file is never
// read whole.
std::expected<File, std::string> read_file(std::string_view path,
                                           uint64_t budget = UPLOAD_LIMIT_BYTES);

// One send's attachments, read in the order of their paths.
struct Attachments {
  std::vector<File> files;
  // The running total passed UPLOAD_LIMIT_BYTES: reading stopped there, and the send is refused
  // as too large. `files` is then incomplete.
  bool too_large = false;
};

// Reads the attachments at `paths` in order, stopping at the first failure (its text) or as soon
// as their total size passes UPLOAD_LIMIT_BYTES.
std::expected<Attachments, std::string> read_files(const std::vector<std::string>& paths);

}  // namespace outbox
