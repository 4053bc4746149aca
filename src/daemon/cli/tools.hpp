#pragma once
// The command-line tools whose bodies live beside the dispatcher: `qz pipe` and `qz ssh-proxy`. Both block
// the calling thread until their relay ends.

#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace qz::pipe {

// Relays standard input and output to <data_dir>/qz.sock until the daemon's side ends.
Result<void> run(const std::filesystem::path& data_dir);

}  // namespace qz::pipe

namespace qz::ssh_proxy {

// Asks the app behind `socket` for an SSH connection to `host_id` and relays standard input and output to
// it. The failure is a plain message (no chain).
Result<void> run(const std::filesystem::path& socket, const std::string& host_id);

}  // namespace qz::ssh_proxy
