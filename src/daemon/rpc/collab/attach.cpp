#include "daemon/rpc/collab/attach.hpp"

#include <algorithm>

#include "daemon/agent_registry/resolve.hpp"
#include "daemon/collab/externals.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/rpc/collab/chat_view.hpp"
#include "support/text.hpp"

namespace qz::rpc::collab {

using qz::collab::CollabError;

bool is_participant_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

rt::awaitable<Outcome> attach_method(RequestCtx ctx, protocol::params::CollabAttachParams p) {
  auto refuse = [](std::string message) { return Outcome(qz::collab::to_rpc(CollabError::invalid_params(std::move(message)))); };
  auto state = collab_of(*ctx.engine);
  if (auto* off = std::get_if<CollabError>(&state)) co_return Outcome(qz::collab::to_rpc(std::move(*off)));
  auto collab = std::get<CollabPtr>(std::move(state));
  if (collab->settings().external == "off")
    co_return refuse("agents outside Quillory are off on this machine (Options \xE2\x86\x92 Agents \xE2\x86\x92 Collaboration)");
  if (!is_participant_name(p.name)) co_return refuse("`" + p.name + "` isn't a name: use 1-32 of a-z, 0-9 and -");
  if (agent_registry::resolve(p.name).ok())
    co_return refuse("`" + p.name + "` is a Quillory agent's id; pick another name so its chats aren't mistaken for "
                     "that agent's");
  const std::string id = "ext-" + p.name;
  std::string title(p.title ? text::trim(*p.title) : std::string_view());
  if (title.empty()) title = p.name;

  auto registering = qz::collab::register_external(collab, ctx.engine, id, title);
  auto registered = co_await std::move(registering);
  if (!registered.ok()) co_return Outcome(qz::collab::to_rpc(CollabError::internal(registered.error().to_string())));
  const std::string token = std::move(*registered);
  json::Value out = json::Value::object();
  out["token"] = token;
  out["handle"] = collab->this_machine() + "/" + id;
  co_return Outcome(std::move(out));
}

}  // namespace qz::rpc::collab
