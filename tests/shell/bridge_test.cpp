// The bridge's framing and the application's addresses.
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace {

using common::Json;

TEST(Bridge, Requests) {
  struct Case {
    const char* text;
    const char* want;  // command and args as JSON, or the error
  };
  // Missing arguments become an empty object, but an explicit null is refused. Unknown members are
  // ignored. An empty command name passes here, since parsing asks just for a string; whether the
  // command exists is the router's question.
  const Case cases[] = {
      {R"({"cmd":"query","args":{"sql":"SELECT 1","params":[]}})",
       R"(["query",{"params":[],"sql":"SELECT 1"}])"},
      {R"({"cmd":"sync_now"})", R"(["sync_now",{}])"},
      {R"({"cmd":"a:b","args":{},"extra":1})", R"(["a:b",{}])"},
      {R"({"cmd":""})", R"(["",{}])"},
      {"not json", "invalid invoke message: not JSON"},
      {"[1]", "invalid invoke message: not an object"},
      {R"({"args":{}})", "invalid invoke message: no command name"},
      {R"({"cmd":5})", "invalid invoke message: no command name"},
      {R"({"cmd":"x","args":[1]})", "invalid invoke message: the arguments are not an object"},
      {R"({"cmd":"x","args":null})", "invalid invoke message: the arguments are not an object"},
  };
  for (const Case& c : cases) {
    auto request = shell::parse_request(c.text);
    // Both outcomes are folded into one text so a single column can hold them. Object members come
    // out sorted by name, which is why "params" precedes "sql" in the first row although the
    // message has them the other way round.
    std::string got =
        request ? common::compact(Json::array({request->command, request->args})) : request.error();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// `depth` arrays one inside the other, `inner` in the innermost.
std::string nested(size_t depth, const std::string& inner = "") {
  // For example, nested(2, "1") is "[[1]]".
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` objects one inside the other, each the member "a" of the one around it.
std::string objects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
  // The innermost value is the number 1: objects(2) is {"a":{"a":1}}.
  return text + "1" + std::string(depth, '}');
}

// A message nested deeper than 256 levels is refused before any value is built from it, the
// deepest as fast as the shallowest; inside an argument it is that argument's rejection. 256
// levels pass.
TEST(Bridge, DeeplyNestedMessages) {
  struct Case {
    std::string text;
    std::string want;  // the error, or "ok"
  };
  const std::string too_deep = "nested more than 256 levels deep";
  // The second row adds one array to the first: 255 arrays inside two objects make 257 levels. The
  // rows also fix which error wins. Excess depth within a named argument is blamed on that
  // argument, wherever "cmd" stands in the message; depth in `args` itself or outside it is blamed
  // on the message. A missing command name goes before depth, and so does broken JSON: the last
  // row has lost its first bracket, so one closing bracket is left over.
  const Case cases[] = {
      // The message object, "args" and "params" with 253 arrays inside: 256 levels.
      {R"({"cmd":"query","args":{"sql":"SELECT ? AS v","params":)" + nested(254, "1") + "}}", "ok"},
      {R"({"cmd":"query","args":{"sql":"SELECT ? AS v","params":[)" + nested(254) + "]}}",
       "invalid args `params` for command `query`: " + too_deep},
      {R"({"cmd":"query","args":{"sql":"SELECT ? AS v","params":[)" + nested(1000) + "]}}",
       "invalid args `params` for command `query`: " + too_deep},
      {R"({"cmd":"query","args":{"params":[)" + nested(60000) + R"(],"sql":"SELECT ? AS v"}})",
       "invalid args `params` for command `query`: " + too_deep},
      {R"({"args":{"event":"e","payload":)" + nested(100000, "{}") + R"(},"cmd":"event:emit"})",
       "invalid args `payload` for command `emit`: " + too_deep},
      {R"({"cmd":"event:emit","args":{"payload":)" + objects(1000) + "}}",
       "invalid args `payload` for command `emit`: " + too_deep},
      {R"({"cmd":"sync_now","other":)" + nested(1000) + "}", "invalid invoke message: " + too_deep},
      {nested(100000), "invalid invoke message: " + too_deep},
      {R"({"cmd":"x","args":)" + nested(1000) + "}", "invalid invoke message: " + too_deep},
      {R"({"args":{"a":)" + nested(1000) + "}}", "invalid invoke message: no command name"},
      {nested(100000).substr(1), "invalid invoke message: not JSON"},
  };
  for (const Case& c : cases) {
    auto request = shell::parse_request(c.text);
    // Inputs run to 200,000 characters, so a failure shows just the first 80.
    EXPECT_EQ(request ? "ok" : request.error(), c.want) << c.text.substr(0, 80);
  }
}

TEST(Bridge, Replies) {
  // A success is already JSON text and goes in as it is, not as a quoted string. An error is plain
  // text and is quoted and escaped.
  EXPECT_EQ(shell::encode_reply(R"([{"n":1}])"), R"({"ok":[{"n":1}]})");
  EXPECT_EQ(shell::encode_reply("null"), R"({"ok":null})");
  EXPECT_EQ(shell::encode_reply(std::unexpected(std::string("אין חיבור לאתר."))),
            "{\"err\":\"אין חיבור לאתר.\"}");
  // A database text with ill-formed UTF-8 still makes a valid reply.
  EXPECT_EQ(shell::encode_reply(std::unexpected(std::string("bad \xff"))),
            "{\"err\":\"bad \xEF\xBF\xBD\"}");
}

TEST(Bridge, DeliveryScriptCarriesAnyPayloadAsOneAsciiString) {
  // The payload mixes what could break out of a script: a quote and bracket that would end the
  // call, a line separator, a closing script tag and a letter outside ASCII.
  const Json record = {
      {"event", "x"}, {"id", 3}, {"payload", "\");alert(1);//\u2028</script>\xd7\x90"}};
  std::string script = shell::deliver_script(42, record);
  const std::string prefix = "window.__velmorin.__deliver(";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with(");")) << script;
  // Read as `unsigned char`, since where `char` is signed a byte of 0x80 or more would be negative
  // and pass the comparison.
  for (unsigned char c : script) EXPECT_LT(c, 0x80) << script;
  // What is left after taking off the prefix and the two characters ");" is the string literal.
  std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  Json text = Json::parse(literal);
  ASSERT_TRUE(text.is_string());
  // Two rounds of parsing: the literal gives a string, and that string is itself the JSON of the
  // handler and its record. Getting the record back unchanged shows that the escaping loses
  // nothing.
  EXPECT_EQ(Json::parse(text.get<std::string>()), (Json{{"handler", 42}, {"record", record}}));
}

TEST(Bridge, ApplicationAddresses) {
  struct Case {
    const char* uri;
    bool app;
  };
  // The host must match in full, so what follows "localhost" decides: the end, "/" or "?" are
  // accepted, while ".", ":" and "@" would make it a different host, port or user part.
  const Case cases[] = {
      {"velmorin://localhost", true},
      {"velmorin://localhost/", true},
      {"velmorin://localhost/index.html#/search?q=x", true},
      {"velmorin://localhost?x", true},
      {"velmorin://localhost.evil/", false},
      {"velmorin://localhost:8080/", false},
      {"velmorin://localhost@evil/", false},
      {"velmorin://other/", false},
      {"https://localhost/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::is_app_uri(c.uri), c.app) << c.uri;
  // With or without a leading slash, the address gets exactly one after the host.
  EXPECT_EQ(shell::app_uri("index.html"), "velmorin://localhost/index.html");
  EXPECT_EQ(shell::app_uri("/index.html"), "velmorin://localhost/index.html");
}

}  // namespace
