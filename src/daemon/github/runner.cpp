#include "daemon/github/runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"
#include "sys/path_gate.hpp"

namespace qz::github {

namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether starting `program` would fail with the system's "not found": no such program on PATH, no file at
// the path given, or a working folder that does not exist. The spawn reports only the system's text, so the
// kind is told here, before it, as the start itself would: a file that is there but cannot be run (no
// execute permission, a folder) is found, and its start then fails with the system's own text whether it
// was named by path or through PATH.
bool not_found(const std::string& program, const std::optional<fs::path>& folder) {
  if (folder && missing(folder->native())) return true;
  if (program.empty()) return true;
  if (program.find('/') != std::string::npos) {
    if (program.front() == '/' || !folder) return !exists(program);
    return !exists((*folder / program).native());
  }
  const std::optional<std::string> path = sys::program_path();
  std::string_view dirs = path ? std::string_view(*path) : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0;;) {
    auto colon = dirs.find(':', start);
    std::string dir(dirs.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    // An empty entry is the folder the tool starts in.
    if (dir.empty()) dir = folder ? folder->native() : ".";
    if (exists(dir + "/" + program)) return false;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

struct Job {
  std::string program;
  std::vector<std::string> args;
  std::optional<fs::path> folder;
  std::chrono::milliseconds limit;
};

CliResult run_now(const Job& job) {
  if (not_found(job.program, job.folder)) return CliError{NotInstalled{}};
  sys::Command cmd;
  cmd.program = job.program;
  cmd.args = job.args;
  if (job.folder) cmd.cwd = *job.folder;
  cmd.env = tool_env();
  cmd.new_session = true;
  sys::RunLimits limits;
  limits.deadline = job.limit;
  auto ran = sys::run_command(cmd, std::nullopt, limits);
  if (!ran.ok()) return CliError{RunFailed{"could not run " + job.program + ": " + ran.error().message()}};
  // Output cut short by a read error would pass for the tool's whole answer.
  if (ran->output_error != 0)
    return CliError{RunFailed{"could not run " + job.program + ": " + std::strerror(ran->output_error)}};
  if (ran->timed_out) return CliError{TimedOut{}};
  return CliOutput{text::lossy_utf8(ran->out), text::lossy_utf8(ran->err), ran->exit_code == 0};
}

}  // namespace

Limits& limits() {
  static Limits shared;
  return shared;
}

Now& cache_clock() {
  static Now now = [] { return std::chrono::steady_clock::now(); };
  return now;
}

const std::vector<std::pair<std::string, std::string>>& tool_env() {
  static const std::vector<std::pair<std::string, std::string>> env = {
      {"GH_PROMPT_DISABLED", "1"},  {"GH_NO_UPDATE_NOTIFIER", "1"},
      {"GH_SPINNER_DISABLED", "1"}, {"GLAB_CHECK_UPDATE", "false"},
      {"NO_PROMPT", "1"},           {"NO_COLOR", "1"},
      {"GIT_TERMINAL_PROMPT", "0"},
  };
  return env;
}

rt::awaitable<CliResult> run_for(std::string program, std::vector<std::string> args, std::optional<fs::path> folder,
                                 std::chrono::milliseconds limit) {
  auto job = std::make_shared<Job>(Job{std::move(program), std::move(args), std::move(folder), limit});
  auto work = rt::spawn_blocking([job] { return run_now(*job); });
  CliResult done = co_await std::move(work);
  co_return done;
}

rt::awaitable<CliResult> run(std::string program, std::vector<std::string> args, std::optional<fs::path> folder) {
  return run_for(std::move(program), std::move(args), std::move(folder), limits().run);
}

std::string gh_run_error(const CliError& e) {
  if (std::holds_alternative<NotInstalled>(e)) return std::string(kGhNotInstalled);
  if (std::holds_alternative<TimedOut>(e)) return std::string(kGhTimedOut);
  return std::get<RunFailed>(e).message;
}

bool is_auth_failure(std::string_view stderr_text) {
  const std::string lowered = text::ascii_lower(stderr_text);
  for (std::string_view phrase :
       {"gh auth login", "not logged in", "bad credentials", "http 401", "authentication required"})
    if (lowered.find(phrase) != std::string::npos) return true;
  return false;
}

std::string first_line(std::string_view s) {
  for (std::size_t start = 0; start <= s.size();) {
    auto nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "no error output";
}

GhError gh_failure(std::string_view stderr_text) {
  if (is_auth_failure(stderr_text)) return {std::string(kGhSignedOut), false};
  return {"gh failed: " + first_line(stderr_text), false};
}

std::string cli_failure(std::string_view tool, std::string_view stderr_text) {
  if (is_auth_failure(stderr_text)) return std::string(tool) + " isn't signed in on this machine.";
  return std::string(tool) + " failed: " + first_line(stderr_text);
}

}  // namespace qz::github
