#pragma once
// cli/: the `qz` executable's commands: the command tree, its dispatch and the one-shot commands.
//
// Carries out one parsed command and gives back the process exit status: 0 success, 1 failure, 3 a
// self-update refused by its checks, 255 an ssh-proxy failure. `pipe`, `ssh-proxy` and `mcp` end the
// process themselves. Status 2 belongs to the parser.

#include "daemon/cli/command.hpp"
#include "support/rt/types.hpp"

namespace qz {

rt::awaitable<int> run(Command command);

// The `serve` branch: switches, P2P setting, token, then the server until it stops.
rt::awaitable<int> serve(cmd::Serve args);

}  // namespace qz
