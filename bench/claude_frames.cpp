// Claude Code stream-JSON frames per second from a child replaying a recorded turn stream: the whole
// adapter path (line reader, classification, frame handling on the chat's strand, events on the chat's
// sink) against the stdio line reader alone on the same stream.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "adapters/agents/claude/shared.hpp"
#include "adapters/stdio_rpc/transport.hpp"
#include "ratio_main.hpp"
#include "replay.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/runtime.hpp"

namespace {

namespace claude = qz::adapters::agents::claude;

constexpr int kTurns = 4000;
constexpr int kDeltas = 40;
constexpr long kLinesPerTurn = kDeltas + 6;
constexpr long kLines = kTurns * kLinesPerTurn;

// One turn as Claude Code streams it, recorded shape: status, message start, a text block streamed in
// deltas, the whole message, message stop, the result.
const std::string& recording() {
  static const std::string path = [] {
    std::string p = "/tmp/qz-bench-claude-frames-" + std::to_string(::getpid()) + ".jsonl";
    std::ofstream out(p);
    for (int t = 0; t < kTurns; ++t) {
      out << R"({"type":"system","subtype":"status","status":"requesting","session_id":"2f1c"})" << "\n";
      out << R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_)" << t
          << R"(","role":"assistant","content":[]}},"session_id":"2f1c"})" << "\n";
      out << R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":"2f1c"})"
          << "\n";
      for (int d = 0; d < kDeltas; ++d)
        out << R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"streaming tokens, one after the other "}},"session_id":"2f1c"})"
            << "\n";
      out << R"({"type":"assistant","message":{"id":"msg_)" << t
          << R"(","role":"assistant","content":[{"type":"text","text":"the whole answer of this turn, as streamed"}]},"session_id":"2f1c"})"
          << "\n";
      out << R"({"type":"stream_event","event":{"type":"message_stop"},"session_id":"2f1c"})" << "\n";
      out << R"({"type":"result","subtype":"success","is_error":false,"result":"done","total_cost_usd":0.0123,"modelUsage":{"claude-sonnet-4-5":{"inputTokens":1200,"outputTokens":340,"cacheReadInputTokens":9000,"cacheCreationInputTokens":0,"costUSD":0.0123}},"permission_denials":[]})"
          << "\n";
    }
    return p;
  }();
  return path;
}

void BM_ClaudeFrames_ours(benchmark::State& state) {
  qz::rt::Runtime runtime;
  auto ex = runtime.executor();
  long frames = 0;
  long events = 0;
  for (auto _ : state) {
    auto [pid, fd] = qz::bench::replay(recording());
    auto [sink, stream] = qz::adapters::EventSink::create();
    auto sh = std::make_shared<claude::adapter::Shared>(sink, ex);
    sh->gone = true;  // no child input: nothing is written back
    frames = 0;
    // As the adapter does: each frame is handled on the chat's strand.
    using claude::adapter::SharedPtr;
    auto reader = qz::adapters::stdio_rpc::spawn_reader(
        ex, fd, claude::control::classify,
        [sh, &frames](qz::adapters::stdio_rpc::ReaderEvent<claude::control::Frame> ev) {
          if (auto* f = std::get_if<0>(&ev.kind)) {
            ++frames;
            claude::adapter::post_on_chat(sh, [frame = std::move(f->frame), line = std::move(f->line)](
                                                  const SharedPtr& chat) mutable {
              claude::adapter::handle_frame(chat, std::move(frame), std::move(line));
            });
          } else if (std::get_if<2>(&ev.kind)) {
            claude::adapter::post_on_chat(sh, [](const SharedPtr& chat) { chat->events.close(); });
          }
        });
    events = qz::rt::block_on(ex, [](qz::adapters::EventStream s) -> qz::rt::awaitable<long> {
      long n = 0;
      while (auto pair = co_await s.recv()) ++n;
      co_return n;
    }(std::move(stream)));
    qz::rt::block_on(ex, reader.join());
    qz::bench::reap(pid);
  }
  if (frames != kLines) state.SkipWithError(("lost frames: " + std::to_string(frames)).c_str());
  state.counters["events"] = static_cast<double>(events);
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

void BM_ClaudeFrames_peer(benchmark::State& state) { qz::bench::peer_lines(state, recording(), kLines); }

BENCHMARK(BM_ClaudeFrames_ours)->Name("ClaudeFrames/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClaudeFrames_peer)->Name("ClaudeFrames/peer")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::remove(recording().c_str());
  return 0;
}
