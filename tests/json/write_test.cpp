// Writing declared records: the table of fields gives the keys, their order and the values' forms.
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Inner {
  std::string name;
  std::optional<int64_t> count;
};

struct Outer {
  uint64_t total = 0;
  int64_t delta = 0;
  std::string text;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  Inner first;
};

}  // namespace

template <>
struct json::Declaration<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr std::tuple fields = {field("name", &Inner::name), field("count", &Inner::count)};
};

template <>
struct json::Declaration<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr std::tuple fields = {
      field("total", &Outer::total), field("delta", &Outer::delta), field("text", &Outer::text),
      field("note", &Outer::note),   field("tags", &Outer::tags),   field("items", &Outer::items),
      field("first", &Outer::first),
  };
};

namespace {

// Every field under its key in declared order (not sorted), whatever its value: none as null,
// lists as arrays, records as objects; counts beyond the signed range as they are.
TEST(Write, FieldsInDeclaredOrder) {
  struct Case {
    Outer record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Outer{}, R"({"total":0,"delta":0,"text":"","note":null,"tags":[],"items":[],)"
                R"("first":{"name":"","count":null}})"},
      {Outer{UINT64_MAX, -5, "ש\"", "n", {"a", "b"}, {{"x", 1}, {"y", std::nullopt}}, {"z", 0}},
       R"({"total":18446744073709551615,"delta":-5,"text":"ש\"","note":"n","tags":["a","b"],)"
       R"("items":[{"name":"x","count":1},{"name":"y","count":null}],)"
       R"("first":{"name":"z","count":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::compact(json::to_record(c.record)), c.want);
}

}  // namespace
