/*
 * Prepares git commands that cannot stop to ask for anything, runs them under a deadline and turns
 * the result into text, with a separate error for failing to start, failing while waiting and
 * running out of time.
 */
#include "core/git/bounded.hpp"

#include "core/worktree/git.hpp"
#include "support/text.hpp"

namespace qz::core::git {

sys::Command git_write_cmd(const std::filesystem::path& dir) {
  sys::Command cmd = worktree::git_cmd(dir);
  for (auto kv : {std::pair<std::string, std::string>{"GIT_TERMINAL_PROMPT", "0"},
                  {"GIT_ASKPASS", ""},
                  {"SSH_ASKPASS", ""},
                  {"GIT_EDITOR", ":"},
                  {"NO_COLOR", "1"}})
    cmd.env.push_back(std::move(kv));
  // A new session has no controlling terminal, so ssh cannot open one to prompt, which the
  // variables above do not prevent by themselves.
  cmd.new_session = true;
  return cmd;
}

Result<Output> run_bounded(const sys::Command& cmd, const std::optional<std::string>& input,
                           std::chrono::milliseconds limit) {
  sys::RunLimits limits;
  limits.deadline = limit;
  auto r = sys::run_command(cmd, input, limits);
  if (!r.ok()) {
    if (r.error().contexts().empty()) return std::move(r).error().context("spawning git");
    // Rebuilt from kind and message alone, so the contexts it carried are replaced by this one.
    Error e(r.error().kind(), r.error().message());
    return std::move(e).context("waiting on git");
  }
  if (r->timed_out) {
    // Whole seconds, rounded down: a limit of 1500 ms is reported as 1 s.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return Error(ErrorKind::timeout, "git didn't finish within " + std::to_string(secs) + " s and was stopped.");
  }
  return Output{text::lossy_utf8(r->out), text::lossy_utf8(r->err), r->success()};
}

std::string combined(const Output& out) {
  std::string_view a = text::trim(out.stdout_text), b = text::trim(out.stderr_text);
  if (!a.empty() && !b.empty()) return std::string(a) + "\n" + std::string(b);
  return std::string(a.empty() ? b : a);
}

}  // namespace qz::core::git
