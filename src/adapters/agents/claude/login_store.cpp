#include "adapters/agents/claude/login_store.hpp"

#include "support/log.hpp"
#include "sys/run.hpp"

namespace qz::adapters::agents::claude::login_store::macos {

Result<std::optional<std::string>> read_with(const std::string& program) {
  auto ran = sys::run_captured(program, {"find-generic-password", "-w", "-s", "Claude Code-credentials"},
                               sys::RunOptions{.capture_out = true, .capture_err = false});
  if (!ran.ok()) return std::move(ran).error().context("running `security find-generic-password`");
  if (ran.value().exit_code == 0 && !ran.value().out.empty())
    return std::optional<std::string>(std::move(ran.value().out));
  log::debug("qz::adapters::agents::claude::login_store",
             "claude: no keychain login (" + std::to_string(ran.value().exit_code) + ")");
  return std::optional<std::string>();
}

Result<std::optional<std::string>> read() {
#if defined(__APPLE__)
  return read_with("security");
#else
  return std::optional<std::string>();
#endif
}

}  // namespace qz::adapters::agents::claude::login_store::macos
