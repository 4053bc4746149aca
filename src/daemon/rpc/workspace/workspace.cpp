/*
 * Hands workspace requests to the engine's workspaces component and wraps the results as JSON.
 * Listing is answered directly, while the three changes start an operation, await it and pass its
 * result to one shared converter for success and failure.
 */
#include "daemon/rpc/workspace/workspace.hpp"

#include "daemon/engine/engine.hpp"

namespace qz::rpc::workspace {

namespace {

// Checks for failure before dereferencing, since a failed result holds no workspace to convert.
Outcome one(const Result<engine::WorkspaceInfo>& w) {
  if (!w.ok()) return engine_failure(w.error());
  json::Value out = json::Value::object();
  out["workspace"] = json::to_tree(*w);
  return out;
}

}  // namespace

Outcome list(EnginePtr e, NoParams) {
  json::Value items = json::Value::array();
  for (const auto& w : e->workspaces().list()) items.push_back(json::to_tree(w));
  json::Value out = json::Value::object();
  out["workspaces"] = std::move(items);
  return out;
}

rt::awaitable<Outcome> add(EnginePtr e, pp::WorkspaceAddParams p) {
  // The coroutine owns `p` by value, so its strings can be moved on instead of copied.
  auto op = e->workspaces().add(std::move(p.path), std::move(p.label));
  auto added = co_await std::move(op);
  co_return one(added);
}

rt::awaitable<Outcome> set_label(EnginePtr e, pp::WorkspaceSetLabelParams p) {
  auto op = e->workspaces().set_label(std::move(p.path), std::move(p.label));
  auto labelled = co_await std::move(op);
  co_return one(labelled);
}

rt::awaitable<Outcome> set_hidden(EnginePtr e, pp::WorkspaceSetHiddenParams p) {
  auto op = e->workspaces().set_hidden(std::move(p.path), p.hidden, p.hidden_at);
  auto changed = co_await std::move(op);
  co_return one(changed);
}

}  // namespace qz::rpc::workspace
