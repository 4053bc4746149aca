// Frame lines per second from a child streaming JSON lines: our reader, codec and event sink against a
// peer doing the same work on one thread (read(2), lines split, each parsed with simdjson, the delta event
// built from it), and against a floor that only counts line feeds on the same stream.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>

#include <string>
#include <string_view>

#include "adapters/codec.hpp"
#include "adapters/event_sink.hpp"
#include "adapters/stdio_rpc/transport.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/runtime.hpp"

namespace {

// Times three readers of the same 200000 JSON lines, with a fresh shell pipeline writing them for
// each iteration. The first sends the lines through the stdio reader and codec into an event sink
// and counts what comes out of the stream; the second splits, parses and builds the events by hand
// on the calling thread; the third only counts line feeds. All three report kLines items per
// iteration, so the rates compare, and the first two report an error when their last count differs
// from kLines.
constexpr long kLines = 200000;
const std::string kLine =
    R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"t-1","itemId":"i-1","delta":"streaming tokens, one after the other"}})";

// Starts `yes LINE | head -n kLines` with its output on a pipe; returns (pid, read end).
std::pair<pid_t, int> start_child() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // Single quotes keep the JSON's double quotes from the shell, so kLine must hold no single
  // quote. `yes` would run forever; it ends on the broken pipe once `head` has its lines and
  // exits.
  std::string cmd = "yes '" + kLine + "' | head -n " + std::to_string(kLines);
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "sh", &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  // The parent's write end must go as well, or read() would never return 0 after the child ends.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  return {pid, fds[0]};
}

void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_Frames_ours(benchmark::State& state) {
  qz::rt::TaskGroup tasks;
  qz::rt::Runtime runtime;
  auto ex = runtime.executor();
  long frames = 0;
  for (auto _ : state) {
    auto [pid, fd] = start_child();
    auto [sink, stream] = qz::adapters::EventSink::create();
    auto reader = qz::adapters::stdio_rpc::spawn_reader(
        tasks, ex, fd, qz::adapters::codec::classify,
        [sink = sink](qz::adapters::stdio_rpc::ReaderEvent<qz::adapters::codec::Frame> ev) {
          if (auto* f = std::get_if<0>(&ev.kind)) {
            qz::protocol::events::ItemDelta delta{"i-1", qz::protocol::items::TextDelta{"streaming tokens"}};
            sink.emit(std::move(delta), qz::adapters::RawFrame{std::move(f->line)});
          } else if (std::get_if<2>(&ev.kind)) {
            // Nothing else here closes the sink, and the drain loop below runs until the stream
            // ends.
            sink.close();
          }
        });
    frames = qz::rt::block_on(ex, [](qz::adapters::EventStream s) -> qz::rt::awaitable<long> {
      long n = 0;
      while (auto pair = co_await s.recv()) ++n;
      co_return n;
    }(std::move(stream)));
    qz::rt::block_on(ex, reader.join());
    reap(pid);
  }
  if (frames != kLines) state.SkipWithError(("lost frames: " + std::to_string(frames)).c_str());
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

void BM_Frames_peer(benchmark::State& state) {
  long frames = 0;
  for (auto _ : state) {
    auto [pid, fd] = start_child();
    simdjson::dom::parser parser;
    std::string pending;
    char buf[65536];
    frames = 0;
    // Returns without counting when a line does not parse or lacks the expected method or delta,
    // so it shows up as a lost frame after the loop. The text is copied because simdjson's views
    // last only until the next parse.
    auto frame = [&](std::string_view line) {
      simdjson::dom::element doc;
      if (parser.parse(line.data(), line.size()).get(doc) != simdjson::SUCCESS) return;
      std::string_view method, text;
      if (doc["method"].get(method) != simdjson::SUCCESS || method != "item/agentMessage/delta") return;
      if (doc["params"]["delta"].get(text) != simdjson::SUCCESS) return;
      qz::protocol::events::ItemDelta delta{"i-1", qz::protocol::items::TextDelta{std::string(text)}};
      benchmark::DoNotOptimize(delta);
      ++frames;
    };
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      // With "ab", a line feed and "cd" pending, nl is 2, "ab" is framed and start becomes 3; no
      // further line feed is found, and the erase leaves "cd" for the next read to complete.
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        frame(std::string_view(pending).substr(start, nl - start));
      pending.erase(0, start);
    }
    ::close(fd);
    reap(pid);
  }
  if (frames != kLines) state.SkipWithError(("lost frames: " + std::to_string(frames)).c_str());
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

void BM_Frames_floor(benchmark::State& state) {
  for (auto _ : state) {
    auto [pid, fd] = start_child();
    char buf[8192];
    long lines = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      // No carry between reads is needed: a line cut in two still has one line feed.
      for (ssize_t k = 0; k < n; ++k) lines += buf[k] == '\n';
    }
    ::close(fd);
    reap(pid);
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

}  // namespace

// Wall time is used because the child's work would not show in this process's CPU time.
BENCHMARK(BM_Frames_ours)->Name("FrameLines/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Frames_peer)->Name("FrameLines/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Frames_floor)->Name("FrameLines/floor")->Unit(benchmark::kMillisecond)->UseRealTime();

QZ_BENCH_RATIO_MAIN();
