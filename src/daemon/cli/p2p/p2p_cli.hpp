#pragma once
// cli/p2p/: `qz p2p`, this machine's P2P identity and settings.
//
// `qz p2p`: shows this machine's P2P identity and pairing string, saves the P2P setting and relays, and
// brings a running daemon in line by reinstalling the service. Blocks throughout (files, the daemon's
// socket, a child process, the wait for the daemon): run it on a plain thread or the blocking pool.

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/p2p/relays.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::p2p_cli {

enum class Mode { show, enable, disable };

// Where the tool writes, and how long it waits for a restarted daemon.
struct Io {
  std::ostream& out;
  std::ostream& err;
  std::chrono::milliseconds back_within{60000};
  std::chrono::milliseconds pause{500};
};

Result<void> run(const std::filesystem::path& data_dir, const std::vector<std::string>& relay_values, Mode mode,
                 const Io& io);

// Brings the daemon serving `data_dir` to the wanted state; failures to restart it that the user must
// handle are reported on io.err and are no error.
Result<void> apply(const std::filesystem::path& data_dir, bool wanted_on, bool changed,
                   const std::vector<p2p::RelayUrl>& relays, const Io& io);

// The status answer names relays other than these (order aside); relays that do not parse count as other.
bool listens_elsewhere(const json::Value& status, const std::vector<p2p::RelayUrl>& relays);

}  // namespace qz::p2p_cli
