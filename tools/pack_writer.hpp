// Writes signed pack files: the shipped sample archive at build time, and the tests' packs. The
// program itself only reads packs; writing one needs the private half of a pack key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace packtool {

// One gzip member holding `data`.
std::string gzip(std::string_view data);

// One gzip member holding the texts of `parts` one after the other, each repeated its number of
// times. Compressed as it is made, so a text of a gigabyte of runs costs about a megabyte.
std::string gzip_repeated(const std::vector<std::pair<std::string_view, uint64_t>>& parts);

// The 64-byte Ed25519 signature of `payload` with the private key in the PEM file `key`.
// Throws std::runtime_error when the key cannot be read or used.
std::string sign(std::string_view payload, const std::filesystem::path& key);

// A pack file around any payload: the magic, the signature of `payload`, then `payload`.
std::string signed_file(std::string_view payload, const std::filesystem::path& key);

// A well-formed pack file holding the JSON text `json`.
std::string make_pack(std::string_view json, const std::filesystem::path& key);

}  // namespace packtool
