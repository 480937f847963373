// A call's reply: answered once whatever happens to it, and always with well-formed UTF-8.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/call.hpp"

namespace {

using shell::Reply;

// Every answer a sink was given, as "ok: text" or "err: text".
struct Answers {
  std::vector<std::string> seen;
  Reply reply() {
    return Reply(
        [this](Reply::Outcome o) { seen.push_back(o ? "ok: " + *o : "err: " + o.error()); });
  }
};

const std::string NO_ANSWER = "err: " + std::string(shell::NO_ANSWER);

// A reply that nobody answers still answers, once: WebKit must never be left to answer itself.
TEST(Replies, DroppedUnansweredRejectOnce) {
  struct Case {
    const char* name;
    void (*act)(Answers& answers);
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"dropped", [](Answers& a) { Reply r = a.reply(); }, {NO_ANSWER}},
      {"answered, then dropped",
       [](Answers& a) {
         Reply r = a.reply();
         r.resolve(1);
       },
       {"ok: 1"}},
      {"moved, then both dropped",
       [](Answers& a) {
         Reply r = a.reply();
         Reply moved = std::move(r);
       },
       {NO_ANSWER}},
      {"overwritten by another reply",
       [](Answers& a) {
         Reply r = a.reply();
         Reply other;
         r = std::move(other);
         EXPECT_TRUE(r.answered());
       },
       {NO_ANSWER}},
      {"dropped on another thread",
       [](Answers& a) { std::thread([r = a.reply()] {}).join(); },
       {NO_ANSWER}},
      {"taken by a task that is never run",
       [](Answers& a) {
         std::optional<std::move_only_function<void()>> task;
         task.emplace([r = a.reply()]() mutable { r.resolve(2); });
         task.reset();
       },
       {NO_ANSWER}},
  };
  for (const Case& c : cases) {
    Answers answers;
    c.act(answers);
    EXPECT_EQ(answers.seen, c.want) << c.name;
  }
}

// A sink that throws on a dropped reply does not take the program down with it.
TEST(Replies, AFaultWhileAbandoningStaysInside) {
  int calls = 0;
  {
    Reply r([&](Reply::Outcome) {
      ++calls;
      throw std::runtime_error("sink broke");
    });
  }
  EXPECT_EQ(calls, 1);
}

// Whatever bytes an answer holds, what leaves is UTF-8: ill-formed parts become U+FFFD, each
// maximal ill-formed subsequence one replacement; well-formed text is left alone.
TEST(Replies, TextsLeaveAsUtf8) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\"שלום\"", "\"שלום\""},
      {"\"a\xff\"", "\"a" + fffd + "\""},
      {"\"\xd7\"", "\"" + fffd + "\""},                                   // cut short
      {"\"\xed\xa0\x80\"", "\"" + fffd + fffd + fffd + "\""},             // a surrogate
      {"\"\xc0\xaf\"", "\"" + fffd + fffd + "\""},                        // overlong
      {"\"\xf4\x90\x80\x80\"", "\"" + fffd + fffd + fffd + fffd + "\""},  // past U+10FFFF
      {"\"\xe2\x82\"x", "\"" + fffd + "\"x"},
      {std::string("\"a\0b\"", 5), std::string("\"a\0b\"", 5)},
  };
  for (const Case& c : cases) {
    for (bool ok : {true, false}) {
      Answers answers;
      Reply r = answers.reply();
      if (ok) {
        r.resolve_json(c.text);
      } else {
        r.reject(c.text);
      }
      EXPECT_EQ(answers.seen, std::vector<std::string>{(ok ? "ok: " : "err: ") + c.want})
          << c.text << (ok ? " resolved" : " rejected");
    }
  }
}

}  // namespace
