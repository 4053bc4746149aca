#pragma once
// A running `qz mcp` with its three standard streams in the test's hands: frames written to it line by
// line, its answers read back with a deadline, its standard error and exit status once its input ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json/json.hpp"

extern char** environ;

namespace qz::mcp::testing {

// What its standard input is: a pipe (the test's writes), one its reader finds non-blocking, one end of a
// socket pair (what a harness under node gives), or a file read from its start (written beforehand).
struct Stdin {
  enum class Kind { pipe, nonblocking_pipe, socket, file };
  Kind kind = Kind::pipe;
  std::string file;
};

class McpProcess {
 public:
  // `env` entries are added to (or, when none, removed from) the test's own environment.
  McpProcess(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env,
             const Stdin& input = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (auto eq = kv.find('='); eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) all[k] = *v;
      else all.erase(k);
    }
    std::vector<std::string> env_s;
    for (const auto& [k, v] : all) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), QZ_EXECUTABLE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2], err[2];
    int made = 0;
    switch (input.kind) {
      case Stdin::Kind::pipe: made = ::pipe2(in, O_CLOEXEC); break;
      case Stdin::Kind::nonblocking_pipe:
        made = ::pipe2(in, O_CLOEXEC);
        if (made == 0) made = ::fcntl(in[0], F_SETFL, O_NONBLOCK);
        break;
      case Stdin::Kind::socket: made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in); break;
      case Stdin::Kind::file:
        in[0] = ::open(input.file.c_str(), O_RDONLY | O_CLOEXEC);
        in[1] = -1;
        made = in[0] < 0 ? -1 : 0;
        break;
    }
    if (made != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    int rc = ::posix_spawn(&pid_, QZ_EXECUTABLE, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn qz");
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~McpProcess() {
    close_input();
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(in_, l.data(), l.size());
  }
  void send_frame(const json::Value& frame) { send(json::dump(frame)); }
  // A tools/call request.
  void call(int id, const std::string& tool, const json::Value& arguments = json::Value::object()) {
    send_frame(json::Value::object({{"jsonrpc", "2.0"},
                                    {"id", id},
                                    {"method", "tools/call"},
                                    {"params", json::Value::object({{"name", tool}, {"arguments", arguments}})}}));
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next output line as JSON; null at the end of output or after `limit`.
  std::optional<json::Value> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(line);
        auto v = json::parse(line);
        return v.ok() ? std::optional(std::move(*v)) : std::optional(json::Value(line));
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[8192];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The answer with `id`, reading past others (kept for later).
  std::optional<json::Value> answer(int id) {
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (it->value("id", json::Value()) == id) {
        auto v = *it;
        held_.erase(it);
        return v;
      }
    while (auto v = next()) {
      if (v->is_object() && v->value("id", json::Value()) == id) return v;
      held_.push_back(std::move(*v));
    }
    return std::nullopt;
  }
  // The text of a tool result answering `id`, and whether it is an error.
  std::pair<std::string, bool> tool_text(int id) {
    auto a = answer(id);
    if (!a || !a->contains("result")) return {a ? json::dump(*a) : "no answer", true};
    const auto& r = a->at("result");
    return {r.at("content").at(0).at("text").get<std::string>(), r.value("isError", false)};
  }

  // Closes the input and waits for the exit: the status, with standard output and error read to the end.
  int finish() {
    close_input();
    while (next()) {}
    char chunk[8192];
    ssize_t n;
    while ((n = ::read(err_, chunk, sizeof chunk)) > 0) err_text_.append(chunk, static_cast<std::size_t>(n));
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  const std::string& err() const { return err_text_; }

  // Threads of the running process whose name starts with `prefix`.
  int threads_named(const std::string& prefix) const {
    int n = 0;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr) return -1;
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(tasks + "/" + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind(prefix, 0) == 0) ++n;
    }
    ::closedir(d);
    return n;
  }
  // The running process's peak resident size in KiB (VmHWM), or -1.
  long peak_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  std::string buf_, err_text_;
  std::vector<std::string> lines_;
  std::vector<json::Value> held_;
};

}  // namespace qz::mcp::testing
