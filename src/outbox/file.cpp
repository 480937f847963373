#include "outbox/file.hpp"

#include <algorithm>

#include "common/fs.hpp"
#include "common/utf8.hpp"

namespace outbox {

std::string attachment_name(std::string_view path) {
  std::string_view last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") last = part;
    start = slash + 1;
  }
  if (last.empty() || last == ".." || !common::valid_utf8(last)) return "file";
  return std::string(last);
}

std::expected<File, std::string> read_file(std::string_view path, uint64_t budget) {
  File file;
  file.name = attachment_name(path);

  // The key is compared after lower-casing. ASCII lower-casing is enough: the accepted keys are
  // ASCII, and no non-ASCII letter lower-cases to one of their letters.
  std::string key =
      file.name.substr(file.name.rfind('.') == std::string::npos ? 0 : file.name.rfind('.') + 1);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  auto kind = std::find_if(std::begin(ATTACHMENT_TYPES), std::end(ATTACHMENT_TYPES),
                           [&](const AttachmentType& t) { return t.key == key; });
  if (kind == std::end(ATTACHMENT_TYPES)) return std::unexpected(std::string(REFUSED_KIND));
  file.type = std::string(kind->mime);

  // Only a regular file is read, and no more than one byte past the budget: enough to tell
  // that the attachments are too large without reading a huge file whole.
  auto data = common::read_file(std::string(path), {.regular_only = true, .limit = budget + 1});
  if (!data) return std::unexpected(common::file_not_opened(data.error()));
  file.data = std::move(*data);
  return file;
}

std::expected<Attachments, std::string> read_files(const std::vector<std::string>& paths) {
  Attachments read;
  uint64_t total = 0;
  for (const auto& path : paths) {
    auto file = read_file(path, UPLOAD_LIMIT_BYTES - total);
    if (!file) return std::unexpected(file.error());
    total += file->data.size();
    read.files.push_back(std::move(*file));
    if (total > UPLOAD_LIMIT_BYTES) {
      read.too_large = true;
      break;
    }
  }
  return read;
}

}  // namespace outbox
