// Writes signed pack files, for the tests and for the packs the project ships: the private half of
// the development key lives only under tests/.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test {

// The private half of the project's development key (PEM), whose public half is the default
// built-in pack key.
std::filesystem::path dev_pack_key();

// One gzip member holding `data`.
std::string gzip(std::string_view data);

// The 64-byte Ed25519 signature of `payload` with the private key in the PEM file `key`.
// Throws std::runtime_error when the key cannot be read or used.
std::string sign(std::string_view payload, const std::filesystem::path& key = dev_pack_key());

// A pack file around any payload: the magic, the signature of `payload`, then `payload`.
std::string signed_file(std::string_view payload,
                        const std::filesystem::path& key = dev_pack_key());

// A well-formed pack file holding the JSON text `json`.
std::string make_pack(std::string_view json, const std::filesystem::path& key = dev_pack_key());

}  // namespace test
