// The multipart/form-data body of a post to the site, built whole in memory.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "outbox/file.hpp"

namespace outbox {

struct Multipart {
  std::string boundary;
  std::string body;
};

// A new boundary: "velmorin" and the nanoseconds since the Unix epoch in lower-case hex.
std::string draw_boundary();

// The body for `fields` (a JSON object; each key in ascending order one part, null values left
// out, strings as their text, other values as compact JSON) and `files` (in order, each a part
// named "file"), then the closing line. Keys and file names are written as browsers write them:
// " CR LF as %22 %0D %0A, so no name can end its quotes or add a header line, and a strict reader
// gets every name back. The boundary is the first from `draw` that occurs in no key, value,
// name, type or file content.
Multipart multipart(const common::Json& fields, const std::vector<File>& files,
                    const std::function<std::string()>& draw = draw_boundary);

}  // namespace outbox
