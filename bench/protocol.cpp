// Event-log writing and reading of the protocol records against nlohmann::json on the same data:
// 100k item_delta events, 10k item_completed events carrying 100 KB diffs, and a 50 MB events file.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "protocol/events.hpp"
#include "ratio_main.hpp"

namespace bp {

using namespace qz::protocol;
using events::Event;

// `seq` also offsets the timestamp, so consecutive events lie 1 ms apart. The quotes and the
// newline in the text make the writer escape.
Event delta_event(std::uint64_t seq) {
  return Event{seq, 1765600000123 + seq,
               events::ItemDelta{"i-7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                                 items::TextDelta{"Let me look at the failing test in \"src/main.cpp\" first.\n"}}};
}

// Appends whole hunks until `bytes` is reached, so the result may run over by less than one hunk.
// `salt` changes only the file names in the header; the quotes, tab, newlines and é exercise
// escaping and UTF-8 handling.
std::string diff_of(std::size_t bytes, int salt) {
  std::string d = "--- a/src/f" + std::to_string(salt) + ".cpp\n+++ b/src/f" + std::to_string(salt) + ".cpp\n";
  while (d.size() < bytes) d += "@@ -1,3 +1,4 @@\n-old line with \"quotes\" and a tab\t\n+new line é\n context\n";
  return d;
}

Event change_event(std::uint64_t seq, const std::string& diff) {
  return Event{
      seq, 1765600000123 + seq,
      events::ItemCompleted{"i-" + std::to_string(seq),
                            items::FileChange{"src/f.cpp", {"src/f.cpp"}, items::UnifiedDiff{diff, false}, true}}};
}

// The same event built as a caller of nlohmann would build it.
nlohmann::ordered_json peer_tree(const Event& e) {
  // ordered_json keeps insertion order, so the order of the assignments here is the order of the
  // keys in the output.
  nlohmann::ordered_json payload;
  if (const auto* d = std::get_if<events::ItemDelta>(&e.payload)) {
    payload["type"] = "item_delta";
    payload["item_id"] = d->item_id;
    payload["delta"] = {{"type", "text"}, {"text", std::get<items::TextDelta>(d->delta).text}};
  } else {
    // Handles just the two kinds of event built above: std::get throws std::bad_variant_access on
    // any other payload.
    const auto& c = std::get<events::ItemCompleted>(e.payload);
    const auto& f = std::get<items::FileChange>(c.payload);
    payload["type"] = "item_completed";
    payload["item_id"] = c.item_id;
    payload["payload"] = {{"type", "file_change"},
                          {"path", f.path},
                          {"paths", f.paths},
                          {"diff", {{"unified", f.diff.unified}, {"synthetic_hunks", f.diff.synthetic_hunks}}},
                          {"applied", f.applied}};
  }
  nlohmann::ordered_json ev;
  ev["seq"] = e.seq;
  ev["at_ms"] = e.at_ms;
  // Moved, since a copy would duplicate the whole subtree, including a 100 KB diff.
  ev["payload"] = std::move(payload);
  return ev;
}

const std::vector<Event>& deltas() {
  static const std::vector<Event> v = [] {
    std::vector<Event> out;
    for (std::uint64_t k = 0; k < 100000; ++k) out.push_back(delta_event(k));
    return out;
  }();
  return v;
}

// 16 distinct 100 KB diffs, cycled over 10k events.
const std::vector<Event>& changes() {
  static const std::vector<Event> v = [] {
    std::vector<Event> out;
    for (int k = 0; k < 16; ++k) out.push_back(change_event(static_cast<std::uint64_t>(k), diff_of(100 * 1024, k)));
    return out;
  }();
  return v;
}

// Each event goes into the line buffer of the log and is then done with, as the event log does.
template <class Write>
void write_events(benchmark::State& state, std::size_t count, const std::vector<Event>& src, Write write) {
  // Declared outside the loops so that its buffer is reused from event to event and growth is paid
  // for early in the run.
  std::string line;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each iteration, so after the loop it holds the bytes of one pass, which the final
    // line multiplies by the iterations.
    bytes = 0;
    for (std::size_t k = 0; k < count; ++k) {
      line.clear();
      // With 16 sources and a count of 10000, each diff is written 625 times; the 100000 deltas
      // are each written once per pass.
      write(line, src[k % src.size()]);
      line += '\n';
      bytes += line.size();
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void ours_write(std::string& out, const Event& e) { e.append_json(out); }
void peer_write(std::string& out, const Event& e) { out += peer_tree(e).dump(); }

void BM_WriteDeltas_ours(benchmark::State& s) { write_events(s, 100000, deltas(), ours_write); }
void BM_WriteDeltas_peer(benchmark::State& s) { write_events(s, 100000, deltas(), peer_write); }
void BM_WriteDiffs_ours(benchmark::State& s) { write_events(s, 10000, changes(), ours_write); }
void BM_WriteDiffs_peer(benchmark::State& s) { write_events(s, 10000, changes(), peer_write); }

// A 50 MB events file of deltas and 100 KB file changes, one event per line.
const std::string& events_file() {
  // Written once per process, on first use. The stream is a local of the lambda, so it is flushed
  // and closed before a caller gets the path.
  static const std::string path = [] {
    std::string p = "/tmp/qz-bench-events-" + std::to_string(::getpid()) + ".jsonl";
    std::ofstream out(p, std::ios::binary);
    std::string line;
    std::size_t total = 0;
    // The size is checked before each line, so the file ends with the line that reaches 50 MiB
    // (52428800 bytes) and is never cut inside an event.
    for (std::uint64_t k = 0; total < (50u << 20); ++k) {
      line.clear();
      // One line in 200 is a file change: k = 199 takes diff 7 and k = 399 takes diff 15.
      if (k % 200 == 199) changes()[k % 16].append_json(line);
      else delta_event(k).append_json(line);
      line += '\n';
      total += line.size();
      out << line;
    }
    return p;
  }();
  return path;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Parse>
void parse_file(benchmark::State& state, Parse parse) {
  const std::string& path = events_file();
  std::size_t bytes = 0, events = 0;
  for (auto _ : state) {
    // Reading the file is inside the timed loop for both sides, so the figures cover file reading,
    // line splitting and parsing.
    std::string text = slurp(path);
    bytes = text.size();
    events = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A last line without a newline gives npos: substr(0, npos) has then taken all that was
      // left, and the empty view ends the loop.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      events += parse(line);
    }
  }
  // A run whose last pass yielded no events is reported as an error instead of as a very fast
  // parse.
  if (events == 0) state.SkipWithError("nothing parsed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Counts the events a line yields, and 0 for a line that fails to parse.
std::size_t ours_parse(std::string_view line) {
  auto r = Event::parse_line(line);
  return r.ok() ? r->size() : 0;
}
// Builds the generic tree only, with no typed event made from it. nlohmann's parse throws on
// malformed input.
std::size_t peer_parse(std::string_view line) {
  auto v = nlohmann::ordered_json::parse(line);
  return v.is_object() ? 1 : 0;
}

void BM_Parse50MB_ours(benchmark::State& s) { parse_file(s, ours_parse); }
void BM_Parse50MB_peer(benchmark::State& s) { parse_file(s, peer_parse); }

}  // namespace bp

// The names matter: RatioReporter pairs "Group/ours" with "Group/peer", so both sides must share
// the part before the slash.
BENCHMARK(bp::BM_WriteDeltas_ours)->Name("Write100kItemDeltas/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(bp::BM_WriteDeltas_peer)->Name("Write100kItemDeltas/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(bp::BM_WriteDiffs_ours)->Name("Write10kItemCompleted100KB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(bp::BM_WriteDiffs_peer)->Name("Write10kItemCompleted100KB/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(bp::BM_Parse50MB_ours)->Name("Parse50MBEventsFile/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(bp::BM_Parse50MB_peer)->Name("Parse50MBEventsFile/peer")->Unit(benchmark::kMillisecond);

// Written out instead of using QZ_BENCH_RATIO_MAIN because the events file has to be deleted after
// the runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // events_file() returns the path kept from its first call; if no parse benchmark ran, this call
  // writes the file before it is removed.
  std::remove(bp::events_file().c_str());
  return 0;
}
