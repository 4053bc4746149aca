#pragma once
// The command tree of the `qz` executable and its parse into `qz::Cli`. Every rule of the tree is enforced
// here, before any command runs; defaults that depend on the environment or on files are applied by the
// commands themselves.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qz {

namespace cmd {
struct Serve {
  std::optional<std::filesystem::path> data_dir;
  bool p2p = false;
  std::vector<std::string> relay_url;
  bool no_terminal = false;
  bool no_net = false;
};
struct Token {
  std::optional<std::filesystem::path> data_dir;
  bool rotate = false;
  bool yes = false;
};
struct P2p {
  std::optional<std::filesystem::path> data_dir;
  std::vector<std::string> relay_url;
  bool enable = false;
  bool disable = false;
};
struct Login {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> label;
};
struct Logout {
  std::optional<std::filesystem::path> data_dir;
};
struct Pipe {
  std::optional<std::filesystem::path> data_dir;
};
struct SshProxy {
  std::filesystem::path socket;
  std::string host_id;
};
struct Mcp {
  std::optional<std::string> as_name;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> data_dir;
};
enum class ServiceAction { install, uninstall, status };
struct Service {
  ServiceAction action = ServiceAction::status;
};
struct SelfUpdate {
  std::optional<std::filesystem::path> artifact;
  bool from_self = false;
  bool when_idle = false;
  bool check = false;
  std::optional<std::string> version;
};
}  // namespace cmd

using Command = std::variant<cmd::Serve, cmd::Token, cmd::P2p, cmd::Login, cmd::Logout, cmd::Pipe, cmd::SshProxy,
                             cmd::Mcp, cmd::Service, cmd::SelfUpdate>;

struct Cli {
  Command command;
};

// What parsing the arguments ended with: a command to run, or an exit status after the parser has printed
// help (standard output, 0), the version (standard output, 0) or a usage error / bare `qz` (standard error, 2).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// argv[0] is the program's own name and is not matched.
ParseOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace qz
