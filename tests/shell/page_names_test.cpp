// The names the page shares with the archive, held to the archive's own: the `kv` keys the page
// reads and the words of the download mode (web/kv-keys.js) to db/db.hpp, and the page's one list
// of an article's columns (web/query.js) to the schema of a new archive. Node reads the page's
// modules as the page's own tests do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/db.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using common::Json;

// The page's shared names: {"kv": KV, "modes": DOWNLOAD_MODE, "columns": ARTICLE_COLUMNS}.
Json page_names() {
  static constexpr const char* SCRIPT = R"(
const { pathToFileURL } = await import('node:url');
const web = (file) => import(pathToFileURL(`${process.argv[1]}/web/${file}`).href);
const { KV, DOWNLOAD_MODE } = await web('kv-keys.js');
const { ARTICLE_COLUMNS } = await web('query.js');
process.stdout.write(JSON.stringify({ kv: KV, modes: DOWNLOAD_MODE, columns: ARTICLE_COLUMNS }));
)";
  test::Ran ran =
      test::run(VELMORIN_NODE, {"--input-type=module", "-e", SCRIPT, VELMORIN_SOURCE_DIR});
  EXPECT_EQ(ran.status, 0) << ran.err;
  return Json::parse(ran.out, nullptr, false);
}

// Every key the page reads is the back end's, under the name the page gives it, and so are the two
// download modes; the views of wanted bodies read the same key and word.
TEST(PageNames, KvKeysAndDownloadModesAreTheArchives) {
  const Json page = page_names();
  const Json kv = {
      {"cursor", db::KV_CURSOR},
      {"syncedAt", db::KV_SYNCED_AT},
      {"bundledImporting", db::KV_BUNDLED_IMPORTING},
      {"download", db::KV_DOWNLOAD},
  };
  EXPECT_EQ(page.value("kv", Json()), kv);
  const Json modes = {{"chosen", db::DOWNLOAD_CHOSEN}, {"all", db::DOWNLOAD_ALL}};
  EXPECT_EQ(page.value("modes", Json()), modes);

  // An article without a stored body that nobody chose: its body is wanted in mode all only.
  test::TempDir dir;
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(
      db::exec_batch(*conn, "INSERT INTO articles (id, title, updated_at) VALUES (1, 'a', 'u')"));
  for (std::string_view mode : {db::DOWNLOAD_CHOSEN, db::DOWNLOAD_ALL}) {
    ASSERT_TRUE(db::kv_set(*conn, db::KV_DOWNLOAD, mode));
    auto wanted = db::query(*conn, "SELECT id FROM wanted_articles", Json::array());
    ASSERT_TRUE(wanted) << wanted.error();
    EXPECT_EQ(wanted->size(), mode == db::DOWNLOAD_ALL ? 1u : 0u) << mode;
  }
}

// The page's article row holds every column of `articles` in the schema's order but those it
// leaves out on purpose, so that a column the catalogue gains cannot be forgotten by the page.
TEST(PageNames, ArticleColumnsAreTheSchemas) {
  // The stored body and its time (the row says only whether a body is stored), the search texts,
  // and `status`, which every row holds as 'published'.
  static constexpr std::string_view LEFT_OUT[] = {
      "status",      "body_html",  "body_text",  "body_updated_at",
      "index_title", "index_meta", "index_body",
  };
  test::TempDir dir;
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn) << conn.error();
  auto schema = db::query(*conn, "SELECT name FROM pragma_table_info('articles') ORDER BY cid",
                          Json::array());
  ASSERT_TRUE(schema) << schema.error();
  std::vector<std::string> want;
  for (const Json& row : *schema) {
    std::string name = row.at("name").get<std::string>();
    if (std::ranges::find(LEFT_OUT, name) != std::end(LEFT_OUT)) continue;
    // The row names the article's institution by its name.
    want.push_back(name == "institution_id" ? "institution" : name);
  }
  EXPECT_EQ(page_names().value("columns", Json()), Json(want))
      << "web/query.js's ARTICLE_COLUMNS and the columns of `articles` differ";
}

}  // namespace
