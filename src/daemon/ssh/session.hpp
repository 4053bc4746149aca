#pragma once
// The runner of a session channel: it gathers the channel's requests until a shell, a command or the sftp
// subsystem, admits the process (at most 64 over SSH on the machine), starts it on a pseudo-terminal or on
// pipes in a process group of its own, carries data, window sizes and signals both ways, and reports the
// exit status or signal. The pure steps (launch description, exit mapping, sizes) are here for the tests.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/rt/types.hpp"
#include "sys/user.hpp"

namespace qz::ssh {
class Channel;
class Groups;
}  // namespace qz::ssh

namespace qz::ssh::session {

inline constexpr std::uint64_t kMaxProcesses = 64;
// SSH processes admitted and not ended, machine-wide.
extern std::atomic<std::uint64_t> CHILDREN;

// The first sftp-server of the candidates that is a regular file (links followed).
std::optional<std::filesystem::path> sftp_server();
std::optional<std::filesystem::path> sftp_server_of(const std::vector<std::filesystem::path>& candidates);

struct PtyRequest {
  std::string term;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};

struct Record {
  enum class Command { none, shell, exec, sftp };
  std::optional<PtyRequest> pty;
  std::vector<std::pair<std::string, std::string>> env;
  Command command = Command::none;
  std::string exec;            // the command's bytes
  std::filesystem::path sftp;  // the sftp-server to run
};

struct Spec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // over the daemon's own, later pairs win
  std::optional<std::filesystem::path> cwd;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The launch description of a gathered record, from the daemon's environment and account entry.
Spec build_spec(const Record& record, bool on_pty, const EnvLookup& env, const sys::Account& account);

// How a process ended, as the client is told: an exit status, or a signal name.
using ExitReport = std::variant<std::uint32_t, std::string>;

ExitReport pty_exit(std::uint32_t code, const std::optional<std::string>& description);
ExitReport pipes_exit(int wait_status, bool wait_failed);

// Rows and columns as a pseudo-terminal takes them: 0 the default (24 by 80), 1 becomes 2, above 1000 1000.
std::pair<std::uint16_t, std::uint16_t> pty_size(std::uint32_t cols, std::uint32_t rows);

// The runner of one session channel; ends when its channel or connection does.
rt::awaitable<void> run(std::shared_ptr<Channel> channel, std::shared_ptr<Groups> groups, std::uint64_t conn_id);

}  // namespace qz::ssh::session
