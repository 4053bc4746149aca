// The JSON engine against nlohmann::json on the same input: a typical event line and a 1 MB line, parsed
// and written.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "ratio_main.hpp"
#include "support/json/json.hpp"

namespace bj {

struct TextDelta {
  std::string text;
};
QZ_JSON_RECORD(TextDelta, (text), .kind("text"))
struct OutputDelta {
  std::string text;
};
QZ_JSON_RECORD(OutputDelta, (text), .kind("output"))
struct Delta : std::variant<TextDelta, OutputDelta> {
  using variant::variant;
};
QZ_JSON_TAGGED(Delta)

struct ItemDelta {
  std::string turn_id;
  std::string item_id;
  Delta delta;
};
QZ_JSON_RECORD(ItemDelta, (turn_id, item_id, delta), .kind("item_delta"))
struct FileChange {
  std::string path;
  std::string unified;
  bool synthetic_hunks = false;
};
QZ_JSON_RECORD(FileChange, (path, unified, synthetic_hunks))
struct ItemCompleted {
  std::string turn_id;
  std::string item_id;
  std::vector<FileChange> changes;
  std::optional<std::string> status;
};
QZ_JSON_RECORD(ItemCompleted, (turn_id, item_id, changes, status), .kind("item_completed"))
struct Payload : std::variant<ItemDelta, ItemCompleted> {
  using variant::variant;
};
QZ_JSON_TAGGED(Payload)
struct Event {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  Payload payload;
};
QZ_JSON_RECORD(Event, (seq, at_ms, payload))

Event delta_event() {
  return Event{4242, 1765600000123,
               ItemDelta{"t-3f1c2a9e-8a9b-4c55-9d1e-0f2b3c4d5e6f", "i-7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                         TextDelta{"Let me look at the failing test in \"src/main.cpp\" first.\n"}}};
}

Event big_event() {
  std::string diff;
  while (diff.size() < (1u << 20)) diff += "@@ -1,3 +1,4 @@\n-old line with \"quotes\" and a tab\t\n+new line é\n";
  return Event{7, 1765600000123, ItemCompleted{"t-1", "i-2", {FileChange{"src/a.cpp", diff, false}}, "completed"}};
}

void run_parse_ours(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto e = qz::json::from_text<Event>(line);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

void run_parse_peer(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

void run_write_ours(benchmark::State& state, const Event& e) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    qz::json::append_text(out, e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void run_write_peer(benchmark::State& state, const Event& e) {
  // The peer writes the same record from its own tree, as a caller without our writer would.
  const nlohmann::json tree = nlohmann::json::parse(qz::json::to_text(e));
  std::string out;
  for (auto _ : state) {
    out = tree.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

const std::string& small_line() {
  static const std::string s = qz::json::to_text(delta_event());
  return s;
}
const std::string& big_line() {
  static const std::string s = qz::json::to_text(big_event());
  return s;
}

void BM_ParseEventLine_ours(benchmark::State& s) { run_parse_ours(s, small_line()); }
void BM_ParseEventLine_peer(benchmark::State& s) { run_parse_peer(s, small_line()); }
void BM_Parse1MBLine_ours(benchmark::State& s) { run_parse_ours(s, big_line()); }
void BM_Parse1MBLine_peer(benchmark::State& s) { run_parse_peer(s, big_line()); }
void BM_WriteEventLine_ours(benchmark::State& s) { run_write_ours(s, delta_event()); }
void BM_WriteEventLine_peer(benchmark::State& s) { run_write_peer(s, delta_event()); }
void BM_Write1MBLine_ours(benchmark::State& s) { run_write_ours(s, big_event()); }
void BM_Write1MBLine_peer(benchmark::State& s) { run_write_peer(s, big_event()); }

}  // namespace bj

BENCHMARK(bj::BM_ParseEventLine_ours)->Name("ParseEventLine/ours");
BENCHMARK(bj::BM_ParseEventLine_peer)->Name("ParseEventLine/peer");
BENCHMARK(bj::BM_Parse1MBLine_ours)->Name("Parse1MBLine/ours");
BENCHMARK(bj::BM_Parse1MBLine_peer)->Name("Parse1MBLine/peer");
BENCHMARK(bj::BM_WriteEventLine_ours)->Name("WriteEventLine/ours");
BENCHMARK(bj::BM_WriteEventLine_peer)->Name("WriteEventLine/peer");
BENCHMARK(bj::BM_Write1MBLine_ours)->Name("Write1MBLine/ours");
BENCHMARK(bj::BM_Write1MBLine_peer)->Name("Write1MBLine/peer");

QZ_BENCH_RATIO_MAIN();
