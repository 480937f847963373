// The Ed25519 key and signature that vouch for a pack file.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace pack {

using PublicKey = std::array<unsigned char, 32>;

// The public half of the key the site signs its packs with, as 44 characters of padded base64;
// fixed at build time (the CMake setting VELMORIN_PACK_PUBLIC_KEY, or else a key pair that the
// build makes for itself: cmake/PackKey.cmake) and nothing at run time can replace it.
extern const std::string_view PACK_PUBLIC_KEY;

// Decodes a public key written as 44 characters of canonical padded standard base64 and checks
// that it is the compressed form of a point of the curve. Errors: "מפתח האימות של התוכנה פגום."
// when the text is not such base64 of 32 bytes; "signature error: Cannot decompress Edwards
// point" when the bytes name no point.
std::expected<PublicKey, std::string> verifying_key(std::string_view base64);

// True when `signature` (64 bytes: R then S) is a valid Ed25519 signature of `message` under
// `key` (RFC 8032, SHA-512, S below the group order).
bool verify(const PublicKey& key, std::string_view signature, std::string_view message);

}  // namespace pack
