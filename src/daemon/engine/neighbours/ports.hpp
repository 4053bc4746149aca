#pragma once
// engine/neighbours/: the ports through which the engine reaches the parts beside it.
//
// What the engine needs of the parts of the daemon that live beside it, one port per concern, and the
// observers of its chats' events. A port left empty is the bare engine's: the port's own defaults, and the
// worktree setups of the engine's worktrees. The serve start-up fills them; tests set only the ones they
// change. The notification writer has no default: the engine cannot frame a client's lines by itself.

#include <memory>
#include <vector>

#include "daemon/engine/neighbours/accounts.hpp"
#include "daemon/engine/neighbours/collab.hpp"
#include "daemon/engine/neighbours/harness.hpp"
#include "daemon/engine/neighbours/notifications.hpp"
#include "daemon/engine/neighbours/observer.hpp"
#include "daemon/engine/neighbours/presentation.hpp"
#include "daemon/engine/neighbours/setups.hpp"
#include "daemon/engine/neighbours/terminals.hpp"

namespace qz::engine {

struct Ports {
  std::shared_ptr<HarnessPort> harness{};
  std::shared_ptr<AccountsPort> accounts{};
  std::shared_ptr<CollabPort> collab{};
  std::shared_ptr<TerminalsPort> terminals{};
  std::shared_ptr<PresentationPort> presentation{};
  // Frames the lines the engine pushes to its subscribers; required.
  std::shared_ptr<const NotificationWriter> notifications{};
  // None: the setups the engine's worktrees run.
  std::shared_ptr<SetupWaits> setups{};
  // Told of every chat's events, in this order, before the engine's own observers.
  std::vector<std::shared_ptr<ChatObserver>> observers{};

  // These ports with every empty one but `setups` given its default.
  Ports completed() &&;
};

}  // namespace qz::engine
