#pragma once
// The folders' store: workspace rows, the worktree rows made for them, and the port blocks their worktrees
// hold. Blocking and locking as store.hpp says.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/rows.hpp"
#include "core/db/store.hpp"
#include "support/error.hpp"

namespace qz::core::db {

class WorkspaceStore : public Store {
 public:
  explicit WorkspaceStore(std::shared_ptr<Db> db) : Store(std::move(db)) {}

  Result<std::vector<WorkspaceRow>> list_workspaces();
  Result<WorkspaceRow> upsert_workspace(std::string_view id, std::string_view host_id, std::string_view path);
  Result<void> set_workspace_label(std::string_view id, std::optional<std::string_view> label);
  Result<void> set_workspace_hidden_at(std::string_view id, std::optional<std::int64_t> hidden_at);
  Result<std::optional<std::string>> workspace_worktree_choice(std::string_view id);
  Result<void> set_workspace_worktree_choice(std::string_view id, std::string_view choice);
  Result<void> upsert_worktree(std::string_view workspace_id, const WorktreeFields& worktree);
  Result<void> delete_worktree(std::string_view path);
  Result<std::vector<PortBlock>> port_blocks();
  Result<void> set_port_block(std::string_view path, std::uint16_t base, std::uint16_t size);
  Result<void> delete_port_block(std::string_view path);
};

}  // namespace qz::core::db
