#pragma once
// The agent processes' store: the harness process each live chat runs, kept so that a later start can end
// what a killed daemon left. Blocking and locking as store.hpp says.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/db/rows.hpp"
#include "core/db/store.hpp"
#include "support/error.hpp"

namespace qz::core::db {

class ProcessStore : public Store {
 public:
  explicit ProcessStore(std::shared_ptr<Db> db) : Store(std::move(db)) {}

  Result<std::vector<ProcessRow>> list_processes();
  Result<void> record_process(std::string_view session_id, std::int32_t pid, std::int32_t pgid,
                              std::string_view argv_hash, std::int64_t started_at);
  Result<void> remove_process(std::string_view session_id);
  Result<void> remove_process_if_pid(std::string_view session_id, std::int32_t pid);
};

}  // namespace qz::core::db
