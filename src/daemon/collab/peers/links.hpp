#pragma once
// The links to the user's other machines and the tokens this machine issued to them, kept in
// collab_links.json and collab_tokens.json, with whether each linked machine answered the last call.
// Every list has its own mutex, held for the change and its file write; no call holds two. Calls to the
// linked machines go through the one `Connections` kept here, which reads these links and marks whether
// each machine answered. Tokens never appear in an error text or a log line.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/collab_files.hpp"
#include "daemon/collab/peers/connections.hpp"
#include "daemon/engine/base/link_tokens.hpp"
#include "protocol/collab.hpp"
#include "support/error.hpp"

namespace qz::collab::peers {

using StoredLink = core::settings::collab::StoredLink;
using IssuedToken = core::settings::collab::IssuedToken;

// 64 lower-case hex digits: two random version-4 UUIDs back to back.
std::string mint_secret();

class Peers {
 public:
  // Loads both files (never fails). `admitted` is the connection layer's token lookup; it is kept in step
  // with the issued tokens and the links from here on. `endpoint` dials the linked machines (none: every
  // dial fails); deadlines come from the test switch QZ_PEER_DEADLINES_MS.
  Peers(std::filesystem::path data_dir, std::shared_ptr<engine::LinkTokens> admitted,
        std::shared_ptr<Endpoint> endpoint = nullptr);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // Stores a link to `machine`, replacing its earlier ones; the pairing string is kept without its token.
  Result<void> set_link(const std::string& machine, const std::string& machine_name, std::string_view pairing,
                        std::string_view token);
  // Drops the machine's issued tokens, then its links; "machine {} isn't linked" when it had none.
  Result<void> remove_link(const std::string& machine);
  std::vector<protocol::collab::CollabLink> links() const;
  bool has_link(std::string_view machine) const;
  std::optional<StoredLink> link(std::string_view machine) const;
  // Calls to linked machines; a link set or removed drops the machine's cached connection.
  const std::shared_ptr<Connections>& connections() const { return connections_; }
  // A new token for `machine`, replacing the one it had: the earlier stops admitting at once.
  Result<std::string> mint_token(const std::string& machine, const std::string& machine_name);
  // The machine a presented token was issued to (constant-time compare; the last match wins).
  std::optional<std::string> machine_for_token(std::string_view token) const;

 private:
  void publish() const;

  const std::filesystem::path data_dir_;
  const std::shared_ptr<engine::LinkTokens> admitted_;
  mutable std::mutex links_mutex_;
  std::vector<StoredLink> links_;
  mutable std::mutex tokens_mutex_;
  std::vector<IssuedToken> tokens_;
  // Looks links up through a weak handle: a call still running after the links went finds none.
  std::shared_ptr<Peers*> self_;
  std::shared_ptr<Connections> connections_;
  // Serialises publish() so the connection layer never sees an older snapshot after a newer one.
  mutable std::mutex publish_mutex_;
};

}  // namespace qz::collab::peers
