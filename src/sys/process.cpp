#include "sys/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "support/rt/detail/core.hpp"
#include "support/text.hpp"
#include "sys/path_gate.hpp"
#include "sys/argv.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"
#include "sys/spawn.hpp"

namespace qz::sys {

std::optional<std::string> command_line(int pid) {
  if (pid <= 0) return std::nullopt;
  // read_file opens close-on-exec; a stream's descriptor would leak into children spawned meanwhile.
  auto read = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!read) return std::nullopt;
  std::string raw = std::move(read).value();
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw)
    if (c == '\0') c = ' ';
  std::string text(qz::text::trim(qz::text::lossy_utf8(raw)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<int> signal_number(std::string_view name) {
  static const std::pair<std::string_view, int> table[] = {
      {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
      {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
  };
  for (const auto& [n, s] : table)
    if (n == name) return s;
  return std::nullopt;
}

bool signal_group_by_name(int pgid, std::string_view name) {
  auto sig = signal_number(name);
  if (!sig || pgid <= 1) return false;
  ::kill(-pgid, *sig);
  return true;
}

Result<Spawned> spawn_in_new_session(Reaper& reaper, const std::string& program, const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env,
                                     const std::filesystem::path& log) {
  wait_for_path();
  Fd log_fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log_fd) return Error::from_errno("opening " + log.native(), errno);
  Spawn spec;
  spec.program = program;
  spec.args = args;
  spec.env = environment_with(env).items();
  spec.out = Stdio::from(log_fd.get());
  spec.err = Stdio::from(log_fd.get());
  spec.group = Group::session;
  spec.start_error = "spawning " + program;
  QZ_TRY(Child child, spawn(spec));
  QZ_TRY_VOID(reaper.adopt(child.pid));
  return Spawned{static_cast<std::uint32_t>(child.pid), "setsid"};
}

FileLimitOps system_file_limit_ops() {
  return FileLimitOps{
      []() -> std::optional<FileLimit> {
        struct rlimit rl;
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
        return FileLimit{static_cast<std::uint64_t>(rl.rlim_cur), static_cast<std::uint64_t>(rl.rlim_max)};
      },
      [](FileLimit l) {
        struct rlimit rl;
        rl.rlim_cur = static_cast<rlim_t>(l.soft);
        rl.rlim_max = static_cast<rlim_t>(l.hard);
        return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
      },
  };
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> raise_open_file_limit(const FileLimitOps& ops) {
  auto cur = ops.get();
  if (!cur) return std::nullopt;
  const std::uint64_t soft = cur->soft, hard = cur->hard;
  auto try_raise = [&](std::uint64_t target) { return soft < target && ops.set(FileLimit{target, hard}); };
  const std::uint64_t first = std::min<std::uint64_t>(hard, 1048576);
  if (try_raise(first)) return std::pair{soft, first};
  if (hard >= 65536 && try_raise(65536)) return std::pair{soft, std::uint64_t{65536}};
  if (hard >= 10240 && try_raise(10240)) return std::pair{soft, std::uint64_t{10240}};
  return std::nullopt;
}

std::string hash_normalized(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&h](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  bool pending_space = false, any = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len, valid] = qz::text::decode_utf8(text, i);
    if (qz::text::is_white_space(cp)) {
      pending_space = any;
    } else {
      if (pending_space) feed(' ');
      pending_space = false;
      any = true;
      for (std::size_t k = 0; k < len && i + k < text.size(); ++k) feed(static_cast<unsigned char>(text[i + k]));
    }
    i += len;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

std::string hash_argv(std::string_view program, const std::vector<std::string>& args) {
  std::string line = qz::text::lossy_utf8(program);
  for (const auto& a : args) {
    line += ' ';
    line += qz::text::lossy_utf8(a);
  }
  return hash_normalized(line);
}

void kill_group(int pgid, KillTiming timing) {
  rt::detail::forbid_on_worker("kill_group");
  if (pgid <= 1) return;
  ::kill(-pgid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timing.grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(-pgid, 0) != 0) return;
    auto left = deadline - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(timing.poll, left));
  }
  if (::kill(-pgid, 0) == 0) ::kill(-pgid, SIGKILL);
}

}  // namespace qz::sys
