// A Codex turn of 4000 streamed deltas to a subscribed client, through the daemon program itself: `qz serve`
// over a fresh data dir, a Codex chat in a git workspace, one connection that sends `session.prompt` and
// another subscribed to the chat. Ours is timed from sending the prompt to the subscriber reading the turn's
// turn_completed: every delta numbered, logged and sent to the client as an event. Between turns, untimed,
// the client reads the prompt's answer and, unless the chat said so before the turn's end, waits
// until it is idle again.
//
// The events come from the real Codex CLI (`codex app-server`, pinned by scripts/setup.sh), its model
// provider pointed at the tests' stand-in model service on 127.0.0.1, which answers each turn with one
// message streamed in 4000 text deltas, the whole answer written at once: Codex turns them into as many
// `item/agentMessage/delta` lines as fast as it can. That is the stream users' chats carry, with nothing
// invented between the daemon and Codex; a stand-in of the app-server would have to answer everything the
// adapter asks of it (catalog, limits, usage, titles) and would measure our guess of it.
//
// The floor is floors/codex_turns.cpp, a program linked with nothing of ours, driving the same CLI in the
// same workspace and home over its pipes: `initialize` and `thread/start` as the adapter sends them, then
// from writing `turn/start` to reading `turn/completed`, every line between only read and split at its line
// feed. That is the least any client of the same stream must do, so it is the floor of ours.
//
// Each repetition starts its own daemon (or floor program) and Codex; the ratio printed is of the medians
// over the repetitions, with its range (ratio_main.hpp), and the counter "deltas" is the last turn's delta
// lines (ours: item_delta events the subscriber read), which must be the same on both sides; ours also
// reports the daemon's CPU time and context switches per delta (proc_stats.hpp). Run pinned to
// two cores, alternated:
//   taskset -c 4,5 bench_serve_codex_events --benchmark_enable_random_interleaving=true
// QZ_BENCH_QZ names another daemon program to measure instead (an older build, say).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codex_cli/model_service.hpp"
#include "ratio_main.hpp"
#include "served_turns.hpp"

namespace {

namespace fs = std::filesystem;
using Service = qz::testing::codex::ModelService;

constexpr int kDeltas = 4000;
constexpr int kWarmup = 3;
constexpr int kTurns = 10;

const char* qz_bin() {
  const char* other = std::getenv("QZ_BENCH_QZ");
  return other != nullptr ? other : QZ_BIN;
}

// The server-sent events of one answer: a message created, streamed in `deltas` pieces and completed.
std::string streamed_answer(int deltas) {
  std::string sse, text;
  auto event = [&sse](const char* name, const std::string& data) {
    sse.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  };
  event("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})");
  event(
      "response.output_item.added",
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","content":[]}})");
  for (int i = 0; i < deltas; ++i) {
    const std::string piece = "tok" + std::to_string(i) + " ";
    text += piece;
    event("response.output_text.delta",
          R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":")" +
              piece + "\"}");
  }
  event(
      "response.output_item.done",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":")" +
          text + R"(","annotations":[]}]}})");
  event(
      "response.completed",
      R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":100,"input_tokens_details":{"cached_tokens":20},"output_tokens":10,"output_tokens_details":{"reasoning_tokens":3},"total_tokens":110}}})");
  return sse;
}

// A workspace, a Codex home pointed at the stand-in model service with `turns` long answers queued, and
// the environment both sides start their programs with.
class World {
 public:
  explicit World(int turns) : dirs("qz-bench-codex", true), env_(vars(dirs)) {
    service_.configure(dirs.home() / ".codex");
    auto body = std::make_shared<const std::string>(streamed_answer(kDeltas));
    for (int i = 0; i < turns; ++i)
      service_.then([body](const qz::testing::StubRequest&) {
        return qz::testing::StubReply::sse([body](qz::testing::StubStream& s) { s.write(*body); });
      });
  }

  char** env() { return env_.get(); }

  const qz::bench::turns::Folders dirs;

 private:
  static std::vector<std::string> vars(const qz::bench::turns::Folders& dirs) {
    const char* path = std::getenv("PATH");
    return {"PATH=" + fs::path(QZ_CODEX_CLI).parent_path().string() + (path ? std::string(":") + path : ""),
            "HOME=" + dirs.home().string(), "CODEX_HOME=" + (dirs.home() / ".codex").string(), "QZ_IDLE_REAP_SECS=0"};
  }

  Service service_;
  qz::bench::turns::ChildEnv env_;
};

bool cli_missing(benchmark::State& state) {
  if (fs::exists(QZ_CODEX_CLI)) return false;
  state.SkipWithError("the Codex CLI is not installed (scripts/setup.sh installs it)");
  return true;
}

void ours(benchmark::State& state) {
  if (cli_missing(state)) return;
  World world(kWarmup + static_cast<int>(state.max_iterations));
  qz::bench::turns::SubscribedChat daemon(qz_bin(), world.dirs.data(), world.env(), "codex", world.dirs.proj());
  world.dirs.settle();
  qz::bench::turns::timed_turns(state, daemon, kWarmup, kDeltas);
}

void floor_side(benchmark::State& state) {
  if (cli_missing(state)) return;
  World world(kWarmup + static_cast<int>(state.max_iterations));
  world.dirs.settle();
  qz::bench::turns::floor_turns(state, QZ_CODEX_TURNS_FLOOR, QZ_CODEX_CLI, world.dirs.proj().string(), kWarmup,
                                world.env(), kDeltas);
}

}  // namespace

BENCHMARK(ours)
    ->Name("CodexTurn/ours")
    ->UseManualTime()
    ->Iterations(kTurns)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);
BENCHMARK(floor_side)
    ->Name("CodexTurn/floor")
    ->UseManualTime()
    ->Iterations(kTurns)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

QZ_BENCH_RATIO_MAIN()
