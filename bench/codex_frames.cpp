// Codex app-server notifications per second from a child replaying a recorded turn stream: the whole
// adapter path (line reader, classification, routing, the notification mapping under the chat's lock,
// events on the chat's sink) against a plain read-and-split loop over the same pipe (replay.hpp), a floor:
// it splits the lines and decodes nothing, the least any reader of the stream must do. Goal: at least half
// its rate. "tree" is the same path with every line parsed into a tree first, as before deltas were read
// straight from their text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

#include "adapters/agents/codex/shared.hpp"
#include "adapters/codec.hpp"
#include "adapters/stdio_rpc/batched_reader.hpp"
#include "adapters/stdio_rpc/transport.hpp"
#include "event_count.hpp"
#include "ratio_main.hpp"
#include "replay.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/runtime.hpp"

namespace {

namespace codex = qz::adapters::agents::codex;

constexpr int kTurns = 4000;
constexpr int kDeltas = 40;
constexpr long kLinesPerTurn = kDeltas + 7;
constexpr long kLines = kTurns * kLinesPerTurn;
constexpr const char* kThread = "01a28201-f6c2-75f1-a1b6-d4e1a686e7e6";

// One turn as `codex app-server` 0.171 writes it, each line's members as recorded from the real binary:
// status, turn start, a message item streamed in deltas and completed, token usage, turn end, status.
const std::string& recording() {
  static const std::string path = [] {
    std::string p = "/tmp/qz-bench-codex-frames-" + std::to_string(::getpid()) + ".jsonl";
    std::ofstream out(p);
    const std::string th = kThread;
    for (int t = 0; t < kTurns; ++t) {
      char turn_id[64];
      std::snprintf(turn_id, sizeof turn_id, "01a28201-f732-7292-b380-%012x", t);
      const std::string turn = turn_id;
      const std::string item = "msg_0b7c1e2f9a4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d_" + std::to_string(t);
      const std::string message =
          R"({"type":"agentMessage","moderation":null,"id":")" + item +
          R"(","text":"the whole answer of this turn, as streamed","phase":null,"memoryCitation":null,"delivery":null,"questions":null,"startedAtMs":1797477496925,"completedAtMs":1797477496926})";
      out << R"({"method":"thread/status/changed","params":{"threadId":")" << th
          << R"(","status":{"type":"active","activeFlags":[]}},"emittedAtMs":1797477496813})"
          << "\n";
      out << R"({"method":"turn/started","params":{"threadId":")" << th << R"(","turn":{"id":")" << turn
          << R"(","rootTurnId":")" << turn
          << R"(","items":[],"itemsView":"notLoaded","status":"inProgress","error":null,"startedAt":1797477496,"completedAt":null,"durationMs":null}},"emittedAtMs":1797477496813})"
          << "\n";
      out << R"({"method":"item/started","params":{"item":{"type":"agentMessage","moderation":null,"id":")" << item
          << R"(","text":"","phase":null,"memoryCitation":null,"delivery":null,"questions":null,"startedAtMs":1797477496925,"completedAtMs":null},"threadId":")"
          << th << R"(","turnId":")" << turn << R"(","startedAtMs":1797477496925},"emittedAtMs":1797477496926})"
          << "\n";
      for (int d = 0; d < kDeltas; ++d)
        out << R"({"method":"item/agentMessage/delta","params":{"threadId":")" << th << R"(","turnId":")" << turn
            << R"(","itemId":")" << item
            << R"(","delta":"streaming tokens, one after the other "},"emittedAtMs":1797477496926})"
            << "\n";
      out << R"({"method":"item/completed","params":{"item":)" << message << R"(,"threadId":")" << th
          << R"(","turnId":")" << turn
          << R"(","contentTokenCount":null,"completedAtMs":1797477496926},"emittedAtMs":1797477496929})"
          << "\n";
      out << R"({"method":"thread/tokenUsage/updated","params":{"threadId":")" << th << R"(","turnId":")" << turn
          << R"(","tokenUsage":{"total":{"totalTokens":)" << 110 * (t + 1) << R"(,"inputTokens":)" << 100 * (t + 1)
          << R"(,"cachedInputTokens":20,"cacheWriteInputTokens":0,"outputTokens":)" << 10 * (t + 1)
          << R"(,"reasoningOutputTokens":3},"last":{"totalTokens":110,"inputTokens":100,"cachedInputTokens":20,"cacheWriteInputTokens":0,"outputTokens":10,"reasoningOutputTokens":3},"modelContextWindow":258400}},"emittedAtMs":1797477496942})"
          << "\n";
      out << R"({"method":"turn/completed","params":{"threadId":")" << th << R"(","turn":{"id":")" << turn
          << R"(","rootTurnId":")" << turn << R"(","items":[)" << message
          << R"(],"itemsView":"summary","status":"completed","error":null,"startedAt":1797477496,"completedAt":1797477496,"durationMs":312}},"emittedAtMs":1797477496965})"
          << "\n";
      out << R"({"method":"thread/status/changed","params":{"threadId":")" << th
          << R"(","status":{"type":"idle"}},"emittedAtMs":1797477496966})"
          << "\n";
    }
    return p;
  }();
  return path;
}

// The adapter's own reader; group 0: the end of the replay is not answered with a kill.
qz::rt::JoinHandle<void> adapter_reader(qz::rt::TaskGroup& tasks, const codex::adapter::SharedPtr& sh,
                                        const qz::rt::Executor& ex, int fd) {
  return codex::adapter::spawn_stdout_reader(tasks, sh, ex, fd, 0);
}

// Every line through a tree, deltas included: the general path the adapter keeps for all other lines.
qz::rt::JoinHandle<void> tree_reader(qz::rt::TaskGroup& tasks, const codex::adapter::SharedPtr& sh,
                                     const qz::rt::Executor& ex, int fd) {
  using Event = qz::adapters::stdio_rpc::ReaderEvent<qz::adapters::codec::Frame>;
  return qz::adapters::stdio_rpc::spawn_batched_reader(
      tasks, ex, fd, qz::adapters::codec::classify, sh->sink, [sh](Event e) {
        if (auto* f = std::get_if<Event::Frame>(&e.kind))
          codex::adapter::handle_frame(sh, std::move(f->line), std::move(f->frame));
        else if (std::get_if<Event::Closed>(&e.kind)) sh->sink.close();
      });
}

template <auto Reader>
void run_adapter(benchmark::State& state) {
  qz::rt::TaskGroup tasks;
  qz::rt::Runtime runtime;
  auto ex = runtime.executor();
  long events = 0;
  for (auto _ : state) {
    auto [pid, fd] = qz::bench::replay(recording());
    auto [sink, stream] = qz::adapters::EventSink::create();
    auto sh = std::make_shared<codex::adapter::Shared>(sink, ex);
    sh->thread_id = kThread;
    sh->model = "gpt-5.5";
    sh->gone = true;  // no child input: the usage refreshes are not written
    auto reader = Reader(tasks, sh, ex, fd);
    events = qz::rt::block_on(ex, qz::bench::count_events(std::move(stream), LONG_MAX));
    qz::rt::block_on(ex, reader.join());
    qz::bench::reap(pid);
  }
  // One event per line (and, from the adapter's reader, the notice and state change that end the stream).
  if (events < kLines) state.SkipWithError(("lost events: " + std::to_string(events)).c_str());
  state.counters["events"] = static_cast<double>(events);
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

void BM_CodexFrames_ours(benchmark::State& state) { run_adapter<adapter_reader>(state); }
void BM_CodexFrames_tree(benchmark::State& state) { run_adapter<tree_reader>(state); }
void BM_CodexFrames_floor(benchmark::State& state) { qz::bench::floor_lines(state, recording(), kLines); }

BENCHMARK(BM_CodexFrames_ours)->Name("CodexFrames/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
// Not a peer: the same adapter with every line parsed into a tree, to show what reading deltas straight saves.
BENCHMARK(BM_CodexFrames_tree)->Name("CodexFrames/tree")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CodexFrames_floor)
    ->Name("CodexFrames/floor")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::remove(recording().c_str());
  return 0;
}
