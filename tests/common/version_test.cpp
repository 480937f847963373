// The application's version is written once, in CMakeLists.txt's project(); the page's package
// description must carry the same.
#include "common/version.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs.hpp"
#include "common/json.hpp"

namespace {

TEST(Version, PackageJsonCarriesTheBuildsVersion) {
  auto text = common::read_file(std::filesystem::path(VELMORIN_SOURCE_DIR) / "package.json");
  ASSERT_TRUE(text) << text.error();
  auto package = common::Json::parse(*text);
  EXPECT_EQ(package.at("version").get<std::string>(), common::VERSION)
      << "package.json's version differs from project() in CMakeLists.txt";
}

}  // namespace
