/*
 * Builds a pack in memory: the JSON text is compressed into one gzip member, the compressed bytes
 * are signed, and magic, signature and payload are joined in that order. Both gzip functions feed
 * a Deflater piece by piece and must end with an empty finishing add before they take its output.
 * Failures in zlib setup, key loading or signing surface as std::runtime_error.
 */
#include "tools/pack_writer.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace packtool {

namespace {

// A gzip stream being written; ends itself.
class Deflater {
 public:
  explicit Deflater(int strategy) {
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `data`; with `finish`, ends the member.
  void add(std::string_view data, bool finish = false) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // zlib counts input in a uInt, so callers must keep each piece within that range.
    z_.avail_in = static_cast<uInt>(data.size());
    char buffer[1 << 16];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      z_.avail_out = sizeof buffer;
      int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.append(buffer, sizeof buffer - z_.avail_out);
      // A full buffer may leave output pending inside zlib, so a plain add stops only once the
      // input is used up and room remains; finishing runs until the trailer is out.
      if (finish ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) break;
    }
  }

  std::string out;

 private:
  z_stream z_{};
};

}  // namespace

std::string gzip(std::string_view data) {
  Deflater deflater(Z_DEFAULT_STRATEGY);
  // Empty data skips this loop, and the finishing add still yields a valid empty member.
  for (size_t at = 0; at < data.size(); at += 1 << 30) deflater.add(data.substr(at, 1 << 30));
  deflater.add({}, true);
  return std::move(deflater.out);
}

std::string gzip_repeated(const std::vector<std::pair<std::string_view, uint64_t>>& parts) {
  Deflater deflater(Z_RLE);  // runs of one text: run-length matches only, many times faster
  for (const auto& [text, times] : parts) {
    if (text.empty()) continue;
    // Whole repetitions of the text, about a mebibyte at a time.
    const uint64_t per_piece = std::max<uint64_t>(1, (1 << 20) / text.size());
    // With 300-byte text repeated 8000 times, a piece holds 3495 copies and the adds take 3495,
    // 3495 and 1010.
    std::string piece;
    for (uint64_t i = 0; i < std::min(per_piece, times); ++i) piece += text;
    for (uint64_t done = 0; done < times; done += per_piece) {
      const uint64_t n = std::min(per_piece, times - done);
      deflater.add(std::string_view(piece).substr(0, n * text.size()));
    }
  }
  deflater.add({}, true);
  return std::move(deflater.out);
}

std::string sign(std::string_view payload, const std::filesystem::path& key) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(key.c_str(), "rb"), std::fclose);
  if (!file) throw std::runtime_error("cannot open " + key.string());
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t size = signature.size();
  // The digest is null because Ed25519 does its own hashing; `size` goes in as capacity and comes
  // back as the length written.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1 ||
      size != 64) {
    throw std::runtime_error("cannot sign with " + key.string());
  }
  return signature;
}

std::string signed_file(std::string_view payload, const std::filesystem::path& key) {
  // The signature starts at byte 8 and the payload at byte 72.
  return "VLMRPK01" + sign(payload, key) + std::string(payload);
}

std::string make_pack(std::string_view json, const std::filesystem::path& key) {
  return signed_file(gzip(json), key);
}

}  // namespace packtool
