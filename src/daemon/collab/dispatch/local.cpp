// A dispatch that starts its chat on this machine: parent and authority, the two launch limits, agent,
// folder, workspace and title, the record written before the chat exists (so a repeat after a failure
// starts the chat under the same id), the chat made through the engine, the brief in both chats' logs and
// handed to the new chat's harness as its first prompt, under the chat's turn lock.

#include <fmt/format.h>

#include "daemon/harness/registry/resolve.hpp"
#include "daemon/collab/dispatch/dispatch.hpp"
#include "daemon/collab/dispatch/request.hpp"
#include "daemon/collab/dispatch/texts.hpp"
#include "daemon/collab/directory/status.hpp"
#include "daemon/collab/messages.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "support/text.hpp"

namespace qz::collab::dispatch {

namespace {

using protocol::session::SessionMeta;

// Who started the chat, where and under what.
struct Launch {
  protocol::session::ParentRef parent;
  std::string authority;
};

std::variant<Launch, CollabError> launch_of(const Request& r) {
  if (r.forwarded()) {
    if (!r.params.via) return CollabError::invalid_params("a forwarded dispatch needs `via`");
    // Only a linked machine's link (or the user's own connection) names the authority a forwarded chat
    // runs under; it decides the limits the chat's tree is held to.
    const bool asserted = r.params.authority && access::may_assert_authority(r.caller);
    return Launch{*r.params.via, asserted ? *r.params.authority : r.caller.handle};
  }
  access::EngineChats chats(*r.parts);
  return Launch{parent_ref(*r.collab, r.caller.meta), access::authority_of(*r.collab, chats, r.caller)};
}

std::variant<std::string, CollabError> folder_of(const Request& r) {
  if (r.params.folder) return *r.params.folder;
  if (r.forwarded()) return CollabError::invalid_params("a forwarded dispatch needs `folder`");
  if (!r.caller.meta.workspace_path.empty()) return r.caller.meta.workspace_path;
  return CollabError::invalid_params(
      "a dispatch from outside Quillory needs `folder`: the absolute path of the project to work in");
}

// The caller's own mode (a forwarded request carries its chat's); "ask" wins wherever it appears, so a
// chat never starts a child looser than itself.
std::optional<std::string> approval_mode_of(const Request& r) {
  std::optional<std::string> start =
      r.forwarded() ? r.params.approval_mode : std::optional(r.caller.meta.approval_mode);
  const bool ask = r.params.read_only.value_or(false) || start == "ask" || r.params.approval_mode == "ask";
  if (ask) return "ask";
  return start;
}

rt::awaitable<Result<protocol::collab::CollabDispatched, CollabError>> answer_with_status(std::shared_ptr<Request> r,
                                                                                          SessionMeta meta) {
  auto describing = status_for(r->parts, r->collab, std::move(meta), r->caller);
  protocol::collab::CollabStatus status = co_await std::move(describing);
  std::string handle = status.handle;
  co_return protocol::collab::CollabDispatched{std::move(handle), std::move(status), std::nullopt};
}

}  // namespace

rt::awaitable<Result<protocol::collab::CollabDispatched, CollabError>> dispatch_here(std::shared_ptr<Request> r) {
  const bool repeat_of_gone = r->claimed && r->claimed->session_id;
  if (repeat_of_gone) {
    access::EngineChats chats(*r->parts);
    if (auto existing = access::participant_meta(*r->collab, chats, *r->claimed->session_id)) {
      auto answering = answer_with_status(r, std::move(*existing));
      auto out = co_await std::move(answering);
      co_return out;
    }
  }

  auto launched = launch_of(*r);
  if (auto* refused = std::get_if<CollabError>(&launched)) co_return std::move(*refused);
  Launch launch = std::get<Launch>(std::move(launched));
  const bool limited = !r->by_user() && !repeat_of_gone;

  if (limited) {
    const auto max_children = r->collab->settings().max_children;
    const std::size_t running = running_under(*r->parts, *r->collab, launch.authority);
    if (running >= max_children)
      co_return CollabError::limit_reached(fmt::format(
          "{} chats launched under this chat's authority are running (the limit is {}); wait for one to finish, "
          "cancel one, or use an existing chat",
          running, max_children));
  }

  // Only the user's own client may name a command line to run; any other caller (an agent's token, a linked
  // machine) picks among the agents this machine already runs.
  auto resolved = r->by_user()
                      ? agent_registry::resolve(r->params.agent_id)
                      : agent_registry::resolve_set_up(r->params.agent_id, r->parts->chats->table().list_sessions());
  if (!resolved.ok()) co_return CollabError::invalid_params(resolved.error().message());
  const adapters::harness::ResolvedAgent agent = *resolved;
  std::optional<std::string> mode;
  if (r->params.read_only.value_or(false)) mode = read_only_mode(agent.harness);

  auto folder = folder_of(*r);
  if (auto* refused = std::get_if<CollabError>(&folder)) co_return std::move(*refused);

  const std::string workspace = r->params.workspace.value_or(r->collab->settings().default_workspace);
  const std::string title = dispatch_title(r->params.title, r->prompt);
  std::optional<engine::WorktreeRequest> worktree;
  if (workspace == "worktree") {
    std::optional<std::string> base;
    if (!r->forwarded()) base = r->caller.meta.branch;
    worktree = engine::WorktreeRequest{branch_name(title), std::move(base)};
  } else if (workspace != "shared") {
    co_return CollabError::invalid_params(fmt::format("workspace must be `shared` or `worktree`, not `{}`", workspace));
  }

  if (limited) {
    if (auto refused = r->collab->dispatches().count_launch(launch.authority)) co_return std::move(*refused);
  }

  const std::string id = repeat_of_gone ? *r->claimed->session_id : "s-" + text::uuid_v4();
  std::optional<Record> record;
  if (r->key) record = Record{r->fingerprint, id, std::nullopt, wall_ms()};
  auto recording = r->collab->dispatches().put(r->key, std::move(record), std::pair{id, launch.authority});
  if (auto failed = co_await std::move(recording)) co_return std::move(*failed);

  engine::CreateSessionParams create;
  create.workspace_path = std::get<std::string>(std::move(folder));
  create.harness = std::string(protocol::ids::harness_name(agent.harness));
  create.agent_id = agent.agent;
  create.model = r->params.model;
  create.mode = std::move(mode);
  create.title = title;
  create.worktree = std::move(worktree);
  create.approval_mode = approval_mode_of(*r);
  create.parent = launch.parent;
  create.session_id = id;
  auto creating = r->parts->chats->launcher().create_session(std::move(create));
  auto created = co_await std::move(creating);
  if (!created.ok()) co_return CollabError::engine(created.error());
  const SessionMeta made = std::move(*created);

  const protocol::events::PeerRef from = ref_of_parent(launch.parent);
  const protocol::events::PeerRef to = peer_ref(*r->collab, made);
  if (!r->forwarded()) {
    auto logging = messages::log_message(r->parts->chats, r->caller.meta.id, r->prompt, from, to, 0,
                                         protocol::events::MessageDirection::out, false);
    co_await std::move(logging);
  }
  auto incoming = messages::message_event(r->prompt, from, to, 0, protocol::events::MessageDirection::in, false);
  incoming.human = r->by_user();
  auto logging = messages::log_event(r->parts->chats, id, std::move(incoming));
  co_await std::move(logging);

  const std::string brief =
      brief_text(launch.parent, r->by_user(), send_tool_name(made.harness), r->prompt, r->parts->agent_names);
  auto prompting = r->parts->chats->turns().prompt_unlogged_gated(
      id, [brief](SessionMeta) -> rt::awaitable<std::optional<std::string>> { co_return brief; });
  auto prompted = co_await std::move(prompting);
  if (!prompted.ok()) co_return CollabError::engine(prompted.error());
  if (prompted->sent && !prompted->accepted.ok()) co_return CollabError::engine(prompted->accepted.error());

  auto now = r->parts->chats->table().get_session(id);
  auto answering = answer_with_status(r, now ? std::move(*now) : made);
  auto out = co_await std::move(answering);
  co_return out;
}

}  // namespace qz::collab::dispatch
