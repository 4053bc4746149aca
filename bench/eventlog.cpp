// The event log: appends of small item_delta events (with and without a raw frame) against plain write(2)
// of the same bytes to the same folder; opening a 1M-event log; a page read from an offset deep in a
// 100 MB log against the same page found by seq alone; folding 100k events.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/eventlog/log.hpp"
#include "ratio_main.hpp"

namespace be {

namespace pe = qz::protocol::events;
namespace pi = qz::protocol::items;
using qz::core::eventlog::Event;
using qz::core::eventlog::EventLog;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-eventlog-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

pe::EventPayload small_delta() { return pe::ItemDelta{"i-3f2a", pi::TextDelta{"Hello, this is a token or two"}}; }
const std::string kRaw =
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello, this is a token or two"}}})";

void append(benchmark::State& state, bool with_raw) {
  TempDir dir;
  auto log = EventLog::open_inner(dir.path).value();
  for (auto _ : state) {
    if (with_raw)
      benchmark::DoNotOptimize(log->append(small_delta(), std::string_view(kRaw)));
    else
      benchmark::DoNotOptimize(log->append(small_delta()));
  }
  state.SetItemsProcessed(state.iterations());
}

// The same bytes with one write(2) per line, to files opened for appending in a folder on the same disk.
void plain_write(benchmark::State& state, bool with_raw) {
  TempDir dir;
  Event e;
  e.seq = 123456;
  e.at_ms = 1714000000000;
  e.payload = small_delta();
  const std::string line = e.to_json() + "\n";
  const std::string raw = kRaw + "\n";
  int fd = ::open((dir.path / "events.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  int rfd = ::open((dir.path / "raw.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) < 0) std::abort();
    if (with_raw && ::write(rfd, raw.data(), raw.size()) < 0) std::abort();
  }
  ::close(fd);
  ::close(rfd);
  state.SetItemsProcessed(state.iterations());
}

void BM_AppendDelta_ours(benchmark::State& s) { append(s, false); }
void BM_AppendDelta_peer(benchmark::State& s) { plain_write(s, false); }
void BM_AppendDeltaRaw_ours(benchmark::State& s) { append(s, true); }
void BM_AppendDeltaRaw_peer(benchmark::State& s) { plain_write(s, true); }

// One log of about 1M small item_delta events (about 100 MB), written once for the benchmarks below.
struct BigLog {
  TempDir dir;
  std::uint64_t events = 0;
  std::uint64_t tail_offset = 0;  // line start of the event `events - 200`
  BigLog() {
    std::ofstream out(dir.path / "events.jsonl", std::ios::binary);
    std::string buf;
    std::uint64_t size = 0;
    Event e;
    e.payload = small_delta();
    for (std::uint64_t seq = 1; seq <= 1'000'000; ++seq) {
      e.seq = seq;
      e.at_ms = 1714000000000 + seq;
      if (seq == 1'000'000 - 200) tail_offset = size + buf.size();
      e.append_json(buf);
      buf.push_back('\n');
      if (buf.size() > (1 << 20)) {
        out << buf;
        size += buf.size();
        buf.clear();
      }
    }
    out << buf;
    events = 1'000'000;
  }
};
BigLog& big_log() {
  static BigLog* log = new BigLog();
  return *log;
}

void BM_Open1M(benchmark::State& state) {
  auto& big = big_log();
  for (auto _ : state) {
    auto log = EventLog::open_inner(big.dir.path);
    if (!log.ok() || (*log)->last_seq() != big.events) std::abort();
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(big.dir.path / "events.jsonl"));
}

// A 64 KiB page near the end of the 100 MB log: from the previous page's offset it costs the page only.
void read_page(benchmark::State& state, bool with_offset) {
  auto& big = big_log();
  auto log = EventLog::open_inner(big.dir.path).value();
  const std::uint64_t after = big.events - 201;
  for (auto _ : state) {
    auto page = log->read_page(after, with_offset ? std::optional(big.tail_offset) : std::nullopt, 64 * 1024);
    if (!page.ok() || page->events.empty()) std::abort();
    benchmark::DoNotOptimize(page->events.data());
  }
}
void BM_ReadPage100MB_ours(benchmark::State& s) { read_page(s, true); }
void BM_ReadPage100MB_peer(benchmark::State& s) { read_page(s, false); }

std::vector<Event> fold_script(std::size_t n) {
  std::vector<Event> out;
  out.reserve(n);
  std::uint64_t seq = 0;
  auto add = [&](pe::EventPayload p) {
    Event e;
    e.seq = ++seq;
    e.at_ms = 1714000000000 + seq;
    e.payload = std::move(p);
    out.push_back(std::move(e));
  };
  int turn = 0;
  while (out.size() < n) {
    std::string t = "t" + std::to_string(++turn);
    add(pe::ItemCompleted{"i-" + t, pi::UserMessage{{pi::TextBlock{"please do the thing"}}}});
    add(pe::TurnStarted{t});
    for (int item = 0; item < 4 && out.size() < n; ++item) {
      std::string id = t + "-" + std::to_string(item);
      add(pe::ItemStarted{id, t, pi::AgentMessage{}});
      for (int d = 0; d < 20; ++d) add(pe::ItemDelta{id, pi::TextDelta{"token "}});
      add(pe::ItemCompleted{id, pi::AgentMessage{{pi::TextBlock{"done"}}}});
    }
    add(pe::TurnCompleted{t, std::nullopt});
  }
  out.resize(n);
  return out;
}

void BM_Fold100k(benchmark::State& state) {
  static const auto events = fold_script(100'000);
  for (auto _ : state) {
    auto folded = std::move(qz::core::eventlog::fold_events(events, state.range(0) != 0)).finish();
    benchmark::DoNotOptimize(folded.items.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}

}  // namespace be

BENCHMARK(be::BM_AppendDelta_ours)->Name("AppendDelta/ours");
BENCHMARK(be::BM_AppendDelta_peer)->Name("AppendDelta/peer");
BENCHMARK(be::BM_AppendDeltaRaw_ours)->Name("AppendDeltaRaw/ours");
BENCHMARK(be::BM_AppendDeltaRaw_peer)->Name("AppendDeltaRaw/peer");
BENCHMARK(be::BM_Open1M)->Name("Open1MEvents")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(be::BM_ReadPage100MB_ours)->Name("ReadPage100MB/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(be::BM_ReadPage100MB_peer)->Name("ReadPage100MB/peer")->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(be::BM_Fold100k)->Name("Fold100k")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

QZ_BENCH_RATIO_MAIN()
