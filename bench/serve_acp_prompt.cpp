// A prompt's way to the agent's first event, through the daemon program itself: `qz serve` over a fresh data
// dir, an ACP chat on the trivial agent of floors/acp_agent.cpp in a workspace of one small file, one
// connection that sends `session.prompt` and another subscribed to the chat. The time runs from sending the
// prompt to the subscriber reading the first event the agent's `session/update` made (its message's
// item_started); between turns, untimed, the client reads the prompt's answer and waits until the chat is
// idle again. So the time holds the turn's start, its workspace checkpoint (as far as the prompt waits for
// it) and the way of the agent's update back.
//
// The floor is the same agent driven over its pipes by floors/acp_prompt.cpp, a program linked with nothing
// of ours: `session/prompt` written to its `session/update` line read.
//
// A streamed turn (StreamTurn): the prompt "chunks 1000", which the agent answers with 1000 message chunks,
// each its own write, then its answer. Ours is timed from sending the prompt to the subscriber reading the
// turn's turn_completed (after the last chunk's event): every chunk numbered, logged and sent to the client
// as an event. The floor is the same agent driven over its pipes by the same floor program: from writing
// the prompt to reading its answer after the 1000 updates.
//
// Two workspaces: untouched between turns, once settled (its files more than two seconds old, as they are by
// the time someone has typed the next prompt); and one whose file is rewritten before each turn (untimed),
// so that every checkpoint has git read the workspace. p50 and p99 are reported; the goal for the untouched
// workspace is a p50 of at most 2 ms. Run pinned to two cores (taskset -c), alternated
// (--benchmark_enable_random_interleaving=true), with repetitions. QZ_BENCH_QZ names another daemon program
// to measure instead (an older build, say).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "line_client.hpp"
#include "ratio_main.hpp"
#include "scratch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 20;
constexpr int kTurns = 200;
constexpr int kChunks = 1000;
constexpr int kStreamWarmup = 5;
constexpr int kStreamTurns = 30;

using qz::bench::temp_dir;

bool has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

const char* qz_bin() {
  const char* other = std::getenv("QZ_BENCH_QZ");
  return other != nullptr ? other : QZ_BIN;
}

// Lines of `lines` up to one holding `part`; aborts at the end of the stream.
std::string_view until(qz::bench::LineReader& lines, std::string_view part) {
  for (;;) {
    const std::string_view line = lines.next();
    if (line.data() == nullptr) std::abort();
    if (has(line, part)) return line;
  }
}

void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

class Daemon {
 public:
  Daemon() : dir_(temp_dir("qz-bench-prompt")) {
    for (const char* d : {"home", "data", "proj"}) fs::create_directories(dir_ / d);
    std::ofstream(dir_ / "proj" / "README.md") << "# A trivial workspace\n";
    made_ = Clock::now();
    const std::string home = "HOME=" + (dir_ / "home").string();
    std::vector<char*> env{const_cast<char*>(home.c_str())};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).rfind("HOME=", 0) != 0) env.push_back(*e);
    env.push_back(nullptr);
    pid_ = qz::bench::spawn_serve(qz_bin(), (dir_ / "data").string(), env.data());
    const fs::path sock = dir_ / "data" / "qz.sock";
    while ((calls_fd_ = qz::bench::connect_unix(sock.c_str())) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    events_fd_ = qz::bench::connect_unix(sock.c_str());
    calls_.emplace(calls_fd_);
    events_.emplace(events_fd_);

    qz::bench::send_all(calls_fd_, R"({"id":1,"method":"session.create","params":{"agent_id":"acp:)" QZ_ACP_AGENT
                                   R"(","workspace_path":")" +
                                       (dir_ / "proj").string() + "\"}}\n");
    const std::string made(answer(1));
    const auto at = made.find("\"id\":\"s-");
    if (at == std::string::npos) std::abort();
    session_ = made.substr(at + 6, made.find('"', at + 6) - at - 6);
    qz::bench::send_all(events_fd_, R"({"id":2,"method":"session.attach","params":{"session_id":")" + session_ +
                                        R"(","subscription_id":"w","since_seq":0}})"
                                        "\n");
    until(*events_, "\"id\":2,");
  }
  ~Daemon() {
    ::close(calls_fd_);
    ::close(events_fd_);
    qz::bench::stop_serve(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // One turn; the time from its prompt to the agent's first event.
  double turn() {
    const std::string prompt = "{\"id\":" + std::to_string(++id_) +
                               R"(,"method":"session.prompt","params":{"session_id":")" + session_ +
                               R"(","content":[{"type":"text","text":"hi"}]}})"
                               "\n";
    const auto t0 = Clock::now();
    qz::bench::send_all(calls_fd_, prompt);
    until(*events_, R"("type":"item_started")");
    const auto t1 = Clock::now();
    if (!has(answer(id_), "\"result\"")) std::abort();
    until(*events_, R"("type":"turn_completed")");
    until(*events_, R"("state":"idle")");
    return std::chrono::duration<double>(t1 - t0).count();
  }
  // One turn of `chunks` streamed chunks; the time from its prompt to the subscriber's turn_completed.
  double stream_turn(int chunks) {
    const std::string prompt = "{\"id\":" + std::to_string(++id_) +
                               R"(,"method":"session.prompt","params":{"session_id":")" + session_ +
                               R"(","content":[{"type":"text","text":"chunks )" + std::to_string(chunks) + "\"}]}}\n";
    const std::string last = "\"c" + std::to_string(chunks) + "\"";
    const auto t0 = Clock::now();
    qz::bench::send_all(calls_fd_, prompt);
    until(*events_, last);
    until(*events_, R"("type":"turn_completed")");
    const auto t1 = Clock::now();
    if (!has(answer(id_), "\"result\"")) std::abort();
    until(*events_, R"("state":"idle")");
    return std::chrono::duration<double>(t1 - t0).count();
  }
  void touch(int n) { std::ofstream(dir_ / "proj" / "README.md") << "# A trivial workspace, turn " << n << "\n"; }
  // Until the workspace's files are older than a snapshot trusts unseen.
  void settle() {
    std::this_thread::sleep_until(made_ + std::chrono::milliseconds(2500));
    for (int i = 0; i < kWarmup; ++i) turn();
  }

 private:
  // The next line on the calling connection, which must answer request `id`.
  std::string_view answer(int id) {
    const std::string_view line = calls_->next();
    if (line.data() == nullptr || !qz::bench::has_id(line, static_cast<std::uint64_t>(id))) std::abort();
    return line;
  }

  fs::path dir_;
  Clock::time_point made_;
  pid_t pid_ = 0;
  int calls_fd_ = -1, events_fd_ = -1;
  std::optional<qz::bench::LineReader> calls_, events_;
  std::string session_;
  int id_ = 1;
};

void ours(benchmark::State& state, bool changing) {
  Daemon daemon;
  daemon.settle();
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    if (changing) daemon.touch(++n);
    const double s = daemon.turn();
    state.SetIterationTime(s);
    us.push_back(s * 1e6);
  }
  report(state, std::move(us));
}

void streamed(benchmark::State& state) {
  Daemon daemon;
  daemon.settle();
  for (int i = 0; i < kStreamWarmup; ++i) daemon.stream_turn(kChunks);
  std::vector<double> us;
  for (auto _ : state) {
    const double s = daemon.stream_turn(kChunks);
    state.SetIterationTime(s);
    us.push_back(s * 1e6);
  }
  report(state, std::move(us));
  state.counters["us_per_chunk"] = state.counters["p50_us"] / kChunks;
}

// `chunks`: none for the first-event floor, else the streamed turn's.
void floor_side(benchmark::State& state, int chunks) {
  const std::string count = std::to_string(state.max_iterations);
  const std::string warmup = std::to_string(chunks == 0 ? kWarmup : kStreamWarmup);
  const std::string chunk_count = std::to_string(chunks);
  const char* argv[] = {QZ_ACP_PROMPT_FLOOR,
                        QZ_ACP_AGENT,
                        warmup.c_str(),
                        count.c_str(),
                        chunks == 0 ? nullptr : chunk_count.c_str(),
                        nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = 0;
  if (::posix_spawn(&pid, QZ_ACP_PROMPT_FLOOR, &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::vector<double> seconds;
  qz::bench::split_lines(out[0],
                         [&](std::string_view line) { seconds.push_back(std::stod(std::string(line)) * 1e-9); });
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status != 0 || seconds.size() != static_cast<std::size_t>(state.max_iterations)) std::abort();
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    state.SetIterationTime(seconds[i]);
    us.push_back(seconds[i++] * 1e6);
  }
  report(state, std::move(us));
  if (chunks > 0) state.counters["us_per_chunk"] = state.counters["p50_us"] / chunks;
}

}  // namespace

BENCHMARK_CAPTURE(ours, untouched, false)
    ->Name("PromptFirstEvent/ours")
    ->UseManualTime()
    ->Iterations(kTurns)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);
BENCHMARK_CAPTURE(floor_side, first, 0)
    ->Name("PromptFirstEvent/floor")
    ->UseManualTime()
    ->Iterations(kTurns)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);
BENCHMARK_CAPTURE(ours, changing, true)
    ->Name("PromptFirstEventChangedWorkspace/ours")
    ->UseManualTime()
    ->Iterations(kTurns)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);
BENCHMARK_CAPTURE(floor_side, changing, 0)
    ->Name("PromptFirstEventChangedWorkspace/floor")
    ->UseManualTime()
    ->Iterations(kTurns)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);

BENCHMARK(streamed)
    ->Name("StreamTurn/ours")
    ->UseManualTime()
    ->Iterations(kStreamTurns)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);
BENCHMARK_CAPTURE(floor_side, stream, kChunks)
    ->Name("StreamTurn/floor")
    ->UseManualTime()
    ->Iterations(kStreamTurns)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);

QZ_BENCH_RATIO_MAIN()
