// What a client's request asks of the chats as one operation: the user's stop, a chat made on request, the
// chat list's long poll, a page of a chat's events, the file picker's search and a chat's capabilities as
// clients see them.

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "daemon/agent_registry/resolve.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/presentation/meta.hpp"
#include "support/rt/rt.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

rt::awaitable<Result<void>> Chats::user_interrupt(std::string session_id, bool cancel_queued) {
  auto self = shared_from_this();
  if (get_session(session_id)) {
    auto pausing = ports_.collab->pause_reception(session_id);
    co_await std::move(pausing);
  }
  auto op = interrupt(std::move(session_id), cancel_queued);
  auto stopped = co_await std::move(op);
  co_return stopped;
}

rt::awaitable<Result<protocol::session::SessionMeta>> Chats::create_requested(CreateSessionParams params,
                                                                             std::optional<std::string> agent) {
  auto self = shared_from_this();
  const std::string agent_id = agent ? std::move(*agent) : agent_registry::default_agent_id();
  auto run = agent_registry::resolve(agent_id);
  if (!run.ok()) co_return invalid_params(run.error().message());
  params.harness = std::string(protocol::ids::harness_name(run->harness));
  params.agent_id = std::move(run->agent);
  auto op = create_session(std::move(params));
  auto made = co_await std::move(op);
  if (made.ok()) ports_.harness->refresh_models(*made);
  co_return made;
}

namespace {

rt::awaitable<SessionListing> listing_after_change(std::shared_ptr<Chats> chats, std::shared_ptr<subs::SubsRegistry> subs,
                                                   std::uint64_t since, std::uint32_t wait_ms, bool include_hidden) {
  auto waiting = subs->wait_list_change(since, std::chrono::milliseconds(wait_ms));
  const std::uint64_t now = co_await std::move(waiting);
  if (now == since) co_return SessionListing{now, nullptr};
  co_return SessionListing{now, chats->session_list_text(include_hidden)};
}

}  // namespace

std::variant<SessionListing, rt::awaitable<SessionListing>> Chats::session_listing(std::optional<std::uint64_t> since,
                                                                                   std::uint32_t wait_ms,
                                                                                   bool include_hidden) {
  const std::uint64_t current = subs_->list_version();
  if (!since || *since != current) return SessionListing{current, session_list_text(include_hidden)};
  if (wait_ms == 0) return SessionListing{current, nullptr};
  return listing_after_change(shared_from_this(), subs_, *since, wait_ms, include_hidden);
}

std::optional<Result<core::eventlog::EventPage>> Chats::events_page(std::string_view session_id,
                                                                    std::uint64_t after_seq,
                                                                    std::optional<std::uint64_t> offset,
                                                                    std::uint64_t max_bytes) {
  SessionPtr session = get_daemon_session(session_id);
  if (!session) return std::nullopt;
  return session->log->read_page(after_seq, offset, max_bytes);
}

rt::awaitable<Result<file_references::FileSearchResult>> Chats::search_files(std::string query,
                                                                            std::optional<std::string> session_id,
                                                                            std::optional<std::string> workspace_path) {
  auto self = shared_from_this();
  file_references::FileSearch::RootResolver root;
  if (session_id) {
    SessionPtr session = get_daemon_session(*session_id);
    if (!session) co_return not_found("unknown session " + *session_id);
    root = [workspaces = workspaces_, session]() -> Result<std::filesystem::path> {
      QZ_TRY(auto workspace, workspaces->resolved_for(session));
      return workspace.root;
    };
  } else {
    // On the blocking pool: a stat can wait on a slow file system.
    const std::string path = workspace_path.value_or("");
    auto check = [path]() -> std::pair<std::string, bool> {
      std::string folder = expand_tilde(path);
      std::error_code ec;
      // A NUL byte names a shorter path to the system: it names no folder.
      const bool is_folder = !sys::has_nul(folder) && std::filesystem::is_directory(folder, ec);
      return {std::move(folder), is_folder};
    };
    auto checking = rt::spawn_blocking(std::move(check));
    auto checked = co_await std::move(checking);
    const std::string folder = std::move(checked.first);
    if (!checked.second) co_return invalid_params("workspace_path is not a directory: " + folder);
    root = [folder]() -> Result<std::filesystem::path> { return std::filesystem::path(folder); };
  }
  auto searching = file_search_.search_with(std::move(query), std::move(root));
  auto found = co_await std::move(searching);
  if (!found.ok()) co_return invalid_params(found.error().to_string());
  co_return found;
}

Result<protocol::session::Capabilities> Chats::presented_capabilities(std::string_view session_id) {
  auto caps = capabilities(session_id);
  if (caps.ok()) model_presentation::normalize_capabilities(*caps);
  return caps;
}

}  // namespace qz::engine
