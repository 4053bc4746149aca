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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codex_cli/model_service.hpp"
#include "line_client.hpp"
#include "proc_stats.hpp"
#include "ratio_main.hpp"
#include "scratch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Service = qz::testing::codex::ModelService;

constexpr int kDeltas = 4000;
constexpr int kWarmup = 3;
constexpr int kTurns = 10;

bool has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

const char* qz_bin() {
  const char* other = std::getenv("QZ_BENCH_QZ");
  return other != nullptr ? other : QZ_BIN;
}

void report(benchmark::State& state, std::vector<double> us, int deltas) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["us_per_delta"] = us[us.size() / 2] / kDeltas;
  state.counters["deltas"] = deltas;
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
  explicit World(int turns) : dir_(qz::bench::temp_dir("qz-bench-codex")) {
    for (const char* d : {"home", "data", "proj"}) fs::create_directories(dir_ / d);
    if (std::system(("git -C " + proj().string() + " init -q").c_str()) != 0) std::abort();
    made_ = Clock::now();
    service_.configure(dir_ / "home" / ".codex");
    auto body = std::make_shared<const std::string>(streamed_answer(kDeltas));
    for (int i = 0; i < turns; ++i)
      service_.then([body](const qz::testing::StubRequest&) {
        return qz::testing::StubReply::sse([body](qz::testing::StubStream& s) { s.write(*body); });
      });
    const char* path = std::getenv("PATH");
    vars_ = {"PATH=" + fs::path(QZ_CODEX_CLI).parent_path().string() + (path ? std::string(":") + path : ""),
             "HOME=" + (dir_ / "home").string(), "CODEX_HOME=" + (dir_ / "home" / ".codex").string(),
             "QZ_IDLE_REAP_SECS=0"};
    for (auto& v : vars_) env_.push_back(v.data());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      const bool ours = std::any_of(vars_.begin(), vars_.end(), [&](const std::string& v) {
        return var.substr(0, var.find('=') + 1) == std::string_view(v).substr(0, v.find('=') + 1);
      });
      if (!ours) env_.push_back(*e);
    }
    env_.push_back(nullptr);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path proj() const { return dir_ / "proj"; }
  fs::path data() const { return dir_ / "data"; }
  char** env() { return env_.data(); }
  // Until the workspace's files are older than a checkpoint trusts unseen.
  void settle() const { std::this_thread::sleep_until(made_ + std::chrono::milliseconds(2500)); }

 private:
  fs::path dir_;
  Clock::time_point made_;
  Service service_;
  std::vector<std::string> vars_;
  std::vector<char*> env_;
};

class Daemon {
 public:
  explicit Daemon(World& world) {
    pid_ = qz::bench::spawn_serve(qz_bin(), world.data().string(), world.env());
    const fs::path sock = world.data() / "qz.sock";
    while ((calls_fd_ = qz::bench::connect_unix(sock.c_str())) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    events_fd_ = qz::bench::connect_unix(sock.c_str());
    calls_.emplace(calls_fd_);
    events_.emplace(events_fd_);

    qz::bench::send_all(calls_fd_,
                        R"({"id":1,"method":"session.create","params":{"agent_id":"codex","workspace_path":")" +
                            world.proj().string() + "\"}}\n");
    const std::string made(answer(1));
    const auto at = made.find("\"id\":\"s-");
    if (at == std::string::npos) {
      std::fprintf(stderr, "session.create: %s\n", made.c_str());
      std::abort();
    }
    session_ = made.substr(at + 6, made.find('"', at + 6) - at - 6);
    qz::bench::send_all(events_fd_, R"({"id":2,"method":"session.attach","params":{"session_id":")" + session_ +
                                        R"(","subscription_id":"w","since_seq":0}})"
                                        "\n");
    until(R"("id":2,)");
  }
  ~Daemon() {
    ::close(calls_fd_);
    ::close(events_fd_);
    qz::bench::stop_serve(pid_);
  }

  // One turn; the time from its prompt to the subscriber's turn_completed. `deltas`: the item_delta events
  // read before it.
  double turn(int& deltas) {
    const std::string prompt = "{\"id\":" + std::to_string(++id_) +
                               R"(,"method":"session.prompt","params":{"session_id":")" + session_ +
                               R"(","content":[{"type":"text","text":"go on"}]}})"
                               "\n";
    deltas = 0;
    bool idled = false;  // the chat may turn idle before the turn's end
    const auto t0 = Clock::now();
    qz::bench::send_all(calls_fd_, prompt);
    for (;;) {
      const std::string_view line = next();
      if (has(line, R"("type":"item_delta")")) ++deltas;
      else if (has(line, R"("type":"turn_completed")")) break;
      else if (has(line, R"("state":"idle")")) idled = true;
      else if (has(line, R"("type":"turn_failed")")) {
        std::fprintf(stderr, "the turn failed: %.*s\n", static_cast<int>(line.size()), line.data());
        std::abort();
      }
    }
    const auto t1 = Clock::now();
    if (!has(answer(id_), "\"result\"")) std::abort();
    if (!idled) until(R"("state":"idle")");
    return std::chrono::duration<double>(t1 - t0).count();
  }
  pid_t pid() const { return pid_; }

 private:
  std::string_view next() {
    const std::string_view line = events_->next();
    if (line.data() == nullptr) std::abort();
    return line;
  }
  void until(std::string_view part) {
    while (!has(next(), part)) {}
  }
  // The answer to request `id` on the calling connection, any notification before it skipped.
  std::string_view answer(int id) {
    for (;;) {
      const std::string_view line = calls_->next();
      if (line.data() == nullptr) std::abort();
      if (qz::bench::has_id(line, static_cast<std::uint64_t>(id))) return line;
    }
  }

  pid_t pid_ = 0;
  int calls_fd_ = -1, events_fd_ = -1;
  std::optional<qz::bench::LineReader> calls_, events_;
  std::string session_;
  int id_ = 2;
};

bool cli_missing(benchmark::State& state) {
  if (fs::exists(QZ_CODEX_CLI)) return false;
  state.SkipWithError("the Codex CLI is not installed (scripts/setup.sh installs it)");
  return true;
}

void ours(benchmark::State& state) {
  if (cli_missing(state)) return;
  World world(kWarmup + static_cast<int>(state.max_iterations));
  Daemon daemon(world);
  world.settle();
  int deltas = 0;
  for (int i = 0; i < kWarmup; ++i) daemon.turn(deltas);
  std::vector<double> us;
  const auto before = qz::bench::proc_sample(daemon.pid());
  for (auto _ : state) {
    const double s = daemon.turn(deltas);
    state.SetIterationTime(s);
    us.push_back(s * 1e6);
  }
  // The daemon's own CPU time and switches per delta, whatever else the two cores ran.
  qz::bench::report_per_call(state, before, qz::bench::proc_sample(daemon.pid()),
                             static_cast<std::uint64_t>(state.iterations()) * kDeltas);
  report(state, std::move(us), deltas);
}

void floor_side(benchmark::State& state) {
  if (cli_missing(state)) return;
  World world(kWarmup + static_cast<int>(state.max_iterations));
  world.settle();
  const std::string cwd = world.proj().string();
  const std::string warmup = std::to_string(kWarmup), count = std::to_string(state.max_iterations);
  const char* argv[] = {QZ_CODEX_TURNS_FLOOR, QZ_CODEX_CLI, cwd.c_str(), warmup.c_str(), count.c_str(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = 0;
  if (::posix_spawn(&pid, QZ_CODEX_TURNS_FLOOR, &fa, nullptr, const_cast<char**>(argv), world.env()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::vector<double> seconds;
  int deltas = 0;
  qz::bench::split_lines(out[0], [&](std::string_view line) {
    const std::string l(line);
    seconds.push_back(std::stod(l) * 1e-9);
    deltas = std::stoi(l.substr(l.find(' ') + 1));
  });
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status != 0 || seconds.size() != static_cast<std::size_t>(state.max_iterations)) {
    state.SkipWithError(("the floor program failed, status " + std::to_string(status)).c_str());
    return;
  }
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    state.SetIterationTime(seconds[i]);
    us.push_back(seconds[i++] * 1e6);
  }
  report(state, std::move(us), deltas);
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
