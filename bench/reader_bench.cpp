// Speed and memory of the record reader on a catalogue answer of about 50 MB (20,000 rows with
// Hebrew text): the text reader and the stream reader beside nlohmann::json building its DOM and
// simdjson building its DOM over the same bytes; and the stream reader over 500 MB of
// whitespace-padded rows, to show that its memory follows the records, not the input.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "json/reader.hpp"

namespace {

constexpr int ROWS = 20000;

// Hebrew words, repeated to `bytes` bytes or a little more.
std::string hebrew(size_t bytes, int seed) {
  static const char* words[] = {"תלמוד",  "בבלי", "מסכת",  "ברכות", "דף",
                                "עמוד",   "שבת",  "קושיא", "תירוץ", "רש\\\"י",
                                "תוספות", "גמרא", "משנה",  "הלכה",  "סברא"};
  std::string out;
  for (int i = seed; out.size() < bytes; ++i) {
    out += words[i % 15];
    out += ' ';
  }
  return out;
}

std::string row(int id, size_t summary_bytes, size_t index_bytes) {
  std::string n = std::to_string(id);
  return R"({"id":)" + n + R"(,"title":")" + hebrew(80, id) + R"(","type":"chabura","author":")" +
         hebrew(20, id + 1) + R"(","institution":"ישיבת מיר","main_source":"ברכות ב.",)" +
         R"("main_ref":"Berakhot 2a","masechta":"berakhot","daf_sort":4,"topics":[")" +
         hebrew(10, id) + R"(",")" + hebrew(12, id + 2) + R"("],"summary":")" +
         hebrew(summary_bytes, id + 3) +
         R"(","version":3,"responds_to":null,"date_hebrew":"כ\"ג אדר תשפ\"ד",)" +
         R"("published_at":"2024-03-03T10:00:00Z","updated_at":"2024-03-04T08:15:00Z",)" +
         R"("views":1234,"size":)" + std::to_string(8000 + id) + R"(,"index":{"title":")" +
         hebrew(80, id) + R"(","body":")" + hebrew(index_bytes, id + 4) + R"("}})";
}

// {"version":2,"cursor":…,"rows":[…],"ids":[…]} of ROWS rows, about 50 MB.
const std::string& catalogue() {
  static const std::string doc = [] {
    std::string out = R"({"version":2,"cursor":"2024-03-04T08:15:00Z#1","rows":[)";
    for (int i = 1; i <= ROWS; ++i) {
      if (i > 1) out += ',';
      out += row(i, 900, 1300);
    }
    out += R"(],"ids":[)";
    for (int i = 1; i <= ROWS; ++i) out += (i > 1 ? "," : "") + std::to_string(i);
    return out + "]}";
  }();
  return doc;
}

// Hands out a string in pieces of 64 KiB, as an HTTP body arrives.
class MemorySource : public common::ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::expected<size_t, std::string> read(char* buffer, size_t size) override {
    size_t n = std::min({size, size_t{64 * 1024}, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A catalogue answer generated as it is read: ROWS small rows, each followed by `padding` bytes
// of white space and line feeds, never held whole.
class PaddedCatalogue : public common::ByteSource {
 public:
  explicit PaddedCatalogue(size_t padding) {
    for (size_t i = 0; i < padding; ++i) padding_ += i % 80 == 79 ? '\n' : ' ';
    pending_ = R"({"version":2,"cursor":"c","rows":[)";
  }
  std::expected<size_t, std::string> read(char* buffer, size_t size) override {
    while (pending_.size() - pos_ == 0 && next_ <= ROWS + 1) refill();
    size_t n = std::min(size, pending_.size() - pos_);
    std::memcpy(buffer, pending_.data() + pos_, n);
    pos_ += n;
    total_ += n;
    return n;
  }
  size_t total() const { return total_; }

 private:
  void refill() {
    pos_ = 0;
    if (next_ == ROWS + 1) {
      pending_ = R"(],"ids":[]})";
    } else {
      pending_ = (next_ > 1 ? "," : "") + row(next_, 200, 200) + padding_;
    }
    ++next_;
  }
  std::string padding_;
  std::string pending_;
  size_t pos_ = 0;
  int next_ = 1;
  size_t total_ = 0;
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs first, before the 50 MB document exists, so the process's peak is this reading's.
void BM_StreamMemory500MB(benchmark::State& state) {
  for (auto _ : state) {
    long before = peak_rss_kib();
    PaddedCatalogue source(25000);
    auto catalog = json::read_stream<json::Catalog>(source);
    if (!catalog) state.SkipWithError(catalog.error().message.c_str());
    size_t records = 0;
    for (const auto& r : catalog->rows) {
      records += sizeof r + r.title.capacity() + r.summary->capacity() + r.index.body.capacity() +
                 r.index.title.capacity();
    }
    state.counters["input_MB"] = static_cast<double>(source.total()) / 1e6;
    state.counters["records_MB"] = static_cast<double>(records) / 1e6;
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kib() - before) / 1024;
  }
}
BENCHMARK(BM_StreamMemory500MB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReadText(benchmark::State& state) {
  const std::string& doc = catalogue();
  for (auto _ : state) {
    auto catalog = json::read_text<json::Catalog>(doc);
    if (!catalog) state.SkipWithError(catalog.error().c_str());
    benchmark::DoNotOptimize(catalog);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);

void BM_ReadStream(benchmark::State& state) {
  const std::string& doc = catalogue();
  for (auto _ : state) {
    MemorySource source(doc);
    auto catalog = json::read_stream<json::Catalog>(source);
    if (!catalog) state.SkipWithError(catalog.error().message.c_str());
    benchmark::DoNotOptimize(catalog);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond);

void BM_NlohmannDom(benchmark::State& state) {
  const std::string& doc = catalogue();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannDom)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDom(benchmark::State& state) {
  const std::string& doc = catalogue();
  simdjson::padded_string padded(doc);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SimdjsonDom)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
