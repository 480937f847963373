// Writes signed pack files: the shipped sample archive at build time, and the tests' packs. The
// program itself only reads packs; writing one needs the private half of a pack key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace packtool {

// One gzip member holding `data`.
std::string gzip(std::string_view data);

// The 64-byte Ed25519 signature of `payload` with the private key in the PEM file `key`.
// Throws std::runtime_error when the key cannot be read or used.
std::string sign(std::string_view payload, const std::filesystem::path& key);

// A pack file around any payload: the magic, the signature of `payload`, then `payload`.
std::string signed_file(std::string_view payload, const std::filesystem::path& key);

// A well-formed pack file holding the JSON text `json`.
std::string make_pack(std::string_view json, const std::filesystem::path& key);

}  // namespace packtool
