#pragma once
// Carries out one parsed command and gives back the process exit status: 0 success, 1 failure, 3 a
// self-update refused by its checks, 255 an ssh-proxy failure. `pipe`, `ssh-proxy` and `mcp` end the
// process themselves. Status 2 belongs to the parser.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cli/command.hpp"
#include "support/rt/types.hpp"

namespace qz {

rt::awaitable<int> run(Command command);

// What `qz serve` hands to the server once it is prepared.
struct ServeConfig {
  std::filesystem::path data_dir;
  std::vector<std::string> cli_relays;
  std::vector<std::string> saved_relays;
  std::optional<std::string> token;
  bool p2p = false;
};

// The `serve` branch: switches, P2P setting, token, then the server until it stops.
rt::awaitable<int> serve(cmd::Serve args);

}  // namespace qz
