#pragma once
// The start-up sweep of harness process groups left running by an earlier daemon.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace qz::core {

// One row of the database's process table: the harness a session started.
struct ProcessRow {
  std::string session_id;
  std::int32_t pid = 0;
  std::int32_t pgid = 0;
  std::string argv_hash;  // hash_argv of the command that started it
  std::int64_t started_at = 0;
};

// What the sweep needs of the database (the Db implements it).
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual Result<std::vector<ProcessRow>> list_processes() = 0;
  virtual Result<void> remove_process(std::string_view session_id) = 0;
};

// Stops each recorded harness that is still alive and still runs the recorded command line (a reused pid
// does not match and is left alone), then empties the table. Answers the session ids of every row, in
// row order. Never fails; a listing failure is logged and answers the empty list. `stop_group` is
// sys::kill_group unless a test replaces it.
std::vector<std::string> boot_sweep(ProcessTable& table, std::function<void(int pgid)> stop_group = {});

}  // namespace qz::core
