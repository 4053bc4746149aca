// What a client's request asks of the engine as one operation: the user's stop, a chat made on request, the
// chat list's long poll, a page of a chat's events, the worktrees hidden chats use, the file picker's
// search, and the approvals, capabilities, usage and status as clients see them.

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "adapters/harness.hpp"
#include "daemon/agent_registry/resolve.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/presentation/items.hpp"
#include "daemon/presentation/meta.hpp"
#include "support/rt/rt.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

// The pause is made before the interrupt is even started, and nothing here undoes it when the
// interrupt fails. For an id without a session the pause is skipped and the interrupt alone
// decides the answer.
rt::awaitable<Result<void>> Engine::user_interrupt(std::string session_id, bool cancel_queued) {
  auto self = shared_from_this();
  if (get_session(session_id)) services_->pause_reception(session_id);
  auto op = interrupt(std::move(session_id), cancel_queued);
  auto stopped = co_await std::move(op);
  co_return stopped;
}

rt::awaitable<Result<protocol::session::SessionMeta>> Engine::create_requested(CreateSessionParams params,
                                                                              std::string agent_id) {
  auto self = shared_from_this();
  auto run = agent_registry::resolve(agent_id);
  if (!run.ok()) co_return invalid_params(run.error().message());
  // The harness and the agent come from the resolved agent id and overwrite whatever the caller
  // had put in these two fields.
  params.harness = std::string(protocol::ids::harness_name(run->harness));
  params.agent_id = std::move(run->agent);
  auto op = create_session(std::move(params));
  auto made = co_await std::move(op);
  // Refreshed only after the chat was made, and under the id the client asked with, not the agent
  // it resolved to.
  if (made.ok()) services_->refresh_models(agent_id);
  co_return made;
}

// Answers a version with or without rows. Say the list is at version 9: a client with none, or
// with 7, gets the rows at once. A client at 9 gets no rows if it won't wait; otherwise it waits
// up to wait_ms, and gets rows only if the version moved.
rt::awaitable<SessionListing> Engine::session_listing(std::optional<std::uint64_t> since, std::uint32_t wait_ms,
                                                      bool include_hidden) {
  auto self = shared_from_this();
  auto rows = [self, include_hidden] {
    std::string out;
    self->append_session_list(out, include_hidden);
    return out;
  };
  // Read before the rows are built. A change in between makes the rows newer than the version sent
  // with them, so the client's next poll fetches the list again; the other order could hide that
  // change from it.
  const std::uint64_t current = subs->list_version();
  // Tests for a different version, not a lower one, so a client whose number is ahead of the
  // current one also gets the full list.
  if (!since || *since != current) co_return SessionListing{current, rows()};
  if (wait_ms == 0) co_return SessionListing{current, std::nullopt};
  auto waiting = subs->wait_list_change(*since, std::chrono::milliseconds(wait_ms));
  const std::uint64_t now = co_await std::move(waiting);
  // The same version after the wait means that nothing changed in time; the client keeps its rows.
  if (now == *since) co_return SessionListing{now, std::nullopt};
  co_return SessionListing{now, rows()};
}

// Two kinds of failure stay apart: an empty optional means the chat is unknown, while an error
// inside it means that the log could not be read.
std::optional<Result<core::eventlog::EventPage>> Engine::events_page(std::string_view session_id, std::uint64_t after_seq,
                                                                     std::optional<std::uint64_t> offset,
                                                                     std::uint64_t max_bytes) {
  SessionPtr session = get_daemon_session(session_id);
  if (!session) return std::nullopt;
  return session->log->read_page(after_seq, offset, max_bytes);
}

Result<std::vector<core::worktree::WorktreeInfo>> Engine::worktree_hidden(std::string_view workspace_path) {
  // A folder without git has no worktrees to list, but the path must still be a known one: an
  // unknown path is an error, not an empty list.
  if (!worktree_choice(workspace_path).git) {
    auto known = require_known_path("workspace_path", workspace_path, false);
    if (!known.ok()) return known.error();
    return std::vector<core::worktree::WorktreeInfo>{};
  }
  auto listed = worktree_list(workspace_path);
  if (!listed.ok()) return listed.error();
  auto used = session_worktrees(*listed, std::nullopt, AttributionScope::Hidden);
  if (!used.ok()) return used.error();
  std::vector<core::worktree::WorktreeInfo> out;
  // Keeps the order of the listing. Each path is looked up before its entry is moved out, and the
  // listing is not used again afterwards.
  for (auto& w : *listed)
    if (used->contains(w.path.string())) out.push_back(std::move(w));
  return out;
}

// A session id wins over a workspace path when both are given. Either way the search gets a
// callable that yields the root: a chat's workspace is resolved only when that is called, a plain
// folder is checked here first.
rt::awaitable<Result<file_references::FileSearchResult>> Engine::search_files(std::string query,
                                                                             std::optional<std::string> session_id,
                                                                             std::optional<std::string> workspace_path) {
  auto self = shared_from_this();
  file_references::FileSearch::RootResolver root;
  if (session_id) {
    SessionPtr session = get_daemon_session(*session_id);
    if (!session) co_return not_found("unknown session " + *session_id);
    root = [self, session]() -> Result<std::filesystem::path> {
      QZ_TRY(auto workspace, self->resolved_session_workspace(session));
      return workspace.root;
    };
  } else {
    // On the blocking pool: a stat can wait on a slow file system.
    const std::string path = workspace_path.value_or("");
    auto check = [path]() -> std::pair<std::string, bool> {
      std::string folder = expand_tilde(path);
      // The error code overload makes a failed check count as "not a folder" instead of throwing
      // on the pool thread.
      std::error_code ec;
      // A NUL byte names a shorter path to the system: it names no folder.
      const bool is_folder = !sys::has_nul(folder) && std::filesystem::is_directory(folder, ec);
      return {std::move(folder), is_folder};
    };
    auto checking = rt::spawn_blocking(std::move(check));
    auto checked = co_await std::move(checking);
    // The expanded path serves both the error message and the search root, so what was checked is
    // what gets searched.
    const std::string folder = std::move(checked.first);
    if (!checked.second) co_return invalid_params("workspace_path is not a directory: " + folder);
    root = [folder]() -> Result<std::filesystem::path> { return std::filesystem::path(folder); };
  }
  auto searching = file_search.search_with(std::move(query), std::move(root));
  auto found = co_await std::move(searching);
  if (!found.ok()) co_return invalid_params(found.error().to_string());
  co_return found;
}

std::vector<protocol::approvals::ApprovalRequest> Engine::presented_approvals() {
  // Copies taken under the book's lock; file-write diffs are rewritten on the copies only.
  std::vector<protocol::approvals::ApprovalRequest> copies = pending_approvals();
  for (auto& request : copies)
    if (auto* fw = std::get_if<protocol::approvals::FileWriteSubject>(&request.subject))
      item_presentation::normalize_diff(fw->diff, fw->path);
  return copies;
}

// Clients get the normalized form; an error from the lookup passes through unchanged.
Result<protocol::session::Capabilities> Engine::presented_capabilities(std::string_view session_id) {
  auto caps = capabilities(session_id);
  if (caps.ok()) model_presentation::normalize_capabilities(*caps);
  return caps;
}

rt::awaitable<Result<protocol::usage::UsageSummary>> Engine::usage_report(std::int64_t from_ms, std::int64_t to_ms,
                                                                          std::vector<protocol::usage::UsageGroup> group_by,
                                                                          std::int32_t utc_offset_min) {
  auto self = shared_from_this();
  auto reading = usage_summary(from_ms, to_ms, std::move(group_by), utc_offset_min);
  auto rows = co_await std::move(reading);
  if (!rows.ok()) co_return rows.error();
  protocol::usage::UsageSummary report;
  report.rows = std::move(*rows);
  // Comes from the harness adapters, not from the rows, so a client can tell an agent without
  // usage in the period from one whose usage isn't counted.
  report.covered_agents = adapters::harness::token_usage_agent_ids();
  co_return report;
}

// The three parts are read one after another, so they may reflect slightly different moments.
SystemStatus Engine::system_status() {
  SystemStatus out;
  out.active_turns = active_turns();
  out.keep_awake = power->status();
  out.telemetry = telemetry::status();
  return out;
}

}  // namespace qz::engine
