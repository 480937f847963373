// make_pack [--key private.pem] <pack.json> <out.velmorin>: writes the JSON text of a pack as a
// signed pack file, with the development key unless another is given.
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/pack_writer.hpp"

int main(int argc, char** argv) {
  std::filesystem::path key = test::dev_pack_key();
  int at = 1;
  if (argc == 5 && std::string(argv[1]) == "--key") {
    key = argv[2];
    at = 3;
  }
  if (argc - at != 2) {
    std::fputs("usage: make_pack [--key private.pem] <pack.json> <out.velmorin>\n", stderr);
    return 2;
  }
  try {
    std::ifstream in(argv[at], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[at]);
    std::stringstream json;
    json << in.rdbuf();
    std::string pack = test::make_pack(json.str(), key);
    std::ofstream out(argv[at + 1], std::ios::binary);
    if (!out.write(pack.data(), static_cast<std::streamsize>(pack.size())) || !out.flush()) {
      throw std::runtime_error(std::string("cannot write ") + argv[at + 1]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_pack: %s\n", e.what());
    return 1;
  }
  return 0;
}
