/*
 * Keeps workspaces in two places that must agree: database rows and the engine's in-memory list. A
 * change validates its input, works out the workspace key, writes the row and then edits the list
 * entry with that key under the list mutex, advancing the list version before the mutex is
 * released. A failed database write returns early, so the list and its version stay as they were.
 * Replies carry a copy of the entry, made so that no reference into the shared list leaves the
 * lock.
 */
#include "daemon/rpc/workspace.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/paths.hpp"
#include "daemon/engine/engine.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::rpc::workspace {

namespace {

namespace fs = std::filesystem;
using engine::WorkspaceInfo;

constexpr std::string_view kLocal = "local";
// The `hidden_at` column holds signed 64-bit integers.
constexpr std::uint64_t kMaxHiddenAt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The prefix names the step that failed, so a client can tell `persisting workspace: ...` from
// `persisting workspace label: ...`.
Outcome db_failure(std::string_view what, const Error& error) {
  return Outcome::fail(kInternal, std::string(what) + ": " + error.to_string());
}

json::Value one(const WorkspaceInfo& w) {
  json::Value out = json::Value::object();
  out["workspace"] = json::to_tree(w);
  return out;
}

}  // namespace

Outcome list(EnginePtr ptr, NoParams) {
  engine::Engine& e = *ptr;
  json::Value items = json::Value::array();
  for (const auto& w : e.list_workspaces()) items.push_back(json::to_tree(w));
  json::Value out = json::Value::object();
  out["workspaces"] = std::move(items);
  return out;
}

namespace {

// Under the list mutex, so that list and version move together (list mutex first, registry second).
void bump_locked(engine::Engine& e) { e.subs->bump_list_version(); }

}  // namespace

Outcome add(EnginePtr ptr, pp::WorkspaceAddParams p) {
  engine::Engine& e = *ptr;
  const std::string expanded = engine::expand_tilde(p.path);
  // With an error code the filesystem calls report a missing or unreadable path through their
  // result instead of throwing.
  std::error_code ec;
  // A text holding a NUL byte would name a shorter path to the system: it names no folder.
  const bool nul = sys::has_nul(expanded);
  if (nul || !fs::is_directory(fs::path(expanded), ec))
    return Outcome::fail(kInvalidParams, "workspace path `" + expanded + "` is not a directory");
  std::string path = expanded;
  // Resolving symlinks and `..` before the key is made lets two spellings of one folder share a
  // key. If resolving fails, the expanded path is used as it is.
  if (fs::path real = fs::canonical(fs::path(expanded), ec); !ec) path = text::lossy_utf8(real.native());
  const std::string key = engine::workspace_key(kLocal, path);

  auto row = e.db->upsert_workspace(key, kLocal, path);
  if (!row.ok()) return db_failure("persisting workspace", row.error());
  if (p.label) {
    if (auto stored = e.db->set_workspace_label(key, *p.label); !stored.ok())
      return db_failure("persisting workspace label", stored.error());
    // The row was fetched before the label was written, so the new label is copied in by hand.
    // Without a label in the request, the row's own label stands.
    row->label = p.label;
  }
  std::optional<std::uint64_t> hidden;
  // Clamped before the cast: a stored -5 becomes 0, not a huge unsigned time.
  if (row->hidden_at) hidden = static_cast<std::uint64_t>(std::max<std::int64_t>(*row->hidden_at, 0));
  WorkspaceInfo info{key, row->host_id, row->path, row->label, hidden};
  {
    std::lock_guard g(e.workspaces_mutex);
    // Erasing before appending keeps one entry per key; adding a known workspace again moves it to
    // the end of the list.
    std::erase_if(e.workspaces, [&](const WorkspaceInfo& w) { return w.id == key; });
    e.workspaces.push_back(info);
    bump_locked(e);
  }
  return one(info);
}

namespace {

// Changes one entry of the list (appending it when missing) and answers its copy.
template <class Change>
WorkspaceInfo update_entry(engine::Engine& e, const std::string& key, const std::string& path, Change change) {
  // Held through search, change, copy and version bump, so no reader that takes this mutex sees
  // the new entry with the old version. `change` runs under it too and must not lock it again.
  std::lock_guard g(e.workspaces_mutex);
  auto it = std::find_if(e.workspaces.begin(), e.workspaces.end(), [&](const WorkspaceInfo& w) { return w.id == key; });
  if (it == e.workspaces.end()) {
    e.workspaces.push_back(WorkspaceInfo{key, std::string(kLocal), path, std::nullopt, std::nullopt});
    // The append may have reallocated the vector, which invalidates the earlier iterator.
    it = std::prev(e.workspaces.end());
  }
  change(*it);
  WorkspaceInfo copy = *it;
  bump_locked(e);
  return copy;
}

}  // namespace

Outcome set_label(EnginePtr ptr, pp::WorkspaceSetLabelParams p) {
  engine::Engine& e = *ptr;
  std::optional<std::string> label;
  if (p.label) {
    std::string_view trimmed = text::trim(*p.label);
    // Blank text leaves `label` empty, so it clears the label just as an absent one does.
    if (!trimmed.empty()) label = std::string(trimmed);
  }
  auto [key, path] = e.resolve_workspace_key(p.path);
  if (auto row = e.db->upsert_workspace(key, kLocal, path); !row.ok())
    return db_failure("persisting workspace", row.error());
  std::optional<std::string_view> stored_label;
  if (label) stored_label = *label;
  if (auto stored = e.db->set_workspace_label(key, stored_label); !stored.ok())
    return db_failure("persisting workspace state", stored.error());
  return one(update_entry(e, key, path, [&](WorkspaceInfo& w) { w.label = label; }));
}

Outcome set_hidden(EnginePtr ptr, pp::WorkspaceSetHiddenParams p) {
  engine::Engine& e = *ptr;
  std::optional<std::uint64_t> at;
  if (p.hidden) {
    at = p.hidden_at ? *p.hidden_at : core::now_ms();
    // Checked before the cast to signed further down; a larger value would turn negative in the
    // column.
    if (*at > kMaxHiddenAt)
      return Outcome::fail(kInvalidParams, "invalid params: hidden_at " + std::to_string(*at) +
                                               " is out of range (at most " + std::to_string(kMaxHiddenAt) + ")");
  } else if (p.hidden_at) {
    return Outcome::fail(kInvalidParams, "hidden_at is only meaningful with hidden: true");
  }
  auto [key, path] = e.resolve_workspace_key(p.path);
  if (auto row = e.db->upsert_workspace(key, kLocal, path); !row.ok())
    return db_failure("persisting workspace", row.error());
  std::optional<std::int64_t> stored_at;
  if (at) stored_at = static_cast<std::int64_t>(*at);
  if (auto stored = e.db->set_workspace_hidden_at(key, stored_at); !stored.ok())
    return db_failure("persisting workspace state", stored.error());
  // When unhiding, `at` is empty, so the same assignment clears the time in the list.
  WorkspaceInfo info = update_entry(e, key, path, [&](WorkspaceInfo& w) { w.hidden_at = at; });
  // Its chats now count as put away; their worktrees go in the background.
  if (p.hidden) e.release_put_away_project(key);
  return one(info);
}

}  // namespace qz::rpc::workspace
