#pragma once
// The start-up sweep of harness process groups left running by an earlier daemon. It blocks (each group
// still running gets its grace to end): run it from a plain thread or the blocking pool, never on an
// event-loop worker.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/rows.hpp"
#include "support/error.hpp"

namespace qz::core {

namespace db {
class ProcessStore;
}

// What the sweep needs of the database's process table.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual Result<std::vector<db::ProcessRow>> list_processes() = 0;
  virtual Result<void> remove_process(std::string_view session_id) = 0;
};

// Stops each recorded harness that is still alive and still runs the recorded command line (a reused pid
// does not match and is left alone), then empties the table. Answers the session ids of every row, in
// row order. Never fails; a listing failure is logged and answers the empty list. `stop_group` is
// sys::kill_group unless a test replaces it.
std::vector<std::string> boot_sweep(ProcessTable& table, std::function<void(int pgid)> stop_group = {});
std::vector<std::string> boot_sweep(db::ProcessStore& store);

}  // namespace qz::core
