/*
 * Keeps the known workspaces in a plain vector, searched by id from front to back, with one mutex
 * around each access. Readers get copies, so what they hold can be out of date but never changes
 * under them. Writers look up and change within one locking, which keeps ids unique. Callbacks
 * given to replace and update run while the mutex is held, so they must not call back into the
 * list.
 */
#include "daemon/engine/workspaces/workspace_list.hpp"

#include <algorithm>
#include <utility>

namespace qz::engine {

WorkspaceInfo workspace_of_row(core::db::WorkspaceRow row) {
  std::optional<std::uint64_t> hidden;
  // A negative stored time becomes 0; cast directly, -1 would turn into the largest unsigned
  // value.
  if (row.hidden_at) hidden = static_cast<std::uint64_t>(std::max<std::int64_t>(*row.hidden_at, 0));
  return WorkspaceInfo{std::move(row.id), std::move(row.host_id), std::move(row.path), std::move(row.label), hidden};
}

std::vector<WorkspaceInfo> WorkspaceList::list() const {
  std::lock_guard g(mutex_);
  return entries_;
}

WorkspaceList::Index WorkspaceList::index() const {
  Index out;
  std::lock_guard g(mutex_);
  for (const auto& w : entries_) out.emplace(w.id, w);
  return out;
}

std::optional<WorkspaceInfo> WorkspaceList::find(std::string_view id) const {
  std::lock_guard g(mutex_);
  for (const auto& w : entries_)
    if (w.id == id) return w;
  return std::nullopt;
}

bool WorkspaceList::contains(std::string_view id) const {
  std::lock_guard g(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const WorkspaceInfo& w) { return w.id == id; });
}

std::vector<std::string> WorkspaceList::paths() const {
  std::vector<std::string> out;
  std::lock_guard g(mutex_);
  out.reserve(entries_.size());
  for (const auto& w : entries_) out.push_back(w.path);
  return out;
}

// Repeats the lookup under the lock, since another thread may have added the id after the caller's
// contains.
bool WorkspaceList::add_if_absent(WorkspaceInfo info) {
  std::lock_guard g(mutex_);
  for (const auto& w : entries_)
    if (w.id == info.id) return false;
  entries_.push_back(std::move(info));
  return true;
}

void WorkspaceList::merge(std::vector<core::db::WorkspaceRow> rows) {
  std::lock_guard g(mutex_);
  for (auto& row : rows) {
    // Listed entries win over stored rows, and rows appended earlier in this loop count as listed.
    bool known = std::any_of(entries_.begin(), entries_.end(), [&](const WorkspaceInfo& w) { return w.id == row.id; });
    if (!known) entries_.push_back(workspace_of_row(std::move(row)));
  }
}

void WorkspaceList::replace(const WorkspaceInfo& info, const std::function<void()>& with_lock) {
  std::lock_guard g(mutex_);
  // The argument must not refer to an element of the list, which this would destroy before it is
  // copied.
  std::erase_if(entries_, [&](const WorkspaceInfo& w) { return w.id == info.id; });
  entries_.push_back(info);
  if (with_lock) with_lock();
}

WorkspaceInfo WorkspaceList::update(const std::string& id, std::string_view host_id, std::string_view path,
                                    const std::function<void(WorkspaceInfo&)>& change,
                                    const std::function<void()>& with_lock) {
  std::lock_guard g(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const WorkspaceInfo& w) { return w.id == id; });
  if (it == entries_.end()) {
    entries_.push_back(WorkspaceInfo{id, std::string(host_id), std::string(path), std::nullopt, std::nullopt});
    // Appending may move the vector's storage, so the iterator is taken afresh.
    it = std::prev(entries_.end());
  }
  change(*it);
  WorkspaceInfo copy = *it;
  if (with_lock) with_lock();
  return copy;
}

}  // namespace qz::engine
