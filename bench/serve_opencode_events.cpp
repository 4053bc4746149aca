// An OpenCode turn of 4000 streamed deltas to a subscribed client, through the daemon program itself:
// `qz serve` over a fresh data dir, an OpenCode chat in a workspace, one connection that sends
// `session.prompt` and another subscribed to the chat. Ours is timed from sending the prompt to the
// subscriber reading the turn's turn_completed: every delta numbered, logged and sent to the client as an
// event. Between turns, untimed, the client reads the prompt's answer and, unless the chat said so before
// the turn's end, waits until it is idle again.
//
// The events come from the real OpenCode CLI (`opencode serve`, pinned by scripts/setup.sh, offline), its
// provider pointed at the tests' stand-in model service on 127.0.0.1, which answers each turn with one
// message streamed in 4000 text pieces, the whole answer written at once: OpenCode turns them into as many
// `message.part.delta` events on its event stream as fast as it can. That is the stream users' chats
// carry, with nothing invented between the daemon and OpenCode.
//
// The floor is floors/opencode_turns.cpp, a program linked with nothing of ours, driving the same CLI with
// the same home and configuration over its HTTP interface with libcurl: it starts `opencode serve` as the
// adapter does, makes a session in the workspace, opens the folder's event stream (`GET /event`), then
// from posting the message as the adapter does (`POST /session/{id}/message`) to reading the session's
// `session.idle` event (the adapter ends the turn on it), every line between only read and split at its line
// feed. That is the least any client of the same server must do for the same turn, so it is the floor of
// ours. (The daemon's server also loads the collaboration tools' plugin, as it does for every chat.)
//
// Each repetition starts its own daemon (or floor program) and OpenCode in a home of its own; the ratio
// printed is of the medians over the repetitions, with its range (ratio_main.hpp), and the counter "deltas"
// is the last turn's deltas (ours: item_delta events the subscriber read; the floor's: delta lines), which
// must be the same on both sides; ours also reports the daemon's CPU time and context switches per delta
// (proc_stats.hpp). Run pinned to two cores, alternated:
//   taskset -c 4,5 bench_serve_opencode_events --benchmark_enable_random_interleaving=true
// QZ_BENCH_QZ names another daemon program to measure instead (an older build, say).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "opencode_cli/model_stub.hpp"
#include "opencode_cli/servers.hpp"
#include "ratio_main.hpp"
#include "served_turns.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kDeltas = 4000;
constexpr int kWarmup = 3;
constexpr int kTurns = 8;

const char* qz_bin() {
  const char* other = std::getenv("QZ_BENCH_QZ");
  return other != nullptr ? other : QZ_BIN;
}

// A chat-completions stream of `pieces` text pieces, as one body.
std::string streamed_answer(int pieces) {
  auto chunk = [](const std::string& delta, const char* finish, const char* usage = "") {
    return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":)" +
           delta + R"(,"finish_reason":)" + finish + "}]" + usage + "}\n\n";
  };
  std::string sse;
  for (int i = 0; i < pieces; ++i)
    sse += chunk(
        std::string("{") + (i == 0 ? R"("role":"assistant",)" : "") + R"("content":"tok)" + std::to_string(i) + " \"}",
        "null");
  sse += chunk("{}", "\"stop\"", R"(,"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})");
  return sse + "data: [DONE]\n\n";
}

// A workspace, an OpenCode home whose provider is the stand-in model service, every turn answered with the
// long message (OpenCode's title requests with a short one), and the environment both sides start their
// programs with.
class World {
 public:
  World() : dirs("qz-bench-opencode", false), env_(vars(dirs, model_)) {
    auto body = std::make_shared<const std::string>(streamed_answer(kDeltas));
    auto title = std::make_shared<const std::string>(streamed_answer(1));
    model_.http().route("POST", "/v1/chat/completions", [body, title](const qz::testing::StubRequest& r) {
      auto answer = r.body.find("title generator") != std::string::npos ? title : body;
      return qz::testing::StubReply::sse([answer](qz::testing::StubStream& s) { s.write(*answer); });
    });
  }

  char** env() { return env_.get(); }

  const qz::bench::turns::Folders dirs;

 private:
  static std::vector<std::string> vars(const qz::bench::turns::Folders& dirs, const qz::testing::ModelStub& model) {
    auto v = qz::testing::opencode_serve_env(dirs.home(), model.opencode_config());
    v.push_back("QZ_IDLE_REAP_SECS=0");
    return v;
  }

  qz::testing::ModelStub model_;
  qz::bench::turns::ChildEnv env_;
};

bool cli_missing(benchmark::State& state) {
  if (fs::exists(QZ_OPENCODE_CLI)) return false;
  state.SkipWithError("the OpenCode CLI is not installed (scripts/setup.sh installs it)");
  return true;
}

void ours(benchmark::State& state) {
  if (cli_missing(state)) return;
  World world;
  qz::bench::turns::SubscribedChat daemon(qz_bin(), world.dirs.data(), world.env(), "opencode", world.dirs.proj());
  world.dirs.settle();
  qz::bench::turns::timed_turns(state, daemon, kWarmup, kDeltas);
}

void floor_side(benchmark::State& state) {
  if (cli_missing(state)) return;
  World world;
  world.dirs.settle();
  qz::bench::turns::floor_turns(state, QZ_OPENCODE_TURNS_FLOOR, QZ_OPENCODE_CLI, world.dirs.proj().string(), kWarmup,
                                world.env(), kDeltas);
}

}  // namespace

BENCHMARK(ours)
    ->Name("OpencodeTurn/ours")
    ->UseManualTime()
    ->Iterations(kTurns)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);
BENCHMARK(floor_side)
    ->Name("OpencodeTurn/floor")
    ->UseManualTime()
    ->Iterations(kTurns)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

QZ_BENCH_RATIO_MAIN()
