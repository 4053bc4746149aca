// A long streamed answer through the real Claude Code CLI, signed in to the tests' stand-in model service:
// the adapter's events per second from prompt to turn end, against the CLI's own stdout read by a plain
// line reader for the same answer (read() and memchr, the least a reader of those lines must do; one run
// each, as the CLI's own work dominates both).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "adapters/agents/claude/adapter.hpp"
#include "adapters/agents/claude/shared.hpp"
#include "claude_cli/anthropic_stub.hpp"
#include "common/temp_dir.hpp"
#include "line_client.hpp"
#include "ratio_main.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace {

namespace claude = qz::adapters::agents::claude::adapter;
namespace fs = std::filesystem;

// Times one long answer from the CLI, from prompt to turn end, once through the adapter and once
// over bare pipes. Each side builds a World, which holds a temporary home, config and working
// directory and a stub model whose reply is pushed before the prompt is sent. Start-up and
// shutdown of the CLI run with the timer paused. The adapter side counts events up to
// TurnCompleted, the direct side counts stdout lines up to the one with the result type, so the
// two counters are in different units.
constexpr int kDeltas = 4000;

// The text is 4000 words of six characters each with their space, 24000 in all; i % 10 keeps the
// number to one digit so that they stay equal. The reply asks for as many deltas as there are
// words.
qz::testing::ModelReply long_answer() {
  std::string text;
  for (int i = 0; i < kDeltas; ++i) text += "word" + std::to_string(i % 10) + " ";
  auto r = qz::testing::ModelReply::text(text);
  r.deltas = kDeltas;
  return r;
}

struct World {
  qz::testing::TempDir dir;
  qz::testing::AnthropicStub model;
  World() {
    // The directories must exist before a spawn: `wd` becomes the child's working directory, and
    // the other two take the place of the user's own home and config.
    for (const char* d : {"home", "cfg", "wd"}) fs::create_directories(dir.path() / d);
  }
  qz::adapters::SessionSpec spec() const {
    qz::adapters::SessionSpec s;
    // A new id for each call, so each iteration runs under its own session.
    s.session_id = "s-" + qz::text::uuid_v4();
    s.cwd = dir.path() / "wd";
    s.env = {{"HOME", (dir.path() / "home").string()},
             {"CLAUDE_CONFIG_DIR", (dir.path() / "cfg").string()},
             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    for (auto& kv : model.env()) s.env.push_back(kv);
    return s;
  }
};

bool cli_missing(benchmark::State& state) {
  if (fs::exists(QZ_CLAUDE_CLI)) return false;
  state.SkipWithError("the Claude Code CLI is not installed (scripts/setup.sh installs it)");
  return true;
}

void BM_ClaudeCliStream_ours(benchmark::State& state) {
  if (cli_missing(state)) return;
  qz::rt::Runtime runtime{qz::rt::RuntimeOptions{.workers = 2}};
  World world;
  claude::Options opts;
  opts.program = QZ_CLAUDE_CLI;
  opts.background_probe = false;
  long events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    claude::ClaudeAdapter a(opts);
    auto started = qz::rt::block_on(runtime, a.start(world.spec()));
    if (!started.ok()) {
      state.SkipWithError(started.error().to_string().c_str());
      break;
    }
    auto h = std::move(started).value();
    auto stream = a.events(*h);
    // Queued before the prompt, so the reply is there when the CLI asks the model for it.
    world.model.push(long_answer());
    state.ResumeTiming();
    (void)qz::rt::block_on(runtime, a.prompt(h, {qz::protocol::items::TextBlock{"go"}}));
    events = qz::rt::block_on(runtime, [&stream]() -> qz::rt::awaitable<long> {
      long n = 0;
      while (auto pair = co_await stream.recv()) {
        ++n;
        // Stops at the turn's end, which is counted too, and does not wait for the stream to end;
        // the session is shut down only afterwards, outside the timed part.
        if (std::holds_alternative<qz::protocol::events::TurnCompleted>(pair->payload)) break;
      }
      co_return n;
    }());
    state.PauseTiming();
    (void)qz::rt::block_on(runtime, a.shutdown(h));
    state.ResumeTiming();
  }
  state.counters["events"] = static_cast<double>(events);
  // `events` holds only the last iteration's count, which is the whole run while Iterations is 1.
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

// The CLI started as the adapter starts it, spoken to directly: stdout lines counted up to the result.
void BM_ClaudeCliStream_peer(benchmark::State& state) {
  if (cli_missing(state)) return;
  World world;
  long lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto spec = world.spec();
    auto args = claude::claude_args(spec, claude::SpawnMode::start, std::nullopt, std::nullopt);
    std::vector<std::string> argv_s = {QZ_CLAUDE_CLI};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv_s is complete by now; growing it after this point could move the strings the pointers
    // refer to.
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    for (const auto& [k, v] : spec.env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With no group id set, the child leads a new process group whose id is its pid, so the
    // kill(-pid) below also reaches processes it started in that group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    if (::posix_spawn(&pid, QZ_CLAUDE_CLI, &fa, &attr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    auto send = [&](const std::string& line) { (void)!::write(in[1], (line + "\n").data(), line.size() + 1); };
    qz::bench::LineReader reader(out[0]);
    // Lines up to one holding `mark`; counts them.
    auto read_until = [&](std::string_view mark) {
      long n = 0;
      // The loop stops on a null data(), not on an empty line, which still counts; at the end of
      // input the count so far is returned.
      for (std::string_view line; (line = reader.next()).data() != nullptr;) {
        ++n;
        if (line != mark && line.find(mark) != std::string_view::npos) return n;
      }
      return n;
    };
    // The answer to this request is awaited before timing starts, which keeps the CLI's start-up
    // out of the measure; the lines read here are not added to `lines`.
    send(R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize","hooks":null}})");
    read_until("\"request_id\":\"init\"");
    world.model.push(long_answer());
    state.ResumeTiming();
    send(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"go"}]},"uuid":")" +
         qz::text::uuid_v4() + "\"}");
    lines = read_until("\"type\":\"result\"");
    // The result has been read, so no orderly end is waited for: the whole group is killed, and
    // waitpid then collects the child.
    state.PauseTiming();
    ::close(in[1]);
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ClaudeCliStream_ours)
    ->Name("ClaudeCliStream/ours")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ClaudeCliStream_peer)
    ->Name("ClaudeCliStream/peer")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qz::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
