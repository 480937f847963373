// Bytes that arrive over time: a file, an HTTP answer's body.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace common {

// A source the stream reader pulls from. Pulled by one thread at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to `size` bytes into `buffer` and gives how many were read; 0 only at the end of
  // the input. A failure of the source itself (a broken connection, a read time-out) is its own
  // error text, which the reader passes on.
  virtual std::expected<size_t, std::string> read(char* buffer, size_t size) = 0;
};

}  // namespace common
