#include "daemon/rpc/collab/chat_view.hpp"

#include <filesystem>
#include <system_error>

#include "adapters/harness.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/collab/access/rules.hpp"
#include "daemon/engine/engine.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::collab {

namespace access = qz::collab::access;
using qz::collab::handles::is_external;

std::variant<CollabPtr, qz::collab::CollabError> collab_of(engine::Engine& engine) {
  auto state = engine.services().collab();
  if (!state) return qz::collab::CollabError::disabled();
  return state;
}

std::string agent_id_of(const SessionMeta& meta) {
  if (is_external(meta.id)) return meta.id.substr(4);
  return adapters::harness::agent_id(meta.harness, meta.agent);
}

std::string agent_display_name(engine::Engine& engine, std::string_view agent_id) {
  return engine.services().agent_info(agent_id).display_name;
}

qz::collab::messages::AgentNames agent_names(const EnginePtr& engine) {
  return [engine](std::string_view id) { return agent_display_name(*engine, id); };
}

protocol::events::PeerRef peer_ref(const qz::collab::Collab& collab, const SessionMeta& meta) {
  return {collab.this_machine() + "/" + meta.id, agent_id_of(meta), meta.title, collab.machine_name()};
}

CollabStatus status_of(const qz::collab::Collab& collab, const SessionMeta& meta,
                       std::optional<std::string> last_message) {
  const bool external = is_external(meta.id);
  CollabStatus s;
  s.handle = collab.this_machine() + "/" + meta.id;
  s.session_id = meta.id;
  s.agent_id = agent_id_of(meta);
  s.title = meta.title;
  s.machine = collab.this_machine();
  s.machine_name = collab.machine_name();
  s.state = meta.state;
  s.pending_approvals = meta.pending_approvals;
  s.archived = meta.archived;
  if (!external) s.last_message = std::move(last_message);
  s.branch = meta.branch;
  if (!external) s.workspace_path = meta.workspace_path;
  s.parent = meta.parent;
  s.participant = external ? std::string(protocol::collab::kParticipantExternal) : protocol::collab::default_participant();
  s.collab_tools = true;
  if (!external) s.last_activity_ms = std::max(meta.created_at_ms, meta.last_activity_ms);
  return s;
}

rt::awaitable<CollabStatus> status_for(EnginePtr engine, CollabPtr collab, access::Principal caller,
                                       SessionMeta meta) {
  std::optional<std::string> last;
  if (!is_external(meta.id)) {
    if (auto session = engine->get_daemon_session(meta.id)) {
      if (auto cached = session->cached_agent_message()) {
        last = std::move(*cached);
      } else {
        auto reading = rt::spawn_blocking([session] { return session->last_agent_message(); });
        last = co_await std::move(reading);
      }
    }
  }
  CollabStatus status = status_of(*collab, meta, std::move(last));
  access::EngineChats chats(*engine);
  access::Judge judge{*collab, chats, nullptr};
  auto judging = access::reach(judge, caller, meta);
  const access::Reach reach = co_await std::move(judging);
  status.ops = access::ops_for(reach, access::controls(judge, caller, meta), meta);
  co_return status;
}

std::shared_ptr<const core::eventlog::EventLog> event_log_of(engine::Engine& engine, const SessionMeta& meta) {
  if (auto session = engine.get_daemon_session(meta.id)) return session->log;
  if (!meta.archived) return nullptr;
  const auto dir = engine.data_dir / "sessions" / meta.id;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return nullptr;
  auto opened = core::eventlog::EventLog::open_inner(dir);
  if (!opened.ok()) {
    log::warn("qz::collab", "opening an archived chat's log failed",
              {log::kv("session", meta.id), log::kv("error", opened.error().to_string())});
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace qz::rpc::collab
