// The workspace operations clients call: add a folder, label it, hide it. Each runs on the blocking pool
// (the folder is resolved on disk, the row written), writes the row first and the list second, and
// advances the session-list version together with the list (chat records carry their workspace's label
// and hidden time).

#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/paths.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/workspaces/workspaces.hpp"
#include "protocol/ids.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

namespace {

constexpr std::string_view kLocalHost = "local";
// The `hidden_at` column holds signed 64-bit integers.
constexpr std::uint64_t kMaxHiddenAt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Error db_failure(std::string_view what, const Error& error) {
  return internal(std::string(what) + ": " + error.to_string());
}

// Runs `work` on the blocking pool.
template <class F>
auto off_the_workers(F work) -> rt::awaitable<std::invoke_result_t<F&>> {
  // The job is moved into the pool, so it must own or keep alive whatever it uses; the callers
  // below capture copies and a shared pointer.
  auto op = rt::spawn_blocking(std::move(work));
  auto out = co_await std::move(op);
  co_return out;
}

}  // namespace

// Unlike the label and hide operations, this one insists that the folder exists on disk. Adding a
// known folder again is allowed: its row is upserted and its list entry replaced.
Result<WorkspaceInfo> Workspaces::add_now(const std::string& requested, const std::optional<std::string>& label) {
  const std::string expanded = expand_tilde(requested);
  namespace fs = std::filesystem;
  std::error_code ec;
  // A text holding a NUL byte would name a shorter path to the system: it names no folder.
  if (sys::has_nul(expanded) || !fs::is_directory(fs::path(expanded), ec))
    return invalid_params("workspace path `" + expanded + "` is not a directory");
  std::string path = expanded;
  // The key is built from the real path, so a link /a/link to /srv/app registers as /srv/app and
  // both spellings share one entry. If resolving fails, the expanded text is used.
  if (fs::path real = fs::canonical(fs::path(expanded), ec); !ec) path = text::lossy_utf8(real.native());
  const std::string key = workspace_key(kLocalHost, path);

  auto row = db_->upsert_workspace(key, kLocalHost, path);
  if (!row.ok()) return db_failure("persisting workspace", row.error());
  // Without a label the stored one is left alone, and the row answered by the upsert supplies it.
  if (label) {
    if (auto stored = db_->set_workspace_label(key, *label); !stored.ok())
      return db_failure("persisting workspace label", stored.error());
    // The row was read before the label was written, so the new label is put into it by hand.
    row->label = label;
  }
  WorkspaceInfo info = workspace_of_row(std::move(*row));
  info.id = key;
  list_.replace(info, [this] { subs_->bump_list_version(); });
  return info;
}

rt::awaitable<Result<WorkspaceInfo>> Workspaces::add(std::string path, std::optional<std::string> label) {
  // The shared pointer keeps this object alive until the pool has finished the job, even if its
  // other owners let go meanwhile.
  auto self = shared_from_this();
  auto op = off_the_workers([self, path, label] { return self->add_now(path, label); });
  auto out = co_await std::move(op);
  co_return out;
}

// No label, or one that is blank after trimming, clears the stored label: "  Work " is kept as
// "Work", "   " as none.
Result<WorkspaceInfo> Workspaces::set_label_now(const std::string& requested, const std::optional<std::string>& raw) {
  std::optional<std::string> label;
  if (raw) {
    std::string_view trimmed = text::trim(*raw);
    if (!trimmed.empty()) label = std::string(trimmed);
  }
  // A key already listed for the expanded text is taken without touching the disk, so a listed
  // folder that has since been deleted can still be labelled.
  auto [key, path] = resolve_key(requested);
  // Makes sure the key has a row before the label is written to it.
  if (auto row = db_->upsert_workspace(key, kLocalHost, path); !row.ok())
    return db_failure("persisting workspace", row.error());
  std::optional<std::string_view> stored_label;
  if (label) stored_label = *label;
  if (auto stored = db_->set_workspace_label(key, stored_label); !stored.ok())
    return db_failure("persisting workspace state", stored.error());
  // Changes just the label of the listed entry; its hidden time stays.
  return list_.update(
      key, kLocalHost, path, [&](WorkspaceInfo& w) { w.label = label; }, [this] { subs_->bump_list_version(); });
}

rt::awaitable<Result<WorkspaceInfo>> Workspaces::set_label(std::string path, std::optional<std::string> label) {
  auto self = shared_from_this();
  auto op = off_the_workers([self, path, label] { return self->set_label_now(path, label); });
  auto out = co_await std::move(op);
  co_return out;
}

// Both argument checks come before the first database write, so a refused call changes nothing.
// Hiding without a time uses the current one.
Result<WorkspaceInfo> Workspaces::set_hidden_now(const std::string& requested, bool hidden,
                                                 std::optional<std::uint64_t> hidden_at) {
  std::optional<std::uint64_t> at;
  if (hidden) {
    at = hidden_at ? *hidden_at : core::now_ms();
    // 9223372036854775807 is the largest time accepted; one more would turn negative in the signed
    // cast below.
    if (*at > kMaxHiddenAt)
      return invalid_params("invalid params: hidden_at " + std::to_string(*at) + " is out of range (at most " +
                            std::to_string(kMaxHiddenAt) + ")");
  } else if (hidden_at) {
    return invalid_params("hidden_at is only meaningful with hidden: true");
  }
  auto [key, path] = resolve_key(requested);
  if (auto row = db_->upsert_workspace(key, kLocalHost, path); !row.ok())
    return db_failure("persisting workspace", row.error());
  // Left empty when unhiding, which clears the stored time.
  std::optional<std::int64_t> stored_at;
  if (at) stored_at = static_cast<std::int64_t>(*at);
  if (auto stored = db_->set_workspace_hidden_at(key, stored_at); !stored.ok())
    return db_failure("persisting workspace state", stored.error());
  return list_.update(
      key, kLocalHost, path, [&](WorkspaceInfo& w) { w.hidden_at = at; }, [this] { subs_->bump_list_version(); });
}

rt::awaitable<Result<WorkspaceInfo>> Workspaces::set_hidden(std::string path, bool hidden,
                                                            std::optional<std::uint64_t> hidden_at) {
  auto self = shared_from_this();
  auto op = off_the_workers([self, path, hidden, hidden_at] { return self->set_hidden_now(path, hidden, hidden_at); });
  auto out = co_await std::move(op);
  // Its chats now count as put away; their worktrees go in the background.
  if (out.ok() && hidden) {
    // The observers are copied under the mutex and called after it is released, so one that
    // registers another through on_hidden does not deadlock. They run after each successful hide,
    // also when the workspace was hidden already.
    std::vector<HiddenObserver> observers;
    {
      std::lock_guard g(observers_mutex_);
      observers = observers_;
    }
    for (const auto& observer : observers) observer(out->id);
  }
  co_return out;
}

// A failure is logged and goes no further, as the caller gets no result. The key comes from the
// folder text as given, with no lookup on disk.
rt::awaitable<void> Workspaces::remember_worktree_choice(std::string host_id, std::string folder, bool worktree) {
  auto database = db_;
  std::string ws = protocol::ids::workspace_key(host_id, folder);
  std::string choice = worktree ? "worktree" : "folder";
  // The job holds the database handle, not this object, and the code after the wait uses locals
  // alone.
  auto remember = [database, ws, choice] { return database->set_workspace_worktree_choice(ws, choice); };
  auto remembering = rt::spawn_blocking(std::move(remember));
  auto r = co_await std::move(remembering);
  if (!r.ok()) {
    auto error = r.error().to_string();
    log::warn(targets::kSessions, "remembering the worktree choice failed",
              {log::kv("workspace", ws), log::kv("error", error)});
  }
}

}  // namespace qz::engine
