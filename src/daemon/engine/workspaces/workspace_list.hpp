#pragma once
// The list of workspaces, in the order they became known. Its mutex is held for one scan, copy
// or change; never across a database call (the rows are written before the list changes).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/rows.hpp"
#include "support/json/record.hpp"

namespace qz::engine {

// A folder on a machine in which chats run. `id` is its workspace key (workspace_key). Written as {"id","host_id","path"} plus "label" and "hidden_at" when set.
struct WorkspaceInfo {
  std::string id;
  std::string host_id;
  std::string path;
  std::optional<std::string> label;
  std::optional<std::uint64_t> hidden_at;  // ms; set while the workspace is hidden
};
QZ_JSON_RECORD(WorkspaceInfo, (id, host_id, path, label, hidden_at), .omit_if_none("label", "hidden_at"))

// The record of a stored workspace row.
WorkspaceInfo workspace_of_row(core::db::WorkspaceRow row);

class WorkspaceList {
 public:
  using Index = std::map<std::string, WorkspaceInfo, std::less<>>;

  std::vector<WorkspaceInfo> list() const;
  Index index() const;
  std::optional<WorkspaceInfo> find(std::string_view id) const;
  bool contains(std::string_view id) const;
  std::vector<std::string> paths() const;

  // Appends the entry unless one of its id is listed; whether it did.
  bool add_if_absent(WorkspaceInfo info);
  // Appends the rows not listed yet, in their order.
  void merge(std::vector<core::db::WorkspaceRow> rows);
  // Replaces the entry of the same id (it moves to the end). `with_lock` runs under the list's mutex, so
  // that what it advances moves together with the list.
  void replace(const WorkspaceInfo& info, const std::function<void()>& with_lock = {});
  // Changes the entry of `id` (appended with `host_id` and `path` when missing) and answers its copy.
  WorkspaceInfo update(const std::string& id, std::string_view host_id, std::string_view path,
                       const std::function<void(WorkspaceInfo&)>& change, const std::function<void()>& with_lock = {});

 private:
  mutable std::mutex mutex_;
  std::vector<WorkspaceInfo> entries_;
};

}  // namespace qz::engine
