// A byte source over a string that hands out at most `chunk` bytes a read, and can fail with a
// text of its own once `fail_at` bytes have been handed out.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/byte_source.hpp"

namespace test {

class ChunkSource : public common::ByteSource {
 public:
  ChunkSource(std::string data, size_t chunk, std::optional<size_t> fail_at = std::nullopt,
              std::string fail_text = "timed out reading response")
      : data_(std::move(data)),
        chunk_(chunk),
        fail_at_(fail_at),
        fail_text_(std::move(fail_text)) {}

  std::expected<size_t, std::string> read(char* buffer, size_t size) override {
    size_t limit = fail_at_ ? std::min(*fail_at_, data_.size()) : data_.size();
    if (fail_at_ && pos_ >= limit) return std::unexpected(fail_text_);
    size_t n = std::min({size, chunk_, limit - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  std::optional<size_t> fail_at_;
  std::string fail_text_;
  size_t pos_ = 0;
};

}  // namespace test
