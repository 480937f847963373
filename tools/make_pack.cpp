// velmorin_make_pack [--key private.pem] <pack.json> <out.velmorin>
//
// Writes the JSON text of a pack as a signed pack file: gzip, then the Ed25519 signature with the
// private key in `private.pem`, by default this build's own pack key (made in the build directory
// when the build was configured without VELMORIN_PACK_PUBLIC_KEY). The build signs the shipped
// sample archive with it; the tests and benchmarks sign their packs with it.
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/pack_writer.hpp"

int main(int argc, char** argv) {
  std::string key = VELMORIN_PACK_SIGNING_KEY;
  int at = 1;
  if (argc == 5 && std::string(argv[1]) == "--key") {
    key = argv[2];
    at = 3;
  }
  if (argc - at != 2) {
    std::fputs("usage: velmorin_make_pack [--key private.pem] <pack.json> <out.velmorin>\n",
               stderr);
    return 2;
  }
  if (key.empty()) {
    std::fputs(
        "velmorin_make_pack: this build was given its public pack key (VELMORIN_PACK_PUBLIC_KEY) "
        "and has no private key of its own: give one with --key\n",
        stderr);
    return 2;
  }
  try {
    std::ifstream in(argv[at], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[at]);
    std::stringstream json;
    json << in.rdbuf();
    std::string pack = packtool::make_pack(json.str(), key);
    std::ofstream out(argv[at + 1], std::ios::binary);
    if (!out.write(pack.data(), static_cast<std::streamsize>(pack.size())) || !out.flush()) {
      throw std::runtime_error(std::string("cannot write ") + argv[at + 1]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmorin_make_pack: %s\n", e.what());
    return 1;
  }
  return 0;
}
