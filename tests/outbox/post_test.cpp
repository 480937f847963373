/*
 * Checks posting to the site: the path chosen for a kind, the bytes on the wire and the meaning
 * given to the answer. A fake local site records each request and replies as routed, and the
 * VELMORIN_SITE variable points the client at it. post_request gives the site's answer as it came,
 * post sorts it into JSON or a kind of failure, and try_send gives an outcome, an error text, or
 * an empty optional when the site can't be reached. Routes must be set before the post that needs
 * them.
 */
#include <gtest/gtest.h>

#include "outbox/multipart.hpp"
#include "outbox/outbox.hpp"
#include "support/env.hpp"
#include "support/fake_site.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using common::Json;

TEST(PathFor, KindsAndArticleIds) {
  struct Case {
    std::string kind;
    std::string fields;
    std::string path;
  };
  // Only the exact kind "share" has a path with an id; "Share" and the empty kind go to "/send".
  // The id must be a JSON integer that fits in int64: 9223372036854775807 is the largest, one more
  // gives 0. Text, null, a missing key, a non-object and numbers written as floats, even 42.0,
  // give 0 as well.
  const Case cases[] = {
      {"share", R"({"article":42})", "/share/42"},
      {"share", R"({"article":-3})", "/share/-3"},
      {"share", R"({"article":9223372036854775807})", "/share/9223372036854775807"},
      {"share", R"({"article":9223372036854775808})", "/share/0"},
      {"share", R"({"article":"42"})", "/share/0"},
      {"share", R"({"article":42.5})", "/share/0"},
      {"share", R"({"article":42.0})", "/share/0"},
      {"share", R"({"article":4e1})", "/share/0"},
      {"share", R"({"article":null})", "/share/0"},
      {"share", R"({})", "/share/0"},
      {"share", R"([])", "/share/0"},
      {"submit", R"({"article":42})", "/send"},
      {"Share", R"({"article":42})", "/send"},
      {"", R"({})", "/send"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outbox::path_for(c.kind, Json::parse(c.fields)), c.path) << c.kind << c.fields;
  }
}

TEST(OutcomeJson, StatusFirst) {
  EXPECT_EQ(common::compact(outbox::to_json({outbox::Outcome::Queued{}})),
            R"({"status":"queued"})");
  // "status" leads although it sorts after "answer", so the outer object keeps a declared order.
  // The site's answer inside is ordinary JSON with sorted keys, so "a" comes before "z".
  EXPECT_EQ(common::compact(outbox::to_json({outbox::Outcome::Sent{Json{{"z", 1}, {"a", 2}}}})),
            R"({"status":"sent","answer":{"a":2,"z":1}})");
  EXPECT_EQ(
      common::compact(outbox::to_json(outbox::Outcome::too_large())),
      R"({"status":"rejected","errors":{"file":"הקבצים גדולים מ-25MB. אפשר לשלוח אותם בכמה פעמים."}})");
}

// The members are built in the order they are declared, so site must stay above env, which needs
// its origin.
class PostTest : public ::testing::Test {
 protected:
  test::FakeSite site;
  test::ScopedEnv env{"VELMORIN_SITE", site.origin()};
};

// The site receives the multipart body byte for byte, with its boundary in the content type,
// and reads it strictly: the fields and file bytes come out as sent.
TEST_F(PostTest, MultipartReachesTheSiteExactly) {
  site.route("POST", "/share/42", test::answer(200, R"({"message":"ok"})"));
  Json fields = Json::parse(R"({"article":42,"to":"a@b.c","note":null,"name":"שם"})");
  std::string binary;
  // Every byte value from 0 to 255 occurs once, so a change of text encoding or a stop at NUL
  // would show.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // The added "\r\n--x" looks like the start of a boundary line, which a reader must not take for
  // the end of the part.
  std::vector<outbox::File> files = {{"say \"hi\".pdf", "application/pdf", binary + "\r\n--x"},
                                     {"b.png", "image/png", ""}};
  auto agent = client::agent();
  auto answer = outbox::post_request(agent, outbox::path_for("share", fields), fields, files);
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status(), 200);

  auto got = site.requests();
  // The checks below index got[0], so this one has to stop the test when nothing arrived.
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r["request_line"], "POST /share/42 HTTP/1.1");
  ASSERT_TRUE(r.contains("multipart")) << r.value("multipart_error", "");
  std::string boundary = r["multipart"]["boundary"];
  std::string body = test::from_base64(r["body_b64"].get<std::string>());
  // The client drew its own boundary, so the expected body is built again with the one the site
  // received. With that fixed, the two bodies can be compared whole.
  EXPECT_EQ(body, outbox::multipart(fields, files, [&] { return boundary; }).body);

  Json names = Json::array(), filenames = Json::array(), types = Json::array();
  for (const auto& part : r["multipart"]["parts"]) {
    names.push_back(part["name"]);
    filenames.push_back(part["filename"]);
    types.push_back(part["type"]);
  }
  // Fields come first in key order, with the null "note" left out, and both files follow under the
  // name "file". The indexes below rely on this: 0 to 2 are fields, 3 and 4 are files.
  EXPECT_EQ(names, Json::parse(R"(["article","name","to","file","file"])"));
  // The fake site reports names as they stand in the header, so the quotes still appear as %22.
  EXPECT_EQ(filenames, Json::parse(R"([null,null,null,"say %22hi%22.pdf","b.png"])"));
  EXPECT_EQ(types, Json::parse(R"([null,null,null,"application/pdf","image/png"])"));
  const auto& parts = r["multipart"]["parts"];
  EXPECT_EQ(test::from_base64(parts[0]["data_b64"].get<std::string>()), "42");
  EXPECT_EQ(test::from_base64(parts[1]["data_b64"].get<std::string>()), "שם");
  EXPECT_EQ(test::from_base64(parts[3]["data_b64"].get<std::string>()), binary + "\r\n--x");
  EXPECT_EQ(parts[4]["size"], 0);

  std::string host = "127.0.0.1:" + std::to_string(site.port());
  // The whole list is compared, with order and letter case, so an added, lost or renamed header
  // fails the test. Content-Length counts the bytes of the encoded body.
  EXPECT_EQ(r["headers"],
            Json::array({
                Json::array({"Host", host}),
                Json::array({"User-Agent", "velmorin-desktop/0.1.2"}),
                Json::array({"content-type", "multipart/form-data; boundary=" + boundary}),
                Json::array({"accept", "application/json"}),
                Json::array({"Content-Length", std::to_string(body.size())}),
            }));
}

// What a browser-grade reader (the Fetch standard's multipart parser behind Node's
// Response.formData()) makes of a posted body: its entries as JSON.
Json read_form_data(const std::string& body, const std::string& boundary) {
  test::TempDir dir;
  std::string path = (dir / "body").string();
  {
    // The body goes through a file because it may hold NUL bytes, which a command-line argument
    // can't carry. The file is closed before Node starts, so that the buffered bytes are on disk
    // when it reads them.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  // env looks node up on the PATH, so the test needs Node installed.
  auto ran = test::run("/usr/bin/env",
                       {"node", VELMORIN_SOURCE_DIR "/tests/support/formdata.mjs", path, boundary});
  // The script's error output is shown when it fails, since the parse below would then report only
  // bad JSON.
  EXPECT_EQ(ran.status, 0) << ran.err;
  return Json::parse(ran.out);
}

// Keys and file names with double quotes, line breaks, backslashes and Hebrew reach a strict
// reader whole: they are written as browsers write them (" as %22, CR as %0D, LF as %0A,
// backslashes as they are), which the reader turns back into the names sent.
TEST_F(PostTest, StrictReaderReadsEveryName) {
  site.route("POST", "/send", test::answer(200, "{}"));
  // The keys cover quotes, CR LF, a lone LF, Hebrew and a trailing backslash, which would swallow
  // the closing quote in a reader that treats backslashes as escapes.
  const Json fields = {{"say \"hi\"", "1"},       {"line\r\nbreak", "2"}, {"lf\nonly", "3"},
                       {"\xd7\xa9\xd7\x9d", "4"}, {"back\\slash\\", "5"}, {"\\\"", "6"}};
  const std::vector<outbox::File> files = {
      {"\"quoted\" \\ \xd7\xaa\xd7\x9e\xd7\x95\xd7\xa0\xd7\x94.png", "image/png", "png"},
      {"two\r\nlines\\.pdf", "application/pdf", std::string("%PDF\0\r\n", 7)}};
  auto agent = client::agent();
  ASSERT_TRUE(outbox::post_request(agent, "/send", fields, files));
  auto r = site.requests().at(0);
  auto got = read_form_data(test::from_base64(r["body_b64"].get<std::string>()),
                            r["multipart"]["boundary"].get<std::string>());
  for (auto& entry : got) {
    // Only file entries carry data_b64; fields have a plain "value" and are left as they are.
    if (!entry.is_object() || !entry.contains("data_b64")) continue;
    // The decoded bytes take the place of the base64 text, so that the entry can be compared with
    // file.data below.
    entry["data"] = test::from_base64(entry["data_b64"].get<std::string>());
    entry.erase("data_b64");
  }

  Json want = Json::array();
  // items() walks the fields in sorted key order, the same order in which the body holds them, so
  // the two arrays line up without sorting.
  for (const auto& [key, value] : fields.items()) want.push_back({{"name", key}, {"value", value}});
  for (const auto& file : files) {
    want.push_back(
        {{"name", "file"}, {"filename", file.name}, {"type", file.type}, {"data", file.data}});
  }
  // Arrays compare in order, so a swapped, extra or missing part fails as well as a changed name.
  EXPECT_EQ(got, want);
}

// With no fields and no files the body is the closing line alone; the kind's path is used.
TEST_F(PostTest, EmptyPost) {
  site.route("POST", "/send", test::answer(200, "{}"));
  auto agent = client::agent();
  ASSERT_TRUE(
      outbox::post_request(agent, outbox::path_for("submit", Json::object()), Json::object(), {}));
  auto r = site.requests().at(0);
  EXPECT_EQ(r["request_line"], "POST /send HTTP/1.1");
  ASSERT_TRUE(r.contains("multipart"));
  EXPECT_EQ(r["multipart"]["parts"].size(), 0u);
  // The "--" before and after the boundary marks the closing line, so a reader finds no parts in
  // this body.
  EXPECT_EQ(test::from_base64(r["body_b64"].get<std::string>()),
            "--" + r["multipart"]["boundary"].get<std::string>() + "--\r\n");
}

// A large post goes out whole with no Expect: 100-continue round trip.
TEST_F(PostTest, LargePostHasNoExpect) {
  site.route("POST", "/send", test::answer(200, "{}"));
  // 5 << 20 is 5,242,880 bytes, well under the upload limit.
  std::vector<outbox::File> files = {{"big.pdf", "application/pdf", std::string(5 << 20, 'z')}};
  auto agent = client::agent();
  ASSERT_TRUE(outbox::post_request(agent, "/send", Json::object(), files));
  auto r = site.requests().at(0);
  // Each header is a pair of name and value, so h[0] is the name.
  for (const auto& h : r["headers"]) EXPECT_NE(h[0].get<std::string>(), "Expect");
  ASSERT_TRUE(r.contains("multipart")) << r.value("multipart_error", "");
  EXPECT_EQ(r["multipart"]["parts"][0]["size"], 5 << 20);
}

// A redirect answer to a post is the answer: the post is not repeated as a GET.
TEST_F(PostTest, RedirectNotFollowed) {
  // The target "/thanks" has a working route, so a client that followed the redirect would get a
  // 200 and leave a second request behind.
  site.route("POST", "/send", Json{{"status", 303}, {"headers", {{"Location", "/thanks"}}}});
  site.route("GET", "/thanks", test::answer(200, R"({"sent":true})"));
  auto agent = client::agent();
  auto answer = outbox::post_request(agent, "/send", Json{{"a", "b"}}, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 303);
  EXPECT_EQ(site.requests().size(), 1u);
}

TEST_F(PostTest, UnreachableSiteIsTransportError) {
  // This hides the fixture's setting for the rest of the test and names a port where nothing
  // listens.
  test::ScopedEnv closed("VELMORIN_SITE",
                         "http://127.0.0.1:" + std::to_string(test::closed_port()));
  auto agent = client::agent();
  // No answer came at all, so the result holds an error; an HTTP error status would still count as
  // an answer, as the 303 above does.
  EXPECT_FALSE(outbox::post_request(agent, "/send", Json::object(), {}));
}

}  // namespace

namespace {

// How a post's answer is sorted.
TEST_F(PostTest, AnswerMapping) {
  using Fail = outbox::Fail;
  struct Case {
    std::string name;
    Json answer;
    std::string value;  // compact JSON of the answer taken, or of the refusal's errors
    std::string kind;   // "answer", "rejected", "message" or "offline"
  };
  // Status 400 alone means a refusal: its "errors" value is taken if the key exists, even when
  // null, otherwise the whole JSON body, and null when the body is not JSON. Other failing
  // statuses give a message with the number. A 302 without a Location is read like a success,
  // while a 303 with one is an error. A 200 that isn't JSON gives the parser's message.
  const Case cases[] = {
      {"json", test::answer(200, R"({"sent":true})"), R"({"sent":true})", "answer"},
      {"json null", test::answer(201, "null"), "null", "answer"},
      {"redirect without location", test::answer(302, "[1]"), "[1]", "answer"},
      {"not json", test::answer(200, "<html>"),
       "Failed to read JSON: expected value at line 1 column 1", "message"},
      {"errors and error", test::answer(400, R"({"errors":{"email":"x"},"error":"y"})"),
       R"({"email":"x"})", "rejected"},
      {"errors null", test::answer(400, R"({"errors":null})"), "null", "rejected"},
      {"error", test::answer(400, R"({"error":"y"})"), R"({"error":"y"})", "rejected"},
      {"other object", test::answer(400, R"({"message":"z"})"), R"({"message":"z"})", "rejected"},
      {"a list", test::answer(400, R"(["a"])"), R"(["a"])", "rejected"},
      {"html refusal", test::answer(400, "<html>"), "null", "rejected"},
      {"404", test::answer(404, "{}"), "האתר החזיר שגיאה 404.", "message"},
      {"500", test::answer(500, "{}"), "האתר החזיר שגיאה 500.", "message"},
      {"redirect", Json{{"status", 303}, {"headers", {{"Location", "/send"}}}},
       "האתר החזיר שגיאה 303.", "message"},
      {"dropped", Json{{"drop", true}}, "", "offline"},
  };
  for (const auto& c : cases) {
    // A new route for the same method and path takes the place of the last one, so each case gets
    // its own answer.
    site.route("POST", "/send", c.answer);
    auto posted = outbox::post("/send", Json{{"k", "v"}}, {});
    // value stays empty in the offline case, which has no text to compare.
    std::string kind, value;
    if (posted) {
      kind = "answer";
      value = common::compact(*posted);
    } else if (auto* r = std::get_if<Fail::Rejected>(&posted.error().value)) {
      kind = "rejected";
      value = common::compact(r->errors);
    } else if (auto* m = std::get_if<Fail::Message>(&posted.error().value)) {
      kind = "message";
      value = m->text;
    } else {
      // Whatever is neither a refusal nor a message counts as offline here.
      kind = "offline";
    }
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  // The redirect case points back at "/send", so a followed redirect would show up here as a GET.
  for (const auto& r : site.requests()) EXPECT_EQ(r["method"], "POST");
}

// A send while the site can be reached: its outcome, and the size refusal before any request.
TEST_F(PostTest, OnlineSend) {
  site.route("POST", "/share/7", test::answer(200, R"({"message":"נשלח"})"));
  site.route("POST", "/send", test::answer(400, R"({"errors":{"title":"חסר"}})"));
  // In "exact" the sizes are limit - 1 and 1, which add up to the limit. In "over" the first file
  // alone fills the limit and the second adds the byte too many.
  const auto limit = outbox::UPLOAD_LIMIT_BYTES;
  std::vector<outbox::File> exact = {{"a.pdf", "application/pdf", std::string(limit - 1, 'a')},
                                     {"b.png", "image/png", "b"}};
  std::vector<outbox::File> over = {{"a.pdf", "application/pdf", std::string(limit, 'a')},
                                    {"b.png", "image/png", "b"}};

  auto shared = outbox::try_send("share", Json{{"article", 7}}, exact);
  // The outer value says there was no error and the inner one that the site was reached; both must
  // hold before the double dereference below.
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ(common::compact(outbox::to_json(**shared)),
            R"({"status":"sent","answer":{"message":"נשלח"}})");
  auto got = site.requests();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].contains("multipart"));
  // Part 0 is the "article" field, so the files are parts 1 and 2.
  EXPECT_EQ(got[0]["multipart"]["parts"][1]["size"], limit - 1);
  EXPECT_EQ(got[0]["multipart"]["parts"][2]["size"], 1);

  // The site would answer this path with a 200, so the refusal can only come from the size check.
  auto too_large = outbox::try_send("share", Json{{"article", 7}}, over);
  ASSERT_TRUE(too_large && *too_large);
  EXPECT_EQ(
      common::compact(outbox::to_json(**too_large)),
      R"({"status":"rejected","errors":{"file":"הקבצים גדולים מ-25MB. אפשר לשלוח אותם בכמה פעמים."}})");
  EXPECT_EQ(site.requests().size(), 1u);  // nothing posted

  // The refusal's "errors" object is passed on as the reasons, without the wrapping object the
  // site sent.
  auto refused = outbox::try_send("submit", Json{{"title", ""}}, {});
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(common::compact(outbox::to_json(**refused)),
            R"({"status":"rejected","errors":{"title":"חסר"}})");

  // This replaces the 400 route above. A server error is neither a refusal nor a reason to queue,
  // so it comes back as an error text.
  site.route("POST", "/send", test::answer(500, ""));
  EXPECT_EQ(outbox::try_send("submit", Json::object(), {}),
            std::unexpected(std::string("האתר החזיר שגיאה 500.")));

  test::ScopedEnv offline("VELMORIN_SITE",
                          "http://127.0.0.1:" + std::to_string(test::closed_port()));
  auto queued = outbox::try_send("submit", Json::object(), {});
  ASSERT_TRUE(queued);
  // No error and no outcome: the caller can tell from this that the site was unreachable and that
  // the send may be kept for later.
  EXPECT_FALSE(*queued);
}

}  // namespace
