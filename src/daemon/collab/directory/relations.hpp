#pragma once
// A chat's family across the user's machines: the chats it launched here (from an index of the engine's
// chats, rebuilt only when the session list changed), the ones it launched on linked machines, and what a
// linked machine says about one of its chats. Questions to a linked machine asked while answering another
// request wait at most 5 s (less when the test switch shortens the peer calls) and fail soft: an empty list
// or nothing.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/collab/parts.hpp"
#include "daemon/collab/access/rules.hpp"
#include "daemon/collab/handles.hpp"
#include "protocol/collab_status.hpp"
#include "protocol/refs.hpp"
#include "protocol/session.hpp"
#include "support/rt/types.hpp"

namespace qz::collab {

namespace peers {
class Connections;
}

// The 5 s a linked machine has to answer while another request waits on it. The test switch
// QZ_ANSWERING_LIMIT_MS (1 ms to a day) replaces it, so tests of whole daemons don't wait out the 5 s.
std::chrono::milliseconds answering_bound();

// The bound of a call to a linked machine made while answering another request.
std::chrono::milliseconds answering_limit(const peers::Connections& connections);

// The chats here (not archived) whose parent is `machine`/`session_id`, oldest first.
std::vector<protocol::session::SessionMeta> children_of(const Parts& parts, Collab& collab, const std::string& machine,
                                                        const std::string& session_id);

// The statuses `machine` reports as the children of `parent_handle` there; empty on any failure.
rt::awaitable<std::vector<protocol::collab::CollabStatus>> children_on(std::shared_ptr<peers::Connections> connections,
                                                                       std::string machine, std::string parent_handle);
// The status of a chat on a linked machine, read on behalf of `via`; none on any failure or refusal.
rt::awaitable<std::optional<protocol::collab::CollabStatus>> read_remote(
    std::shared_ptr<peers::Connections> connections, handles::Handle handle, protocol::events::PeerRef via);

// The children of a handle (a bare session id names this machine): this machine's first, in the index's
// order, then every linked machine's, asked all at once, in the order of the links.
rt::awaitable<std::vector<protocol::collab::CollabStatus>> all_children_of(PartsPtr parts,
                                                                           std::shared_ptr<Collab> collab,
                                                                           std::string handle);

// The rules' questions to linked machines, asked over the collaboration links.
class PeerRelations final : public access::RemoteRelations {
 public:
  explicit PeerRelations(std::shared_ptr<peers::Connections> connections) : connections_(std::move(connections)) {}
  // For the gate of reads, messages and waits: children only, so that a chat launched from here is still
  // found after a restart. It never asks for the caller's own parent: that read is judged there by the
  // same rules, which would ask back here, and so on until both limits pass.
  static PeerRelations for_gate(std::shared_ptr<peers::Connections> connections);
  rt::awaitable<std::vector<std::string>> children_on(std::string machine, std::string target) override;
  rt::awaitable<std::optional<std::string>> parent_of(std::string handle, protocol::events::PeerRef via) override;

 private:
  PeerRelations(std::shared_ptr<peers::Connections> connections, bool ask_parents)
      : connections_(std::move(connections)), ask_parents_(ask_parents) {}

  std::shared_ptr<peers::Connections> connections_;
  bool ask_parents_ = true;
};

}  // namespace qz::collab
