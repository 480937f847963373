#include "outbox/multipart.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>

namespace outbox {

namespace {

// A key or file name as browsers write it inside the quotes of Content-Disposition: the three
// bytes that could end the quoted text or the header line, " CR LF, as %22 %0D %0A; everything
// else (backslashes, UTF-8) as it is. Readers that follow the HTML standard turn them back.
std::string quoted_name(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

struct Part {
  std::string disposition;  // the Content-Disposition line's value
  bool file = false;        // a file part has a Content-Type line
  std::string_view type;
  std::string_view content;
};

bool occurs(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(),
                     std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
         haystack.end();
}

}  // namespace

std::string draw_boundary() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx",
                static_cast<unsigned long long>(std::max<long long>(ns, 0)));
  return std::string("velmorin") + hex;
}

Multipart multipart(const common::Json& fields, const std::vector<File>& files,
                    const std::function<std::string()>& draw) {
  // The values must outlive `parts`, which only views them.
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  std::vector<Part> parts;
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      if (value.is_null()) continue;
      texts.push_back(value.is_string() ? value.get<std::string>() : common::compact(value));
      parts.push_back({"form-data; name=" + quoted_name(key), false, {}, texts.back()});
    }
  }
  for (const auto& file : files) {
    parts.push_back({"form-data; name=\"file\"; filename=" + quoted_name(file.name), true,
                     file.type, file.data});
  }

  Multipart out;
  for (;;) {
    out.boundary = draw();
    bool clash = false;
    for (const auto& part : parts) {
      clash = clash || occurs(part.disposition, out.boundary) || occurs(part.type, out.boundary) ||
              occurs(part.content, out.boundary);
    }
    if (!clash) break;
  }

  size_t size = out.boundary.size() + 6;
  for (const auto& part : parts) size += part.content.size() + part.disposition.size() + 128;
  out.body.reserve(size);
  for (const auto& part : parts) {
    out.body += "--" + out.boundary + "\r\n";
    out.body += "Content-Disposition: " + part.disposition + "\r\n";
    if (part.file) out.body += "Content-Type: " + std::string(part.type) + "\r\n";
    out.body += "\r\n";
    out.body += part.content;
    out.body += "\r\n";
  }
  out.body += "--" + out.boundary + "--\r\n";
  return out;
}

}  // namespace outbox
