#include "daemon/pty/terminal.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "daemon/switches/switches.hpp"
#include "support/text.hpp"
#include "sys/path_gate.hpp"
#include "sys/pty.hpp"
#include "sys/user.hpp"

namespace qz::pty {

namespace fs = std::filesystem;

std::atomic<std::uint32_t> ACTIVE{0};

namespace {

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

std::optional<fs::path> open_dir(const std::optional<std::string>& cwd) {
  if (!cwd) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*cwd, ec)) return std::nullopt;
  fs::path canonical = fs::canonical(*cwd, ec);
  if (ec) return fs::path(*cwd);
  return canonical;
}

std::uint16_t clamp(std::uint16_t v, std::uint16_t lo, std::uint16_t hi) { return v < lo ? lo : v > hi ? hi : v; }

std::optional<Slot> Slot::take() {
  // One atomic step decides: concurrent opens never pass the limit together.
  if (ACTIVE.fetch_add(1) >= kMaxTerminals) {
    ACTIVE.fetch_sub(1);
    return std::nullopt;
  }
  return Slot();
}

Slot::~Slot() {
  if (held_) ACTIVE.fetch_sub(1);
}

Terminal::Terminal(sys::Fd master, sys::Fd pidfd, pid_t pid, std::string shell, Slot slot)
    : master_(std::move(master)), pidfd_(std::move(pidfd)), pid_(pid), shell_(std::move(shell)) {
  slot_.emplace(std::move(slot));
}

Terminal::Terminal(Terminal&& o) noexcept
    : master_(std::move(o.master_)),
      pidfd_(std::move(o.pidfd_)),
      pid_(std::exchange(o.pid_, 0)),
      shell_(std::move(o.shell_)),
      slot_(std::move(o.slot_)) {
  o.slot_.reset();
}

Terminal::~Terminal() {
  if (pid_ > 0) sys::kill_group_now(pid_);
}

bool Terminal::resize(std::uint16_t rows, std::uint16_t cols) const {
  return master_ && sys::resize_pty(master_.get(), rows, cols);
}

std::uint32_t Terminal::end(bool hang_up, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return 1;
  if (master_)
    if (auto fg = sys::foreground_group(master_.get()); fg && *fg > 1 && *fg != pid_)
      ::kill(-*fg, hang_up ? SIGHUP : SIGKILL);
  std::uint32_t code = sys::end_group(std::exchange(pid_, 0), hang_up, grace);
  master_.reset();
  pidfd_.reset();
  return code;
}

std::variant<Terminal, std::string> open_in(const OpenParams& params, std::optional<fs::path> dir) {
  if (DISABLED.load()) return std::string(kTurnedOff);
  std::optional<Slot> slot = Slot::take();
  if (!slot) return std::string(kTooMany);

  sys::PtySpawn spawn;
  spawn.rows = clamp(params.rows, 2, 1000);
  spawn.cols = clamp(params.cols, 2, 1000);
  const sys::Account account = sys::account();
  const char* shell_env = std::getenv("SHELL");
  if (shell_env && text::is_valid_utf8(shell_env) && !blank(shell_env)) spawn.program = shell_env;
  else if (account.shell) spawn.program = *account.shell;
  else spawn.program = "/bin/sh";
  spawn.args = {"-l"};

  bool has_lang = false;
  for (const std::string& kv : sys::environment()) {
    std::string_view entry(kv);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = entry.substr(0, eq);
    if (key == "LANG" || key == "LC_ALL") has_lang = true;
    if (key == "TERM" || key == "COLORTERM") continue;
    spawn.env.emplace_back(std::string(key), std::string(entry.substr(eq + 1)));
  }
  spawn.env.emplace_back("TERM", "xterm-256color");
  spawn.env.emplace_back("COLORTERM", "truecolor");
  if (!has_lang) spawn.env.emplace_back("LANG", "en_US.UTF-8");

  if (dir) {
    spawn.cwd = std::move(dir);
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    spawn.cwd = fs::path(home);
  } else if (account.home) {
    spawn.cwd = account.home;
  }

  auto started = sys::spawn_on_pty(spawn);
  if (auto* failed = std::get_if<sys::PtyFailure>(&started)) {
    if (failed->opening) return "could not open a pty: " + failed->text;
    return "could not start " + spawn.program + ": " + failed->text;
  }
  auto& child = std::get<sys::PtyChild>(started);
  return Terminal(std::move(child.master), std::move(child.pidfd), child.pid, spawn.program, std::move(*slot));
}

}  // namespace qz::pty
