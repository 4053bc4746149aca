#pragma once
// Which area answers a method name. Names are compared byte for byte; the prefix is the text before the
// first ".". Pure: the router and its tests share it.

#include <string_view>

namespace qz::rpc {

enum class Area {
  router,  // answered by the router itself: hello and the three system methods
  session,
  review,
  workspace,
  worktree,
  task,
  fs,
  git,
  issue,
  usage,
  collab,
  push,
  slack,
  account,
  gateway,
  ssh,
  harness,  // also capabilities.*
  agents,   // also acp.agents
  skills,
  approval,
  port,
  none,  // an unknown method
};

Area route(std::string_view method);

}  // namespace qz::rpc
