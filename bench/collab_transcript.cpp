// A collaborator reading a chat's transcript: a 100 MB event log rendered within the usual 48 KiB budget.
// Ours is the whole read (the process-wide gate, the scan on the blocking pool, the rendering); the floor
// reads the same file in 64 KiB pieces and parses nothing. Both report the bytes they read (the process's
// read count from /proc/self/io): the rendering reads the file once, and its memory stays near twice the
// budget however long the log.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/eventlog/log.hpp"
#include "daemon/collab/transcript/read.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"

namespace bt {

namespace pe = qz::protocol::events;
namespace it = qz::protocol::items;
using qz::core::eventlog::EventLog;

constexpr std::uint64_t kTargetBytes = 100ull << 20;
constexpr std::uint64_t kBudget = 49152;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-bench-transcript-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Turns of a prompt, a streamed answer, a command with output, a collaboration message and a file change,
// until the file holds 100 MB. Reopened afterwards, so the in-memory tail holds only its newest events.
struct Log {
  TempDir dir;
  std::shared_ptr<EventLog> log;
  std::uint64_t size = 0;

  Log() {
    auto writer = EventLog::open_inner(dir.path).value();
    const std::string answer(1500, 'w');
    const std::string output(2500, 'o');
    for (int t = 0; writer->events_len() < kTargetBytes; ++t) {
      const std::string turn = "t" + std::to_string(t);
      if (!writer
               ->append(pe::ItemCompleted{"u" + turn, it::UserMessage{{it::TextBlock{"please fix the build " + turn}}}})
               .ok())
        std::abort();
      if (!writer->append(pe::TurnStarted{turn}).ok()) std::abort();
      for (int i = 0; i < 4; ++i)
        if (!writer->append(pe::ItemDelta{"a" + turn, it::TextDelta{"some streamed words "}}).ok()) std::abort();
      if (!writer->append(pe::ItemCompleted{"c" + turn, it::CommandExec{"make -j4", "/w", output, 0}}).ok())
        std::abort();
      if (!writer->append(pe::ItemCompleted{"a" + turn, it::AgentMessage{{it::TextBlock{answer}}}}).ok()) std::abort();
      pe::AgentMessage m;
      m.from = {"m1/s-peer", "codex", "Review", "desk"};
      m.to = {"m1/s-me", "claude_code", "Me", "desk"};
      m.text = "looks good " + turn;
      m.direction = pe::MessageDirection::in;
      if (!writer->append(m).ok()) std::abort();
      if (!writer->append(pe::TurnCompleted{turn, std::nullopt}).ok()) std::abort();
    }
    writer.reset();
    log = EventLog::open_inner(dir.path).value();
    size = std::filesystem::file_size(dir.path / "events.jsonl");
  }
};

Log& the_log() {
  static Log log;
  return log;
}

void BM_Transcript_ours(benchmark::State& state) {
  auto& log = the_log();
  qz::rt::Runtime runtime;
  std::shared_ptr<const EventLog> shared = log.log;
  std::uint64_t read = 0, text = 0;
  for (auto _ : state) {
    const std::uint64_t before = bytes_read_so_far();
    auto out = qz::rt::block_on(
        runtime,
        [shared]() -> qz::rt::awaitable<qz::Result<qz::collab::transcript::Rendered, qz::collab::CollabError>> {
          auto r = co_await qz::collab::transcript::read("Claude Code", shared, kBudget,
                                                         [](std::string_view) { return std::string("Codex"); });
          co_return r;
        });
    read += bytes_read_so_far() - before;
    if (!out.ok() || !out->truncated) state.SkipWithError("the transcript did not render");
    text = out->text.size();
  }
  state.counters["file_MB"] = static_cast<double>(log.size) / (1 << 20);
  state.counters["read_MB"] = static_cast<double>(read) / state.iterations() / (1 << 20);
  state.counters["text_KB"] = static_cast<double>(text) / 1024;
}

void BM_Transcript_floor(benchmark::State& state) {
  auto& log = the_log();
  const std::string path = (log.dir.path / "events.jsonl").string();
  std::string buf(64 * 1024, '\0');
  std::uint64_t read = 0;
  for (auto _ : state) {
    const std::uint64_t before = bytes_read_so_far();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::uint64_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
    read += bytes_read_so_far() - before;
  }
  state.counters["file_MB"] = static_cast<double>(log.size) / (1 << 20);
  state.counters["read_MB"] = static_cast<double>(read) / state.iterations() / (1 << 20);
}

}  // namespace bt

BENCHMARK(bt::BM_Transcript_ours)->Name("Transcript100MB/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bt::BM_Transcript_floor)->Name("Transcript100MB/floor")->Unit(benchmark::kMillisecond)->Iterations(3);

QZ_BENCH_RATIO_MAIN()
