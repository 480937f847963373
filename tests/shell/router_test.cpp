// Routing of the page's calls: permissions, plug-in commands, own commands, events, arguments.
#include "shell/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "app/context.hpp"
#include "shell/dialogs.hpp"

namespace {

using common::Json;

// What one call answered: {"ok": value}, {"err": text}, or nothing yet.
struct Answer {
  // Empty until the reply's sink runs. A success holds JSON text, an error plain text.
  std::optional<shell::Reply::Outcome> outcome;
  std::string text() const {
    if (!outcome) return "unanswered";
    // The first star opens the optional, the second the success value. That text is parsed before
    // it is wrapped, so the result nests as JSON instead of becoming a quoted string.
    return *outcome ? common::compact(Json{{"ok", Json::parse(**outcome)}})
                    : common::compact(Json{{"err", outcome->error()}});
  }
};

}  // namespace

namespace shell {
namespace {

// The sink keeps a reference to `answer`, so `answer` must outlive the call. That holds even for a
// call nobody answers, because a dropped reply still runs its sink.
Call make_call(std::string command, Json args, Answer& answer, std::string window = "main") {
  return Call{std::move(command), std::move(args), std::move(window), App("org.test", nullptr),
              Reply([&answer](Reply::Outcome o) { answer.outcome = std::move(o); })};
}

// Sends calls through a router built from the application's own context and core plug-ins, with
// `echo` as the one command of its own. What the event plug-in would send to the page is collected
// in `delivered`, so a test can emit through `route` and then look at what arrived.
class Routing : public ::testing::Test {
 protected:
  Routing()
      : context(app::make_context({})),
        events([this](int64_t handler, const Json& record) {
          delivered.push_back({{"handler", handler}, {"record", record}});
        }),
        router(context.permissions, core_plugins(context, events), [this](Call& call) {
          // Returning false tells the router that the command is not known here, and the router
          // then answers "Command ... not found". Returning true means the handler has taken the
          // call.
          if (call.command != "echo") return false;
          call.reply.resolve({{"args", call.args}, {"window", call.window}});
          return true;
        }) {}

  std::string route(const std::string& name, const std::string& args = "{}",
                    Origin origin = {true, "velmorin://localhost/index.html"},
                    const std::string& window = "main") {
    // A fresh answer for each call, read as soon as `route` returns. A command that answered later
    // would show up as "unanswered".
    Answer answer;
    router.route(make_call(name, Json::parse(args), answer, window), origin);
    return answer.text();
  }

  // Members are built in this order, and the router's initialiser uses both `context` and
  // `events`, so they must stay above it. `delivered` is built last, so nothing may be delivered
  // during construction.
  Context context;
  Events events;
  Router router;
  std::vector<Json> delivered;
};

TEST_F(Routing, CommandsAndRefusals) {
  const Origin local{true, "velmorin://localhost/index.html"};
  const Origin remote{false, "https://example.com/"};
  struct Case {
    const char* name;
    const char* args;
    Origin origin;
    const char* window;
    const char* want;
  };
  // A name without a colon goes to the application's own handler: any window may call it, but a
  // remote page may not. A name with a colon is looked up in the permissions first, so an unknown
  // plug-in or command is refused as not allowed, not as not found. Names are matched exactly, so
  // "echo " with a trailing space is a different command, and the error quotes it as given.
  const Case cases[] = {
      {"echo", R"({"a":1})", local, "main", R"({"ok":{"args":{"a":1},"window":"main"}})"},
      {"echo", "{}", local, "other", R"({"ok":{"args":{},"window":"other"}})"},
      {"nope", "{}", local, "main", R"({"err":"Command nope not found"})"},
      {"", "{}", local, "main", R"({"err":"Command  not found"})"},
      {"echo ", "{}", local, "main", R"({"err":"Command echo  not found"})"},
      {"echo", "{}", remote, "main", R"({"err":"Command echo not allowed by ACL"})"},
      {"app:version", "{}", local, "main", R"({"ok":"0.1.2"})"},
      {"app:name", "{}", local, "main", R"({"ok":"velmorin"})"},
      {"app:identifier", "{}", local, "main", R"({"ok":"org.velmorin.Velmorin"})"},
      {"app:version", "{}", remote, "main", R"({"err":"Command app:version not allowed by ACL"})"},
      {"app:version", "{}", local, "other", R"({"err":"Command app:version not allowed by ACL"})"},
      {"updater:check_for_updates", "{}", local, "main", R"({"err":"WinSparkle is Windows-only"})"},
      {"updater:ping", "{}", local, "main", R"({"err":"Command updater:ping not allowed by ACL"})"},
      {"dialog:save", "{}", local, "main", R"({"err":"Command dialog:save not allowed by ACL"})"},
      {"window:set_title", "{}", local, "main",
       R"({"err":"Command window:set_title not allowed by ACL"})"},
      {"window:close", "{}", local, "main", R"({"err":"Command window:close not allowed by ACL"})"},
      {"app:exit", "{}", local, "main", R"({"err":"Command app:exit not allowed by ACL"})"},
      {"tauri:version", "{}", local, "main",
       R"({"err":"Command tauri:version not allowed by ACL"})"},
      {":version", "{}", local, "main", R"({"err":"Command :version not allowed by ACL"})"},
      // Granted, but this platform's plug-in has no such command.
      {"window:title", "{}", local, "main", R"({"err":"Command title not found"})"},
      {"event:listen", R"({"event":"x"})", local, "main",
       R"({"err":"invalid args `handler` for command `listen`: command listen missing required key handler"})"},
      {"event:listen", R"({"event":1,"handler":1})", local, "main",
       R"({"err":"invalid args `event` for command `listen`: invalid type: integer `1`, expected a string"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route(c.name, c.args, c.origin, c.window), c.want) << c.name;
  }
}

TEST_F(Routing, EventsAreHeldUntilAListenerComesAndEndWithIt) {
  // Returns the subscription's id, which `event:unlisten` needs. If the call was rejected there is
  // no "ok" member, and `at` throws, which fails the test.
  auto listen = [&](const char* event, int handler) {
    return Json::parse(
               route("event:listen",
                     Json{{"event", event}, {"handler", handler}, {"target", {{"kind", "Any"}}}}
                         .dump()))
        .at("ok")
        .get<int64_t>();
  };
  // Emitting succeeds with null whether or not anybody listens, so the sender can't tell if an
  // event was held or delivered.
  auto emit = [&](const char* event, Json payload) {
    EXPECT_EQ(route("event:emit", Json{{"event", event}, {"payload", payload}}.dump()),
              R"({"ok":null})");
  };
  emit("archive-changed", nullptr);
  emit("archive-changed", 2);
  // Held under its own name: the listener for "archive-changed" below must not receive it.
  emit("other", "x");
  EXPECT_TRUE(delivered.empty());

  // The first listener receives what was held, in order; a second listener sees only new events.
  int64_t first = listen("archive-changed", 7);
  // The held events arrive during the `listen` call itself, not with the next emit.
  ASSERT_EQ(delivered.size(), 2u);
  // The record carries the same id that `listen` returned, which lets the page match a delivery to
  // its subscription.
  EXPECT_EQ(delivered[0], Json::parse(R"({"handler":7,"record":{"event":"archive-changed",
                                        "id":)" +
                                      std::to_string(first) + R"(,"payload":null}})"));
  EXPECT_EQ(delivered[1]["record"]["payload"], 2);
  int64_t second = listen("archive-changed", 8);
  EXPECT_NE(first, second);
  // Still two: what the first listener received is no longer held, so the second gets no replay.
  EXPECT_EQ(delivered.size(), 2u);

  delivered.clear();
  // An event without a payload is accepted too, and reaches both subscriptions in the order they
  // were made.
  EXPECT_EQ(route("event:emit", R"({"event":"archive-changed"})"), R"({"ok":null})");
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0]["handler"], 7);
  EXPECT_EQ(delivered[1]["handler"], 8);

  delivered.clear();
  // The subscription is named by its id, not by its handler number, so handler 8 on the same event
  // goes on receiving.
  EXPECT_EQ(route("event:unlisten", Json{{"event", "archive-changed"}, {"eventId", first}}.dump()),
            R"({"ok":null})");
  emit("archive-changed", 3);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["handler"], 8);

  // A new document drops every subscription: events are held again for the next one.
  delivered.clear();
  // From here the state is as at the start: event 4 waits although two listeners had been
  // registered, and the next `listen` receives it.
  events.page_reset();
  emit("archive-changed", 4);
  EXPECT_TRUE(delivered.empty());
  listen("archive-changed", 9);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["record"]["payload"], 4);
}

TEST(Permissions, GrantsAndDenials) {
  const Origin local{true, "velmorin://localhost/"};
  const Origin remote{false, "https://example.com/page"};
  // The rows read a grant like this: the first field admits the application's own pages, the
  // second is a pattern for remote addresses, and the two lists name the windows and webviews it
  // holds for. One matching list is enough, as `a:main` and `a:view` show, and "*" matches any
  // name.
  Permissions table;
  table.allowed["a:any"] = {Grant{true, {}, {"*"}, {}}};
  table.allowed["a:main"] = {Grant{true, {}, {"main"}, {}}};
  table.allowed["a:view"] = {Grant{true, {}, {}, {"main"}}};
  table.allowed["a:remote"] = {Grant{false, "https://example.com/*", {"main"}, {}}};
  table.allowed["a:denied"] = {Grant{true, {}, {"*"}, {}}};
  // A denial outweighs a grant, but just where the denial itself matches: "main" is refused
  // although the grant says "*", and "other" keeps its access.
  table.denied["a:denied"] = {Grant{true, {}, {"main"}, {}}};
  struct Case {
    const char* name;
    Origin origin;
    const char* window;
    bool want;
  };
  // Names are compared whole, so "main2" does not pass for "main", and command names are
  // case-sensitive. A grant for a remote address does not extend to local pages, nor to another
  // host. A command without an entry is refused.
  const Case cases[] = {
      {"a:any", local, "main", true},
      {"a:any", local, "x", true},
      {"a:any", remote, "main", false},
      {"a:main", local, "main", true},
      {"a:main", local, "main2", false},
      {"a:main", local, "", false},
      {"a:view", local, "main", true},
      {"a:remote", remote, "main", true},
      {"a:remote", local, "main", false},
      {"a:remote", {false, "https://evil.test/"}, "main", false},
      {"a:denied", local, "main", false},
      {"a:denied", local, "other", true},
      {"a:missing", local, "main", false},
      {"A:ANY", local, "main", false},
  };
  for (const Case& c : cases) {
    // The same name is given as window and as webview, so either list of a grant can match it.
    EXPECT_EQ(permitted(table, c.name, c.origin, c.window, c.window), c.want)
        << c.name << " from " << c.window;
  }
}

TEST(Arguments, DecodingAndItsTexts) {
  // Declared before `call` so that it outlives it: the reply is never answered here and writes its
  // rejection into `unused` when `call` is destroyed.
  Answer unused;
  // The value of "u" is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one. It
  // is there for the out-of-range row below.
  Call call = make_call("cmd", Json::parse(R"({"s":"x","b":true,"i":-5,"u":18446744073709551615,
      "f":1.5,"n":null,"a":[1,2],"sa":["a","b"],"mixed":[1,"b"],"o":{"k":1}})"),
                        unused);
  const std::string pre = "invalid args ";
  EXPECT_EQ(arg<std::string>(call, "s").value(), "x");
  EXPECT_EQ(arg<bool>(call, "b").value(), true);
  EXPECT_EQ(arg<int64_t>(call, "i").value(), -5);
  // An integer is accepted where a floating-point number is wanted. The reverse is refused: see
  // the row that reads 1.5 as i64.
  EXPECT_EQ(arg<double>(call, "i").value(), -5.0);
  EXPECT_EQ(arg<double>(call, "f").value(), 1.5);
  // A null that is present is a value when plain JSON is asked for; a missing key is an error.
  EXPECT_EQ(arg<Json>(call, "n").value(), nullptr);
  EXPECT_EQ(arg<std::vector<int64_t>>(call, "a").value(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(arg<std::vector<std::string>>(call, "sa").value(),
            (std::vector<std::string>{"a", "b"}));
  // Elements of different types are fine as plain JSON. The same array is refused as a list of
  // integers in the table below.
  EXPECT_EQ(arg<std::vector<Json>>(call, "mixed").value().size(), 2u);
  EXPECT_EQ((arg<std::map<std::string, Json>>(call, "o").value().at("k")), 1);

  struct Case {
    std::expected<void, std::string> (*decode)(const Call&, std::string_view);
    const char* key;
    const char* want;
  };
  // Turns a type into a decoder for the table. The type can't be deduced from the decoder's own
  // parameters, so an empty `type_identity` object carries it in.
  auto as = []<class T>(std::type_identity<T>) {
    // The plus sign converts the lambda, which captures nothing, to a plain function pointer. That
    // gives decoders for different types one common type, so they fit the same column.
    return +[](const Call& c, std::string_view k) -> std::expected<void, std::string> {
      auto v = arg<T>(c, k);
      if (!v) return std::unexpected(v.error());
      return {};
    };
  };
  const auto str = as(std::type_identity<std::string>{});
  const auto i64 = as(std::type_identity<int64_t>{});
  const auto seq = as(std::type_identity<std::vector<Json>>{});
  const auto ints = as(std::type_identity<std::vector<int64_t>>{});
  const auto boolean = as(std::type_identity<bool>{});
  const auto map = as(std::type_identity<std::map<std::string, Json>>{});
  // A value of the wrong kind is an "invalid type"; a number of the right kind that does not fit
  // is an "invalid value", as for "u". For a list with a bad element the text describes the
  // element, "b", and not the list. Numbers, strings and booleans are quoted in the text;
  // sequences and maps are just named.
  const Case cases[] = {
      {str, "missing", "`missing` for command `cmd`: command cmd missing required key missing"},
      {str, "n", "`n` for command `cmd`: invalid type: null, expected a string"},
      {str, "i", "`i` for command `cmd`: invalid type: integer `-5`, expected a string"},
      {str, "a", "`a` for command `cmd`: invalid type: sequence, expected a string"},
      {i64, "s", "`s` for command `cmd`: invalid type: string \"x\", expected i64"},
      {i64, "f", "`f` for command `cmd`: invalid type: floating point `1.5`, expected i64"},
      {i64, "u",
       "`u` for command `cmd`: invalid value: integer `18446744073709551615`, expected i64"},
      {seq, "n", "`n` for command `cmd`: invalid type: null, expected a sequence"},
      {seq, "o", "`o` for command `cmd`: invalid type: map, expected a sequence"},
      {ints, "mixed", "`mixed` for command `cmd`: invalid type: string \"b\", expected i64"},
      {boolean, "s", "`s` for command `cmd`: invalid type: string \"x\", expected a boolean"},
      {map, "b", "`b` for command `cmd`: invalid type: boolean `true`, expected a map"},
  };
  // The rows must all fail to decode, because `error()` may be called only when no value is held.
  for (const Case& c : cases) EXPECT_EQ(c.decode(call, c.key).error(), pre + c.want) << c.key;
}

// Nothing that a command throws passes the router: it becomes the call's rejection.
TEST(Faults, BecomeRejections) {
  const Context context = app::make_context({});
  Events events([](int64_t, const Json&) {});
  Plugins plugins;
  // A name the context grants to the main window, so the call passes the permission check and
  // reaches the throwing plug-in.
  plugins["app:version"] = [](Call&) { throw std::bad_alloc(); };
  Router router(context.permissions, std::move(plugins), [](Call& call) -> bool {
    if (call.command == "runtime") throw std::runtime_error("it broke");
    // Not a `std::exception`, so there is no `what()` to pass on and the router uses a fixed text.
    if (call.command == "odd") throw 7;
    if (call.command == "handed_on") {
      // The exception unwinds this scope and destroys `taken`, which answers before the router can
      // catch anything. The router is left with a reply that has been moved from and must not
      // answer a second time: the sink overwrites its answer, so a later "std::bad_alloc" would
      // show up in the comparison.
      Reply taken = std::move(call.reply);  // the handler answers later, elsewhere
      throw std::bad_alloc();
    }
    return false;
  });
  const Origin local{true, "velmorin://localhost/index.html"};
  const std::pair<const char*, const char*> cases[] = {
      {"app:version", R"({"err":"std::bad_alloc"})"},
      {"runtime", R"({"err":"it broke"})"},
      {"odd", R"({"err":"unknown fault"})"},
      // The reply it took went with the exception and answered as it went.
      {"handed_on", R"({"err":"the command ended without an answer"})"},
      {"other", R"({"err":"Command other not found"})"},
  };
  for (const auto& [name, want] : cases) {
    Answer answer;
    router.route(make_call(name, Json::object(), answer), local);
    EXPECT_EQ(answer.text(), want) << name;
  }
}

// The dialog plug-in's options are read by the argument rules: a mistyped one is the argument
// rejection, whatever the rest holds.
TEST(DialogOptions, MistypedOptionsAreRefused) {
  // For `open` the options travel in one argument, so a fault at any depth inside it is reported
  // against `options`. For `message` they are separate arguments, and the error names the one at
  // fault.
  const std::string open = "invalid args `options` for command `open`: ";
  struct Case {
    const char* command;
    const char* args;
    std::string want;
  };
  const Case cases[] = {
      {"message", R"({"message":"x","kind":5})",
       "invalid args `kind` for command `message`: invalid type: integer `5`, expected a string"},
      {"message", R"({"message":"x","title":false})",
       "invalid args `title` for command `message`: invalid type: boolean `false`, expected a "
       "string"},
      {"message", R"({"message":["x"]})",
       "invalid args `message` for command `message`: invalid type: sequence, expected a string"},
      {"message", R"({"title":"t"})",
       "invalid args `message` for command `message`: command message missing required key "
       "message"},
      {"open", R"({"options":[]})", open + "invalid type: sequence, expected a map"},
      {"open", R"({"options":{"title":1}})", open + "invalid type: integer `1`, expected a string"},
      {"open", R"({"options":{"multiple":"yes"}})",
       open + "invalid type: string \"yes\", expected a boolean"},
      {"open", R"({"options":{"directory":0}})",
       open + "invalid type: integer `0`, expected a boolean"},
      {"open", R"({"options":{"filters":{}}})", open + "invalid type: map, expected a sequence"},
      {"open", R"({"options":{"filters":["velmorin"]}})",
       open + "invalid type: string \"velmorin\", expected a map"},
      {"open", R"({"options":{"filters":[{"name":5,"extensions":[]}]}})",
       open + "invalid type: integer `5`, expected a string"},
      {"open", R"({"options":{"filters":[{"name":"x","extensions":"velmorin"}]}})",
       open + "invalid type: string \"velmorin\", expected a sequence"},
      {"open", R"({"options":{"filters":[{"name":"x","extensions":[1]}]}})",
       open + "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    Answer unused;
    Call call = make_call(c.command, Json::parse(c.args), unused);
    // One side is made a `std::string` so that the characters are compared and not the pointers.
    // Both branches take `error()`, so a row whose options are accepted does not belong in this
    // table.
    std::string got = c.command == std::string("open") ? open_options(call).error()
                                                       : message_options(call, "T").error();
    EXPECT_EQ(got, c.want) << c.args;
  }
}

TEST(DialogOptions, WellTypedOptions) {
  Answer unused;
  // Without an `options` argument the dialog gets its defaults: no title, one file rather than
  // several, files rather than directories, and no filters.
  Call none = make_call("open", Json::object(), unused);
  auto defaults = open_options(none).value();
  EXPECT_EQ(
      std::tuple(defaults.title, defaults.multiple, defaults.directory, defaults.filters.size()),
      std::tuple(std::optional<std::string>(), false, false, size_t{0}));
  // Also covers what is tolerated: a null flag counts as false, an unknown member is ignored, and
  // an empty filter object is kept as a filter without extensions, so two filters come back.
  Call full = make_call("open", Json::parse(R"({"options":{"title":"בחר","multiple":true,
      "directory":null,"filters":[{"name":"מאגר","extensions":["velmorin"]},{}],"other":1}})"),
                        unused);
  auto options = open_options(full).value();
  EXPECT_EQ(options.title, "בחר");
  EXPECT_TRUE(options.multiple);
  EXPECT_FALSE(options.directory);
  ASSERT_EQ(options.filters.size(), 2u);
  EXPECT_EQ(options.filters[0].name, "מאגר");
  EXPECT_EQ(options.filters[0].extensions, std::vector<std::string>{"velmorin"});
  EXPECT_TRUE(options.filters[1].extensions.empty());

  // A missing kind, a null and an unknown word all fall back to info. A kind that is not a string
  // is refused instead, as the test above shows.
  const std::pair<const char*, MessageKind> kinds[] = {
      {R"({"message":"m"})", MessageKind::info},
      {R"({"message":"m","kind":null})", MessageKind::info},
      {R"({"message":"m","kind":"warning"})", MessageKind::warning},
      {R"({"message":"m","kind":"error"})", MessageKind::error},
      {R"({"message":"m","kind":"other"})", MessageKind::info},
  };
  for (const auto& [args, kind] : kinds) {
    Call call = make_call("message", Json::parse(args), unused);
    // The second argument is the title used when the call brings none; a title in the call
    // replaces it, as checked at the end.
    auto read = message_options(call, "Velmorin").value();
    EXPECT_EQ(std::tuple(read.message, read.title, read.kind), std::tuple("m", "Velmorin", kind))
        << args;
  }
  Call titled = make_call("message", Json::parse(R"({"message":"m","title":"כותרת"})"), unused);
  EXPECT_EQ(message_options(titled, "Velmorin")->title, "כותרת");
}

TEST(Replies, AnswerOnceFromAnyThread) {
  int answers = 0;
  Reply::Outcome last;
  Reply reply([&](Reply::Outcome o) {
    ++answers;
    last = std::move(o);
  });
  EXPECT_FALSE(reply.answered());
  // The duty to answer moves with the reply, so the sink runs for `moved` and not again for
  // `reply`.
  Reply moved = std::move(reply);
  // The join comes before the next answer, which fixes the order of the two and makes the thread's
  // writes to `answers` and `last` visible here.
  std::thread([&] { moved.reject("first"); }).join();
  // A late answer is dropped without an error: the count stays at 1 and the rejection "first" is
  // not replaced.
  moved.resolve(1);
  EXPECT_TRUE(moved.answered());
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(last.error(), "first");
}

}  // namespace
}  // namespace shell
