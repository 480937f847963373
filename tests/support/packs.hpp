// Signed pack files for the tests, made with this build's own pack key.
//
// A build given no public key makes its own key pair when it is configured and trusts only that;
// its private half (in the build directory) signs the tests' packs. A build given the site's public
// key (VELMORIN_PACK_PUBLIC_KEY) has no private half: every test that signs a pack starts with
// VELMORIN_NEED_SIGNING_KEY() and is skipped there, saying why.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/pack_writer.hpp"

namespace test {

// The private half of this build's pack key, or none when the build was given only a public key.
inline std::optional<std::filesystem::path> signing_key() {
  std::string_view path = VELMORIN_PACK_SIGNING_KEY;
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

inline std::filesystem::path need_signing_key() {
  if (auto key = signing_key()) return *key;
  throw std::runtime_error("this build has no private pack key to sign with");
}

#define VELMORIN_NEED_SIGNING_KEY()                                                      \
  if (!test::signing_key())                                                              \
  GTEST_SKIP() << "skipped: this build verifies packs with the public key it was given " \
                  "(VELMORIN_PACK_PUBLIC_KEY) and has no private half to sign test packs with"

using packtool::gzip;
using packtool::gzip_repeated;

inline std::string signed_file(std::string_view payload,
                               const std::filesystem::path& key = need_signing_key()) {
  return packtool::signed_file(payload, key);
}

inline std::string make_pack(std::string_view json,
                             const std::filesystem::path& key = need_signing_key()) {
  return packtool::make_pack(json, key);
}

}  // namespace test
