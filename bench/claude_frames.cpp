// Claude Code stream-JSON frames per second from a child replaying a recorded turn stream: the whole
// adapter path (line reader, classification, frame handling on the chat's strand, events on the chat's
// sink) against a plain peer doing the same work on one thread (lines split, each parsed with simdjson, the
// same events built and queued), and against a plain read-and-split loop over the same pipe (a floor, the
// least any reader of the stream must do: replay.hpp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>

#include <cstdio>
#include <deque>
#include <vector>
#include <fstream>
#include <string>

#include "adapters/agents/claude/shared.hpp"
#include "protocol/events.hpp"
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
      out << R"({"type":"system","subtype":"status","status":"requesting","session_id":"2f1c"})"
          << "\n";
      out << R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_)" << t
          << R"(","role":"assistant","content":[]}},"session_id":"2f1c"})"
          << "\n";
      out << R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":"2f1c"})"
          << "\n";
      for (int d = 0; d < kDeltas; ++d)
        out << R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"streaming tokens, one after the other "}},"session_id":"2f1c"})"
            << "\n";
      out << R"({"type":"assistant","message":{"id":"msg_)" << t
          << R"(","role":"assistant","content":[{"type":"text","text":"the whole answer of this turn, as streamed"}]},"session_id":"2f1c"})"
          << "\n";
      out << R"({"type":"stream_event","event":{"type":"message_stop"},"session_id":"2f1c"})"
          << "\n";
      out << R"({"type":"result","subtype":"success","is_error":false,"result":"done","total_cost_usd":0.0123,"modelUsage":{"claude-sonnet-4-5":{"inputTokens":1200,"outputTokens":340,"cacheReadInputTokens":9000,"cacheCreationInputTokens":0,"costUSD":0.0123}},"permission_denials":[]})"
          << "\n";
    }
    return p;
  }();
  return path;
}

void BM_ClaudeFrames_ours(benchmark::State& state) {
  qz::rt::TaskGroup tasks;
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
        tasks, ex, fd, claude::control::classify,
        [sh, &frames](qz::adapters::stdio_rpc::ReaderEvent<claude::control::Frame> ev) {
          if (auto* f = std::get_if<0>(&ev.kind)) {
            ++frames;
            claude::adapter::post_on_chat(
                sh, [frame = std::move(f->frame), line = std::move(f->line)](const SharedPtr& chat) mutable {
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

// The peer: one thread reads the pipe, splits lines, parses each with simdjson and builds the event a frame
// stands for (deltas, whole messages, turn ends) into a queue.
void BM_ClaudeFrames_peer(benchmark::State& state) {
  namespace pe = qz::protocol::events;
  namespace it = qz::protocol::items;
  long lines = 0;
  long events = 0;
  for (auto _ : state) {
    auto [pid, fd] = qz::bench::replay(recording());
    simdjson::dom::parser parser;
    std::deque<pe::EventPayload> queue;  // a queue, as the sink is: no moves of what it holds
    std::string buf;
    std::vector<char> chunk(1 << 16);
    lines = 0;
    std::uint64_t turn = 0;
    auto frame = [&](std::string_view line) {
      ++lines;
      simdjson::dom::element doc;
      if (parser.parse(line.data(), line.size()).get(doc) != simdjson::SUCCESS) return;
      std::string_view type;
      if (doc["type"].get(type) != simdjson::SUCCESS) return;
      if (type == "stream_event") {
        std::string_view kind, text;
        if (doc["event"]["type"].get(kind) == simdjson::SUCCESS && kind == "content_block_delta" &&
            doc["event"]["delta"]["text"].get(text) == simdjson::SUCCESS)
          queue.push_back(pe::ItemDelta{"a-" + std::to_string(turn), it::TextDelta{std::string(text)}});
      } else if (type == "assistant") {
        std::string_view text;
        if (doc["message"]["content"].at(0)["text"].get(text) == simdjson::SUCCESS)
          queue.push_back(
              pe::ItemCompleted{"a-" + std::to_string(turn), it::AgentMessage{{it::TextBlock{std::string(text)}}}});
      } else if (type == "result") {
        queue.push_back(pe::TurnCompleted{"t-" + std::to_string(turn++), std::nullopt});
      }
    };
    for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) {
      buf.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
        frame(std::string_view(buf).substr(start, nl - start));
      buf.erase(0, start);
    }
    ::close(fd);
    qz::bench::reap(pid);
    events = static_cast<long>(queue.size());
  }
  if (lines != kLines) state.SkipWithError(("lost lines: " + std::to_string(lines)).c_str());
  state.counters["events"] = static_cast<double>(events);
  state.SetItemsProcessed(int64_t(state.iterations()) * kLines);
}

// The floor: the plain read-and-split loop.
void BM_ClaudeFrames_floor(benchmark::State& state) { qz::bench::floor_lines(state, recording(), kLines); }

BENCHMARK(BM_ClaudeFrames_ours)->Name("ClaudeFrames/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClaudeFrames_peer)->Name("ClaudeFrames/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClaudeFrames_ours)->Name("ClaudeFramesLineReader/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClaudeFrames_floor)->Name("ClaudeFramesLineReader/floor")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::remove(recording().c_str());
  return 0;
}
