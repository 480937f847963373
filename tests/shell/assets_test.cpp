/*
 * Checks how a request path becomes a served file: the path is turned into a key, the key is
 * looked up with fallbacks, and the Brotli body is unpacked and given a type and, for HTML, a
 * content security policy. The fixture packs a small table of its own, so lookups can be checked
 * against known contents. Other tests call the key, type, policy and decompression functions
 * directly. The last test runs the same serving path over the application's embedded table and
 * ties the hash in its policy to the bytes of a served script.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "app/assets.hpp"

namespace {

// Brotli bytes of `text`, for building a table in the test.
std::vector<unsigned char> packed(std::string_view text) {
  // In and out: the buffer's capacity going into the encoder, the number of bytes written coming
  // back.
  size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  // Cuts off the unused capacity. Left in place, those bytes would follow the end of the stream,
  // which the decompressor refuses.
  out.resize(size);
  return out;
}

// A table of five files whose bodies are their own keys.
class Serving : public ::testing::Test {
 protected:
  Serving() {
    // In ascending byte order with the start page last. `NothingToServeWithoutAStartPage` relies
    // on that place when it drops the page by taking the first four entries.
    static constexpr std::array<std::string_view, 5> KEYS = {
        "/about.html", "/assets/app-1x.js", "/docs/index.html", "/fonts/a.woff2", "/index.html"};
    for (std::string_view key : KEYS) bodies.push_back(packed(key));
    // A second loop, so that `bodies` has stopped growing before the table entries are built from
    // its elements.
    for (size_t i = 0; i < KEYS.size(); ++i) files.push_back({KEYS[i], bodies[i]});
    context.csp = "default-src 'self'; img-src 'self' data:";
    context.assets = {files, "'sha256-AAAA'"};
  }

  // Kept in the fixture beside the table, so the compressed bytes live as long as the entries made
  // from them.
  std::vector<std::vector<unsigned char>> bodies;
  std::vector<shell::Asset> files;
  shell::Context context;
};

TEST_F(Serving, PathsAndFallbacks) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // The rows show the fallbacks: the key itself, then the key with ".html" ("/about"), then with
  // "/index.html" ("/docs"), and at last the start page. An unknown path is therefore answered
  // with the start page, not an error. Letter case counts: "/ABOUT.html" finds nothing of its own.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app-1x.js", "/assets/app-1x.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/index.html"},  // "/docs/" + "/index.html" is no key: the start page
      {"/%61bout.html", "/about.html"},
      {"/assets/app%2D1x.js", "/assets/app-1x.js"},
      {"//assets/app-1x.js", "/assets/app-1x.js"},
      {"/nope", "/index.html"},
      {"/%FF", "/index.html"},
      {"/%zz", "/index.html"},
      {"/ABOUT.html", "/index.html"},
  };
  for (const Case& c : cases) {
    auto served = shell::serve(context, c.path);
    ASSERT_TRUE(served) << c.path << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.path;
    // Since a body is its own key, this proves that the right entry was unpacked, not just that
    // the right name was reported.
    EXPECT_EQ(served->body, c.key) << c.path;
    EXPECT_EQ(served->csp.has_value(), c.key.ends_with(".html")) << c.path;
  }
}

TEST_F(Serving, KeysOfRequestPaths) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // One leading slash is dropped from a doubled one, so "///a" keeps two. Escapes are decoded to
  // bytes and then read as UTF-8: %D7%90 is one letter, %D7 alone becomes U+FFFD. An incomplete
  // escape such as "%2" stays as written.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b", "/a/b"},
      {"//a", "/a"},
      {"///a", "//a"},
      {"/%D7%90", "/\u05d0"},
      {"/%d7%90", "/\u05d0"},
      {"/%D7", "/\ufffd"},
      {"/100%", "/100%"},
      {"/%2", "/%2"},
      {"/a%20b", "/a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::asset_key(c.path), c.key) << c.path;
}

TEST_F(Serving, NothingToServeWithoutAStartPage) {
  context.assets.files = std::span(files).first(4);  // without "/index.html"
  // With no start page to fall back on, the error quotes the path as requested. The ".html"
  // fallback below does not depend on that page.
  EXPECT_EQ(shell::serve(context, "/nope").error(), "asset not found: /nope");
  EXPECT_EQ(shell::serve(context, "/about")->key, "/about.html");
}

TEST(Mime, ByExtension) {
  struct Case {
    std::string_view key;
    std::string_view mime;
  };
  // The extension is matched without regard to case and is taken from the last path segment: the
  // dot in "/dir.d/file" belongs to a directory, so the file counts as having none. Unknown
  // extensions get the general binary type.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-AbC_9-xY.js", "text/javascript"},
      {"/a.MJS", "text/javascript"},
      {"/assets/index-AbC_9-xY.css", "text/css"},
      {"/f.woff2", "font/woff2"},
      {"/f.woff", "font/woff"},
      {"/f.ttf", "font/ttf"},
      {"/i.PNG", "image/png"},
      {"/i.svg", "image/svg+xml"},
      {"/d.json", "application/json"},
      {"/README", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
      {"/archive.velmorin", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::mime_type(c.key), c.mime) << c.key;
}

TEST(Csp, ScriptDirectiveWithTheModuleHash) {
  struct Case {
    std::string_view configured;
    std::string_view hash;
    std::string_view want;
  };
  // An existing `script-src` is extended where it stands, keeping its sources; otherwise the
  // directive is added at the end. An empty hash adds nothing. Extra spaces and empty directives
  // disappear when the policy is put together again.
  const Case cases[] = {
      {"default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' "
       "data:; connect-src 'self'",
       "'sha256-h'",
       "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' "
       "data:; connect-src 'self'; script-src 'self' 'sha256-h'"},
      {"default-src 'self'; script-src https://cdn", "'sha256-h'",
       "default-src 'self'; script-src https://cdn 'self' 'sha256-h'"},
      {"script-src 'self'; default-src 'none'", "'sha256-h'",
       "script-src 'self' 'sha256-h'; default-src 'none'"},
      {"default-src 'self'", "", "default-src 'self'"},
      {"  default-src   'self' ;; img-src data: ;", "'sha256-h'",
       "default-src 'self'; img-src data:; script-src 'self' 'sha256-h'"},
      {"", "'sha256-h'", "script-src 'self' 'sha256-h'"},
  };
  for (const Case& c : cases) {
    shell::AssetTable table{{}, c.hash};
    EXPECT_EQ(shell::page_csp(c.configured, table), c.want) << c.configured;
  }
}

TEST(Brotli, DamagedStreams) {
  std::vector<unsigned char> good = packed("hello, archive");
  ASSERT_EQ(shell::brotli_decompress(good).value(), "hello, archive");
  // Empty input is reported as a stream that stops too early, not as an empty text.
  EXPECT_EQ(shell::brotli_decompress({}).error(), "brotli: the stream is truncated");
  EXPECT_EQ(shell::brotli_decompress(std::span(good).first(good.size() - 1)).error(),
            "brotli: the stream is truncated");
  std::vector<unsigned char> trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(shell::brotli_decompress(trailing).error(), "brotli: data after the stream's end");
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  // Matched by its beginning, so the detail inside the parentheses is left open.
  EXPECT_TRUE(shell::brotli_decompress(garbage).error().starts_with("brotli: corrupt stream ("));
}

// The generated table: every key begins with "/", the start page is there with the policy, and
// the policy's hash is the hash of the script module exactly as served.
TEST(EmbeddedAssets, ServedScriptMatchesThePolicyHash) {
  shell::Context context;
  context.csp = "default-src 'self'";
  context.assets = app::embedded_assets();
  // Without this an empty table would pass the loop below without a single check.
  ASSERT_FALSE(context.assets.files.empty());
  for (const shell::Asset& asset : context.assets.files) {
    EXPECT_TRUE(asset.key.starts_with("/")) << asset.key;
    EXPECT_TRUE(shell::brotli_decompress(asset.brotli)) << asset.key;
  }
  auto page = shell::serve(context, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  ASSERT_TRUE(page->csp);

  const std::string_view hash = context.assets.script_hash;
  // 8 characters of "'sha256-", 44 of Base64 for a 32-byte digest and the closing quote make 53.
  ASSERT_EQ(hash.size(), 53u);
  EXPECT_EQ(*page->csp, "default-src 'self'; script-src 'self' " + std::string(hash));
  bool found = false;
  for (const shell::Asset& asset : context.assets.files) {
    if (!asset.key.ends_with(".js")) continue;
    auto script = shell::serve(context, asset.key);
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->csp);
    unsigned char digest[32];
    unsigned int len = 0;
    // The digest is taken over the unpacked body, because the policy hash must match what the page
    // receives, not the compressed bytes in the table.
    EVP_Digest(script->body.data(), script->body.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    // 32 bytes make 11 groups of four characters, 44 in all, and the encoder adds a terminating
    // zero. The buffer of 64 holds both.
    int n = EVP_EncodeBlock(b64, digest, 32);
    // One matching script is enough; other modules in the table may have different hashes.
    if ("'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'" == hash) found = true;
  }
  EXPECT_TRUE(found) << "no script module has the hash " << hash;
}

}  // namespace
