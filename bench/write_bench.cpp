// The page's writes through the dispatcher, in-process as the window sends them: how long one
// write takes from the call to its answer, and how long a burst of writes issued at once takes
// until the last is answered (each opens its own connection to a real archive file, in turn).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/archive.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/run.hpp"
#include "common/json.hpp"
#include "shell/app.hpp"

namespace {

// A set-up application with its archive in a fresh temporary data directory, and its dispatcher.
struct Window {
  Window() {
    dir = std::filesystem::temp_directory_path() /
          ("velmorin-write-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    if (!app::setup(app)) std::abort();
  }
  ~Window() { std::filesystem::remove_all(dir); }

  // Issues one set_wanted call; the future is ready once it is answered.
  std::future<void> set_wanted(int n) {
    auto answered = std::make_shared<std::promise<void>>();
    auto future = answered->get_future();
    shell::Call call{
        "set_wanted", common::Json{{"kind", "topic"}, {"value", std::to_string(n)}, {"on", true}},
        "main", app, shell::Reply([answered](shell::Reply::Outcome) { answered->set_value(); })};
    commands.dispatch(call);
    return future;
  }

  std::filesystem::path dir;
  shell::App app{std::string(app::IDENTIFIER), nullptr};
  app::Commands commands;
};

Window& window() {
  static Window w;
  return w;
}

void BM_OneWrite(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) window().set_wanted(++n).wait();
}
BENCHMARK(BM_OneWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// state.range(0) writes issued one after another without waiting, then all waited for.
void BM_Burst(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    std::vector<std::future<void>> answers;
    for (int64_t i = 0; i < state.range(0); ++i) answers.push_back(window().set_wanted(++n));
    for (auto& answer : answers) answer.wait();
  }
}
BENCHMARK(BM_Burst)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
