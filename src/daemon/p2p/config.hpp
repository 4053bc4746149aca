#pragma once
// What `qz serve` tells the server about P2P: the relays it may use and the transport token.

#include <memory>
#include <string>
#include <vector>

namespace qz::p2p {

struct P2pConfig {
  std::vector<std::string> cli_relays;       // from `--relay-url`, in command-line order
  std::vector<std::string> saved_relays;     // from p2p.json
  std::shared_ptr<const std::string> token;  // set exactly when P2P is on
  bool enabled = false;
};

}  // namespace qz::p2p
