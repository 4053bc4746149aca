#pragma once
// What the benchmarks of an agent's streamed turn to a subscribed client share: the environment the daemon
// and a floor program start with, the daemon side (`qz serve`, one chat, one connection that prompts and
// another subscribed to the chat, timed from the prompt to the subscriber's turn_completed), and the floor
// side (a program of its own that prints one line "NANOSECONDS DELTAS" a timed turn).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "line_client.hpp"
#include "proc_stats.hpp"
#include "scratch.hpp"

extern char** environ;

namespace qz::bench::turns {

using Clock = std::chrono::steady_clock;

inline bool has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// The bench's own environment with `vars` ("NAME=value") put over it.
class ChildEnv {
 public:
  explicit ChildEnv(std::vector<std::string> vars) : vars_(std::move(vars)) {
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
  ChildEnv(const ChildEnv&) = delete;
  ChildEnv& operator=(const ChildEnv&) = delete;

  char** get() { return env_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> env_;
};

// A scratch folder with the agent's home, the daemon's data dir and the chat's workspace (made a git
// repository when `git`), removed at the end.
class Folders {
 public:
  Folders(const char* name, bool git) : dir_(temp_dir(name)) {
    for (const char* d : {"home", "data", "proj"}) std::filesystem::create_directories(dir_ / d);
    if (git && std::system(("git -C " + proj().string() + " init -q").c_str()) != 0) std::abort();
    made_ = Clock::now();
  }
  ~Folders() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path proj() const { return dir_ / "proj"; }
  // Until the workspace's files are older than a checkpoint trusts unseen.
  void settle() const { std::this_thread::sleep_until(made_ + std::chrono::milliseconds(2500)); }

 private:
  std::filesystem::path dir_;
  Clock::time_point made_;
};

// The median and 99th percentile of the turns, the median per delta and the last turn's deltas.
inline void report(benchmark::State& state, std::vector<double> us, int deltas, int per_turn) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["us_per_delta"] = us[us.size() / 2] / per_turn;
  state.counters["deltas"] = deltas;
}

// `qz serve` over `data` with a chat of `agent` in `workspace`, and a second connection subscribed to it
// from its first event.
class SubscribedChat {
 public:
  SubscribedChat(const char* qz, const std::filesystem::path& data, char** env, std::string_view agent,
                 const std::filesystem::path& workspace) {
    pid_ = spawn_serve(qz, data.string(), env);
    const std::filesystem::path sock = data / "qz.sock";
    while ((calls_fd_ = connect_unix(sock.c_str())) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    events_fd_ = connect_unix(sock.c_str());
    calls_.emplace(calls_fd_);
    events_.emplace(events_fd_);

    send_all(calls_fd_, R"({"id":1,"method":"session.create","params":{"agent_id":")" + std::string(agent) +
                            R"(","workspace_path":")" + workspace.string() + "\"}}\n");
    const std::string made(answer(1));
    const auto at = made.find("\"id\":\"s-");
    if (at == std::string::npos) {
      std::fprintf(stderr, "session.create: %s\n", made.c_str());
      std::abort();
    }
    session_ = made.substr(at + 6, made.find('"', at + 6) - at - 6);
    send_all(events_fd_, R"({"id":2,"method":"session.attach","params":{"session_id":")" + session_ +
                             R"(","subscription_id":"w","since_seq":0}})"
                             "\n");
    until(R"("id":2,)");
  }
  ~SubscribedChat() {
    ::close(calls_fd_);
    ::close(events_fd_);
    stop_serve(pid_);
  }
  SubscribedChat(const SubscribedChat&) = delete;
  SubscribedChat& operator=(const SubscribedChat&) = delete;

  // One turn; the time from its prompt to the subscriber's turn_completed. `deltas`: the item_delta events
  // read before it. Untimed after it: the prompt's answer and, unless it came first, the chat's idle state.
  double turn(int& deltas) {
    const std::string prompt = "{\"id\":" + std::to_string(++id_) +
                               R"(,"method":"session.prompt","params":{"session_id":")" + session_ +
                               R"(","content":[{"type":"text","text":"go on"}]}})"
                               "\n";
    deltas = 0;
    bool idled = false;  // the chat may turn idle before the turn's end
    const auto t0 = Clock::now();
    send_all(calls_fd_, prompt);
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
      if (has_id(line, static_cast<std::uint64_t>(id))) return line;
    }
  }

  pid_t pid_ = 0;
  int calls_fd_ = -1, events_fd_ = -1;
  std::optional<LineReader> calls_, events_;
  std::string session_;
  int id_ = 2;
};

// `warmup` turns untimed, then one a timed iteration, reported as `report` does, with the daemon's own CPU time
// and switches per delta (whatever else the two cores ran).
inline void timed_turns(benchmark::State& state, SubscribedChat& chat, int warmup, int per_turn) {
  int deltas = 0;
  for (int i = 0; i < warmup; ++i) chat.turn(deltas);
  std::vector<double> us;
  const auto before = proc_sample(chat.pid());
  for (auto _ : state) {
    const double s = chat.turn(deltas);
    state.SetIterationTime(s);
    us.push_back(s * 1e6);
  }
  report_per_call(state, before, proc_sample(chat.pid()), static_cast<std::uint64_t>(state.iterations()) * per_turn);
  report(state, std::move(us), deltas, per_turn);
}

// Runs the floor program `floor` as `floor CLI CWD WARMUP COUNT` with `env` and takes its lines
// "NANOSECONDS DELTAS" as the iterations' times, reported as `report` does.
inline void floor_turns(benchmark::State& state, const char* floor, const char* cli, const std::string& cwd, int warmup,
                        char** env, int per_turn) {
  const std::string warmups = std::to_string(warmup), count = std::to_string(state.max_iterations);
  const char* argv[] = {floor, cli, cwd.c_str(), warmups.c_str(), count.c_str(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), env) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::vector<double> seconds;
  int deltas = 0;
  split_lines(out[0], [&](std::string_view line) {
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
  report(state, std::move(us), deltas, per_turn);
}

}  // namespace qz::bench::turns
