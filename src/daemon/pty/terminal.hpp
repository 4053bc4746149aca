#pragma once
// pty/: terminals: login shells on pseudo-terminals, their screens and persistent terminals.
//
// Terminals: the user's login shell on a new pseudo-terminal, for a client connection (`pty.open`) or a
// persistent terminal. A machine holds at most kMaxTerminals open terminals of both kinds together
// (ACTIVE), and none while terminals are turned off (DISABLED, daemon/switches/switches.hpp).
//
// open_in blocks (pseudo-terminal, user lookup, process start): call it on the blocking pool, or on a task
// that may hold its worker that long. Ending a terminal's process group blocks for up to its grace.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/params/terminal.hpp"
#include "sys/fd.hpp"

namespace qz::pty {

inline constexpr std::uint32_t kMaxTerminals = 32;
inline constexpr std::string_view kTurnedOff = "the terminal is turned off on this gateway (--no-terminal)";
inline constexpr std::string_view kTooMany = "too many open terminals on this gateway (limit 32)";
// How long a hung-up shell has to go before its group is killed.
inline constexpr std::chrono::milliseconds kHangUpGrace{2000};

// Open terminals on this machine, plain and persistent together.
extern std::atomic<std::uint32_t> ACTIVE;

using OpenParams = protocol::params::PtyOpenParams;

// The folder `cwd` names when it is an existing directory (links followed), canonical when that works;
// none otherwise.
std::optional<std::filesystem::path> open_dir(const std::optional<std::string>& cwd);

std::uint16_t clamp(std::uint16_t v, std::uint16_t lo, std::uint16_t hi);

// One place of ACTIVE, given back exactly once when dropped.
class Slot {
 public:
  // None when kMaxTerminals are open.
  static std::optional<Slot> take();
  Slot(Slot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot();

 private:
  Slot() : held_(true) {}
  bool held_;
};

// One opened terminal: the master side, the shell (leader of its own session and process group) and its
// slot. Dropped without end(), the shell's group is killed at once and the shell reaped in the background.
class Terminal {
 public:
  Terminal(sys::Fd master, sys::Fd pidfd, pid_t pid, std::string shell, Slot slot);
  Terminal(Terminal&&) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  ~Terminal();

  int master() const { return master_.get(); }
  int pidfd() const { return pidfd_.get(); }
  pid_t pid() const { return pid_; }
  const std::string& shell() const { return shell_; }

  bool resize(std::uint16_t rows, std::uint16_t cols) const;
  // Ends the shell's whole process group (hung up first when `hang_up`, killed after the grace) and reaps
  // the shell; its exit code. Blocks: the blocking pool or a plain thread.
  std::uint32_t end(bool hang_up, std::chrono::milliseconds grace = kHangUpGrace);

 private:
  sys::Fd master_;
  sys::Fd pidfd_;
  pid_t pid_ = 0;  // 0 once ended
  std::string shell_;
  std::optional<Slot> slot_;
};

// The shell for these params (cols and rows clamped to 2..1000) started in `dir` (else $HOME, else the
// account's home): the terminal, or the refusal's text.
std::variant<Terminal, std::string> open_in(const OpenParams& params, std::optional<std::filesystem::path> dir);

}  // namespace qz::pty
