/*
 * Turns a base64 text into an Ed25519 public key and checks signatures with it through OpenSSL. A
 * key passes verifying_key first, which tests its spelling and then, with big-number arithmetic,
 * whether it names a curve point; verify then takes the raw bytes. No state is kept between calls,
 * and every OpenSSL object has an owning pointer, so early returns free it.
 */
#include "pack/signature.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace pack {

// The header's `extern` declaration gives this constant external linkage; a namespace-scope const
// would otherwise be local to this file.
const std::string_view PACK_PUBLIC_KEY = VELMORIN_PACK_PUBLIC_KEY;

namespace {

constexpr const char* KEY_DAMAGED = "מפתח האימות של התוכנה פגום.";

// The freeing function is a template argument, so the deleter holds no data and needs no pointer
// at run time.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnContext = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Whether the 32 bytes are the compressed form of a point of edwards25519: y (taken modulo
// p = 2^255 - 19) such that x^2 = (y^2 - 1) / (d y^2 + 1) has a solution, d = -121665/121666.
bool decompresses(const PublicKey& key) {
  BnContext ctx(BN_CTX_new());
  Bignum p(BN_new()), d(BN_new()), y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), t(BN_new()),
      e(BN_new()), one(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !t || !e || !one) return false;
  BN_one(one.get());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // d = -121665 * 121666^-1 mod p
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return false;
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // Negates d: p - d is the same as -d modulo p.
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // y: the little-endian bytes without the sign bit of x.
  PublicKey bytes = key;
  bytes[31] &= 0x7F;
  BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), y.get());
  // The 255 bits left can also hold the 19 values from p to 2^255 - 1. They are reduced here, not
  // refused.
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // v is not zero for any y: -1 is a square modulo p and d is not, so d y^2 = -1 has no solution.
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());
  // x = 0, when y is 1 or -1, is a real point. The power below would give 0 for it, not 1, so it
  // is accepted here.
  if (BN_is_zero(t.get())) return true;
  // Euler's criterion: t is a square when t^((p-1)/2) = 1.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

}  // namespace

std::expected<PublicKey, std::string> verifying_key(std::string_view base64) {
  // Canonical means the 32 bytes encode back to exactly the same 44 characters.
  if (base64.size() != 44) return std::unexpected(KEY_DAMAGED);
  // 44 characters are 11 groups of 4, and EVP_DecodeBlock writes 3 bytes for each, counting
  // padding as zero bytes: 33 for a 32-byte key.
  unsigned char decoded[33];
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(base64.data()), 44);
  if (n != 33) return std::unexpected(KEY_DAMAGED);
  PublicKey key;
  std::copy(decoded, decoded + 32, key.begin());
  // 44 characters and a terminating NUL. Encoding back catches what the decoder lets through, such
  // as nonzero spare bits in the last character before the padding, which would give one key
  // several spellings.
  unsigned char encoded[45];
  EVP_EncodeBlock(encoded, key.data(), 32);
  if (std::string_view(reinterpret_cast<char*>(encoded), 44) != base64) {
    return std::unexpected(KEY_DAMAGED);
  }
  if (!decompresses(key))
    return std::unexpected("signature error: Cannot decompress Edwards point");
  return key;
}

bool verify(const PublicKey& key, std::string_view signature, std::string_view message) {
  if (signature.size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdContext ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing. It also has no piecewise form in this
  // interface, so the message must be whole in memory.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results, a mismatch or an error, both give false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace pack
