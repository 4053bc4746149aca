// Transcript paging on a live chat: one event appended, then the newest page of 300 items, on logs of 10k
// and 100k events. Ours keeps the chat's folded transcript and reads only the new line; the floor reads only
// the new line's bytes; "refold" (no ratio) folds the whole log for each page, as a stateless reader must.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "daemon/engine/base/paging.hpp"
#include "ratio_main.hpp"

namespace bp {

namespace pe = qz::protocol::events;
namespace it = qz::protocol::items;
namespace ev = qz::engine::events;
using qz::core::eventlog::EventLog;
using qz::protocol::ids::SessionState;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-paging-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A chat of `events` events: turns of a prompt, a streamed answer, two commands and a file change.
struct Chat {
  TempDir dir;
  std::shared_ptr<EventLog> log;
  int next = 0;

  explicit Chat(int events) {
    log = EventLog::open_inner(dir.path).value();
    while (next < events) add_turn();
  }
  void add_turn() {
    std::string t = "t" + std::to_string(next);
    if (!log->append(pe::ItemCompleted{"u" + t, it::UserMessage{{it::TextBlock{"please fix the build"}}}}).ok())
      std::abort();
    if (!log->append(pe::TurnStarted{t}).ok()) std::abort();
    if (!log->append(pe::ItemStarted{"a" + t, t, it::AgentMessage{}}).ok()) std::abort();
    for (int i = 0; i < 4; ++i)
      if (!log->append(pe::ItemDelta{"a" + t, it::TextDelta{"some streamed words "}}).ok()) std::abort();
    if (!log->append(pe::ItemCompleted{"a" + t, it::AgentMessage{{it::TextBlock{"some streamed words, all of them"}}}})
             .ok())
      std::abort();
    if (!log->append(pe::ItemCompleted{"c" + t, it::CommandExec{"make -j4", "/w", "ok", 0}}).ok()) std::abort();
    if (!log->append(pe::ItemCompleted{"d" + t, it::CommandExec{"git status", "/w", "clean", 0}}).ok()) std::abort();
    if (!log->append(
                pe::ItemCompleted{"f" + t, it::FileChange{"/w/src/a.cpp", {}, it::UnifiedDiff{"+x\n+y", false}, true}})
             .ok())
      std::abort();
    if (!log->append(pe::TurnCompleted{t, std::nullopt}).ok()) std::abort();
    next += 11;
  }
  void add_one() {
    if (!log->append(pe::ItemDelta{"a-live", it::TextDelta{"x"}}).ok()) std::abort();
  }
};

Chat& chat_of(int events) {
  static std::map<int, std::unique_ptr<Chat>> chats;
  auto& c = chats[events];
  if (!c) c = std::make_unique<Chat>(events);
  return *c;
}

void BM_Page_ours(benchmark::State& state) {
  auto& chat = chat_of(static_cast<int>(state.range(0)));
  ev::TranscriptIndex index;
  // The chat was paged before: its transcript is folded once, outside the measure.
  (void)ev::snapshot_items(index, *chat.log, SessionState::idle, false, UINT64_MAX, 300);
  for (auto _ : state) {
    chat.add_one();
    auto page = ev::snapshot_items(index, *chat.log, SessionState::idle, false, UINT64_MAX, 300);
    benchmark::DoNotOptimize(page);
  }
}

void BM_Page_peer(benchmark::State& state) {
  auto& chat = chat_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    chat.add_one();
    auto snap = chat.log->snapshot(qz::protocol::session::SessionMeta{});
    std::size_t n = snap.items.size(), start = n > 300 ? n - 300 : 0;
    start = ev::turn_boundary(start, [&](std::size_t i) -> const it::ItemPayload& { return snap.items[i].payload; });
    auto items = ev::present_items(std::span(snap.items).subspan(start), false);
    auto messages = ev::present_messages(snap.messages, start, n);
    benchmark::DoNotOptimize(items);
    benchmark::DoNotOptimize(messages);
  }
}

// The floor of a page after one new event: the new line read from where the last read ended, nothing
// parsed; the 300 items themselves are taken as free.
void BM_Page_floor(benchmark::State& state) {
  auto& chat = chat_of(static_cast<int>(state.range(0)));
  const std::string path = (chat.dir.path / "events.jsonl").string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  off_t end = ::lseek(fd, 0, SEEK_END);
  char buf[4096];
  for (auto _ : state) {
    chat.add_one();
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, end)) > 0;) end += n;
    benchmark::DoNotOptimize(end);
  }
  ::close(fd);
}

// The first page of a chat nobody paged yet: the whole log is read once.
void BM_FirstPage(benchmark::State& state) {
  auto& chat = chat_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ev::TranscriptIndex index;
    auto page = ev::snapshot_items(index, *chat.log, SessionState::idle, false, UINT64_MAX, 300);
    benchmark::DoNotOptimize(page);
  }
}

}  // namespace bp

BENCHMARK(bp::BM_Page_ours)->Name("Page300/ours")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(bp::BM_Page_peer)->Name("Page300/refold")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(bp::BM_Page_floor)->Name("Page300/floor")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(bp::BM_FirstPage)
    ->Name("FirstPage300")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

QZ_BENCH_RATIO_MAIN()
