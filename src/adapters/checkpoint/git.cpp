#include "adapters/checkpoint/git.hpp"

#include <string.h>

#include "core/worktree/git.hpp"
#include "support/text.hpp"
#include "sys/clone.hpp"

namespace qz::adapters::checkpoint {

sys::Command isolated_git() {
  sys::Command cmd;
  cmd.program = sys::git_program();
  cmd.env = {
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_LITERAL_PATHSPECS", "1"},
      {"GIT_AUTHOR_NAME", std::string(kAuthorName)},
      {"GIT_AUTHOR_EMAIL", std::string(kAuthorEmail)},
      {"GIT_COMMITTER_NAME", std::string(kAuthorName)},
      {"GIT_COMMITTER_EMAIL", std::string(kAuthorEmail)},
      {"LC_ALL", "C"},
      // glibc would hand the heap's top back after every object update-index writes and grow it again for
      // the next: thousands of brk calls that made a first snapshot many times slower than `git add`.
      {"MALLOC_TRIM_THRESHOLD_", "67108864"},
  };
  // "GIT_" is ASCII, so testing the raw name is testing its lossy decoding.
  cmd.drop_inherited = [](std::string_view name) {
    return (name.starts_with("GIT_") && name != "GIT_EXEC_PATH") || name == "LANGUAGE";
  };
  return cmd;
}

Result<sys::Exited> output(const sys::Command& cmd, const std::optional<std::string>& input) {
  QZ_TRY(auto done, sys::run_command(cmd, input));
  // git's own failure is what counts; a refused input only matters when git claims success.
  if (done.exit_code == 0 && done.input_error != 0) return os_error(done.input_error);
  return done;
}

Result<std::string> run(const sys::Command& cmd, const std::optional<std::string>& input, std::string_view label) {
  auto done = output(cmd, input);
  if (!done.ok()) return std::move(done).context("spawning git " + std::string(label)).error();
  if (done->exit_code != 0) return git_failure(label, *done);
  return std::move(done->out);
}

Error git_failure(std::string_view label, const sys::Exited& done) {
  const std::string err = text::lossy_utf8(done.err);
  return Error("git " + std::string(label) + " failed (" + exit_status_text(done) +
               "): " + std::string(text::trim(err)));
}

std::string trimmed(std::string bytes) { return std::string(text::trim(text::lossy_utf8(bytes))); }

std::vector<std::string> split_z(std::string_view bytes) {
  std::vector<std::string> out;
  for (auto field : core::worktree::nul_fields(bytes)) out.emplace_back(field);
  return out;
}

std::string join_z(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    out += item;
    out.push_back('\0');
  }
  return out;
}

Error os_error(int err) {
  char buf[256];
  return Error(ErrorKind::io, strerror_r(err, buf, sizeof buf));
}

std::string quoted_text(std::string_view bytes) { return core::worktree::debug_quote(text::lossy_utf8(bytes)); }

std::string shown(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace qz::adapters::checkpoint
