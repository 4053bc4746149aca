#include "daemon/collab/directory/status.hpp"

#include <algorithm>
#include <filesystem>

#include "adapters/harness.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/collab/directory/relations.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "support/log.hpp"

namespace qz::collab {

namespace {
constexpr std::string_view kStatusLog = "qz::collab";
constexpr std::string_view kExternalPrefix = "ext-";
}  // namespace

std::string agent_id_of(const SessionMeta& m) {
  if (handles::is_external(m.id)) return m.id.substr(kExternalPrefix.size());
  return adapters::harness::agent_id(m.harness, m.agent);
}

std::variant<std::shared_ptr<Collab>, CollabError> collab_of(const Parts& parts) {
  auto state = parts.collab;
  if (!state) return CollabError::disabled();
  return state;
}

CollabStatus status_of(const Parts& parts, const Collab& collab, const SessionMeta& m) {
  const bool external = handles::is_external(m.id);
  CollabStatus s;
  s.handle = collab.this_machine() + "/" + m.id;
  s.session_id = m.id;
  s.agent_id = agent_id_of(m);
  s.title = m.title;
  s.machine = collab.this_machine();
  s.machine_name = collab.machine_name();
  s.state = m.state;
  s.pending_approvals = m.pending_approvals;
  s.archived = m.archived;
  if (!external)
    if (auto held = parts.chats->table().get_daemon_session(m.id)) s.last_message = held->last_agent_message();
  s.branch = m.branch;
  if (!external) s.workspace_path = m.workspace_path;
  s.parent = m.parent;
  s.participant =
      external ? std::string(protocol::collab::kParticipantExternal) : protocol::collab::default_participant();
  s.reception_paused = !external && collab.reception_paused(m.id);
  s.collab_tools = true;
  if (!external) s.last_activity_ms = std::max(m.created_at_ms, m.last_activity_ms);
  return s;
}

rt::awaitable<CollabStatus> status_for(PartsPtr parts, std::shared_ptr<Collab> collab, SessionMeta m,
                                       std::optional<access::Principal> caller) {
  CollabStatus s = status_of(*parts, *collab, m);
  if (!caller) co_return s;
  access::EngineChats chats(*parts);
  PeerRelations remote(collab->peers().connections());
  access::Judge judge{*collab, chats, &remote};
  auto judging = access::reach(judge, *caller, m);
  const access::Reach r = co_await std::move(judging);
  s.ops = access::ops_for(r, access::controls(judge, *caller, m), m);
  co_return s;
}

protocol::events::PeerRef peer_ref(const Collab& collab, const SessionMeta& m) {
  return {collab.this_machine() + "/" + m.id, agent_id_of(m), m.title, collab.machine_name()};
}

protocol::events::PeerRef ref_of_parent(const protocol::session::ParentRef& parent) {
  return {parent.machine + "/" + parent.session_id, parent.agent_id, parent.title, parent.machine_name};
}

protocol::session::ParentRef parent_ref(const Collab& collab, const SessionMeta& launcher) {
  return {collab.this_machine(), collab.machine_name(), launcher.id, agent_id_of(launcher), launcher.title};
}

std::shared_ptr<core::eventlog::EventLog> event_log_of(const Parts& parts, const SessionMeta& m) {
  if (auto held = parts.chats->table().get_daemon_session(m.id)) return held->log;
  if (!m.archived) return nullptr;
  const std::filesystem::path dir = parts.chats->table().session_dir(m.id);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return nullptr;
  auto opened = core::eventlog::EventLog::open_inner(dir);
  if (!opened.ok()) {
    auto error = opened.error().to_string();
    log::warn(kStatusLog, "opening an archived chat's log failed", {log::kv("session", m.id), log::kv("error", error)});
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace qz::collab
