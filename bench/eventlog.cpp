// The event log: appends of small item_delta events (with and without a raw frame) against the bare work of
// an append (the same event built and serialised by the same writer into a reused buffer, then the same
// system calls: a size query and one write per file); opening a 1M-event log; a page read from an offset
// deep in a 100 MB log against the bare work of it (the same bytes read and parsed by the same parser), and
// the same page found by seq alone; folding 100k events.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/eventlog/log.hpp"
#include "core/paths.hpp"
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
    if (with_raw) benchmark::DoNotOptimize(log->append(small_delta(), std::string_view(kRaw)));
    else benchmark::DoNotOptimize(log->append(small_delta()));
  }
  state.SetItemsProcessed(state.iterations());
}

// The bare work of an append: build the event, serialise it with the same writer into a reused buffer, and
// per file the same system calls as the log (the size query that gives the line's offset, one write).
void bare_append(benchmark::State& state, bool with_raw) {
  TempDir dir;
  int fd = ::open((dir.path / "events.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  int rfd = ::open((dir.path / "raw.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::string line, raw_line;
  std::uint64_t seq = 0;
  auto put = [](int f, const std::string& bytes) {
    if (::lseek(f, 0, SEEK_END) < 0 || ::write(f, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
  };
  for (auto _ : state) {
    Event e;
    e.payload = small_delta();
    e.seq = ++seq;
    e.at_ms = qz::core::now_ms();
    line.clear();
    e.append_json(line);
    line.push_back('\n');
    put(fd, line);
    if (with_raw) {
      raw_line.assign(kRaw);
      raw_line.push_back('\n');
      put(rfd, raw_line);
    }
    benchmark::DoNotOptimize(e);
  }
  ::close(fd);
  ::close(rfd);
  state.SetItemsProcessed(state.iterations());
}

void BM_AppendDelta_ours(benchmark::State& s) { append(s, false); }
void BM_AppendDelta_peer(benchmark::State& s) { bare_append(s, false); }
void BM_AppendDeltaRaw_ours(benchmark::State& s) { append(s, true); }
void BM_AppendDeltaRaw_peer(benchmark::State& s) { bare_append(s, true); }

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

constexpr std::uint64_t kPageBytes = 64 * 1024;

// A 64 KiB page near the end of the 100 MB log: from the previous page's offset it costs the page only.
void read_page(benchmark::State& state, bool with_offset) {
  auto& big = big_log();
  auto log = EventLog::open_inner(big.dir.path).value();
  const std::uint64_t after = big.events - 201;
  for (auto _ : state) {
    auto page = log->read_page(after, with_offset ? std::optional(big.tail_offset) : std::nullopt, kPageBytes);
    if (!page.ok() || page->events.empty()) std::abort();
    benchmark::DoNotOptimize(page->events.data());
  }
}
void BM_ReadPage100MB_ours(benchmark::State& s) { read_page(s, true); }
// The bare work of the same page: open the file, read from the offset, and parse each whole line with the
// same parser into the same values until the budget is spent.
void BM_ReadPage100MB_peer(benchmark::State& state) {
  auto& big = big_log();
  const auto path = big.dir.path / "events.jsonl";
  std::string buf;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    buf.resize(kPageBytes + 4096);
    ssize_t got = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(big.tail_offset));
    ::close(fd);
    if (got <= 0) std::abort();
    std::string_view rest(buf.data(), static_cast<std::size_t>(got));
    std::vector<qz::json::Value> events;
    std::uint64_t used = 0;
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      if (!events.empty() && used + nl + 1 > kPageBytes) break;
      used += nl + 1;
      auto v = qz::json::parse(rest.substr(0, nl));
      if (!v.ok()) std::abort();
      events.push_back(std::move(v).value());
    }
    if (events.empty()) std::abort();
    benchmark::DoNotOptimize(events.data());
  }
}
// Without an offset the page is found by seq alone, reading the file from its start.
void BM_ReadPage100MB_by_seq(benchmark::State& s) { read_page(s, false); }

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
BENCHMARK(be::BM_ReadPage100MB_peer)->Name("ReadPage100MB/peer")->Unit(benchmark::kMicrosecond);
BENCHMARK(be::BM_ReadPage100MB_by_seq)->Name("ReadPage100MB/by_seq")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(be::BM_Fold100k)->Name("Fold100k")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

QZ_BENCH_RATIO_MAIN()
