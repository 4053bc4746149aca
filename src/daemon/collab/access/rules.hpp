#pragma once
// Reach and control: what a caller may do with a chat of this machine. Reach comes from being the user,
// being the chat, global access, the dispatch tree (parent, child, sibling) and read grants; the external
// setting "off" shuts external participants out. Control (cancel) follows the launch chain only.

#include <optional>
#include <string>
#include <vector>

#include "daemon/collab/access/principal.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/collab_status.hpp"
#include "support/rt/types.hpp"

namespace qz::collab::access {

enum class Reach { none = 0, read = 1, full = 2 };
enum class Action { read, message, cancel };

// What the rules ask of a linked machine to relate its chat to one here; each answer within 5 s, empty or
// none on any failure. The peer connections provide it; without them nothing is related that way.
class RemoteRelations {
 public:
  virtual ~RemoteRelations() = default;
  // The handles of the children of `target` (a handle here) that `machine` knows.
  virtual rt::awaitable<std::vector<std::string>> children_on(std::string machine, std::string target) = 0;
  // The parent handle of the remote chat `handle`, asked on behalf of `via` (a chat here), if it has one.
  virtual rt::awaitable<std::optional<std::string>> parent_of(std::string handle, protocol::events::PeerRef via) = 0;
};

// Everything a decision reads; all references outlive the call.
struct Judge {
  Collab& collab;
  const Chats& chats;
  RemoteRelations* remote = nullptr;
};

rt::awaitable<Reach> reach(Judge j, Principal p, SessionMeta target);
// The same for a caller of this machine, which never waits (a remote caller's tree relation counts as none).
Reach reach_here(const Collab& collab, const Principal& p, const SessionMeta& target);
bool controls(const Judge& j, const Principal& p, const SessionMeta& target);
rt::awaitable<std::optional<CollabError>> check(Judge j, Principal p, SessionMeta target, Action action);
// The target when the handle names an accessible chat here; none when it names another machine.
rt::awaitable<std::variant<std::optional<SessionMeta>, CollabError>> resolve_local(Judge j, Principal p,
                                                                                   handles::Handle h, Action action);
// Whether a remote caller is related to a chat here through the dispatch tree.
rt::awaitable<bool> relation_of_remote(Judge j, std::string caller, SessionMeta target);

// The `ops` a caller may use on the chat, given reach and control.
protocol::collab::CollabOps ops_for(Reach r, bool controls, const SessionMeta& target);

}  // namespace qz::collab::access
