// The floor of the Codex events benchmark: a program of its own, linked with nothing of the daemon's, that
// starts `codex app-server` with pipes in the chat's workspace, greets it and starts a thread with the
// requests a client sends, then runs turns one after another: the time from writing `turn/start` to reading
// the turn's `turn/completed` line, everything between read and split at its line feeds and nothing decoded
// (the delta lines only counted), is the least any client of the same stream waits for the same turn.
// Between turns, untimed, it reads on to the thread's idle status when that did not come first.
//
//   codex_turns_floor CODEX CWD WARMUP COUNT   prints COUNT lines "NANOSECONDS DELTAS", one a turn
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

class Lines {
 public:
  explicit Lines(int fd) : fd_(fd), buf_(1 << 16) {}
  std::string_view next() {
    if (start_ == end_) start_ = scanned_ = end_ = 0;
    for (;;) {
      if (const void* nl = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
        std::string_view line(buf_.data() + start_, at - start_);
        start_ = scanned_ = at + 1;
        return line;
      }
      scanned_ = end_;
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned_ = end_;
        start_ = 0;
      }
      if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::exit(2);
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0, scanned_ = 0, end_ = 0;
};

void send(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(2);
    done += static_cast<std::size_t>(n);
  }
}

bool has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// Whether `line` carries `key` ("id":N) as a member near its start or its end, where servers write it.
bool has_id(std::string_view line, std::string_view key) {
  constexpr std::size_t kWindow = 48;
  auto member_at = [&](std::size_t at) {
    return at + key.size() < line.size() && line.substr(at, key.size()) == key &&
           (line[at + key.size()] == ',' || line[at + key.size()] == '}');
  };
  for (std::size_t at = 0; at < std::min(kWindow, line.size()); ++at)
    if (member_at(at)) return true;
  for (std::size_t at = line.size() > kWindow ? line.size() - kWindow : 0; at < line.size(); ++at)
    if (member_at(at)) return true;
  return false;
}

// The answer to request `id` (a line with "result" or "error" whose id it is), notifications before it
// skipped; an error answer ends the program.
std::string_view answer(Lines& in, int id) {
  const std::string key = "\"id\":" + std::to_string(id);
  for (;;) {
    const std::string_view line = in.next();
    if (!has_id(line, key)) continue;
    if (has(line, "\"error\":")) {
      std::fprintf(stderr, "codex answered %d with an error: %.*s\n", id, static_cast<int>(line.size()), line.data());
      std::exit(3);
    }
    if (has(line, "\"result\":")) return line;
  }
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const char* codex = argv[1];
  const char* cwd = argv[2];
  const int warmup = std::atoi(argv[3]), count = std::atoi(argv[4]);
  int to_codex[2], from_codex[2];
  if (::pipe2(to_codex, O_CLOEXEC) != 0 || ::pipe2(from_codex, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_codex[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_codex[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd);
  // Its own process group, so that the npm wrapper and the native program it starts end together.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  char* codex_argv[] = {const_cast<char*>(codex), const_cast<char*>("app-server"), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, codex, &fa, &attr, codex_argv, environ) != 0) return 2;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(to_codex[0]);
  ::close(from_codex[1]);
  const int out = to_codex[1];
  Lines in(from_codex[0]);

  int id = 0;
  send(
      out,
      "{\"id\":" + std::to_string(++id) +
          R"(,"method":"initialize","params":{"clientInfo":{"name":"velmar-row","version":"0.1.1"},"capabilities":{"experimentalApi":true}}})"
          "\n");
  answer(in, id);
  send(out, "{\"id\":" + std::to_string(++id) + R"(,"method":"thread/start","params":{"cwd":)" + quoted(cwd) +
                R"(,"approvalPolicy":"on-request","sandbox":"workspace-write"}})"
                "\n");
  const std::string_view started = answer(in, id);
  const auto at = started.find("\"thread\":{\"id\":\"");
  if (at == std::string_view::npos) return 4;
  const std::size_t from = at + 16;
  const std::string thread(started.substr(from, started.find('"', from) - from));

  std::vector<std::pair<long long, int>> turns;
  for (int i = 0; i < warmup + count; ++i) {
    const std::string start = "{\"id\":" + std::to_string(++id) + R"(,"method":"turn/start","params":{"threadId":")" +
                              thread +
                              R"(","input":[{"type":"text","text":"go on"}]}})"
                              "\n";
    auto idle = [](std::string_view line) {
      return has(line, "\"method\":\"thread/status/changed\"") && has(line, "\"type\":\"idle\"");
    };
    int deltas = 0;
    bool idled = false;  // Codex may say the thread is idle before the turn's end
    const auto t0 = std::chrono::steady_clock::now();
    send(out, start);
    for (;;) {
      const std::string_view line = in.next();
      if (has(line, "\"method\":\"item/agentMessage/delta\"")) ++deltas;
      else if (has(line, "\"method\":\"turn/completed\"")) break;
      else if (idle(line)) idled = true;
    }
    const auto t1 = std::chrono::steady_clock::now();
    while (!idled) idled = idle(in.next());
    if (i >= warmup) turns.emplace_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(), deltas);
  }
  ::close(out);
  ::kill(-pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (auto [ns, deltas] : turns) std::printf("%lld %d\n", ns, deltas);
  return 0;
}
