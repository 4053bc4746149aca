#include "core/process.hpp"

#include <signal.h>

#include "core/db/processes.hpp"
#include "support/log.hpp"
#include "sys/process.hpp"

namespace qz::core {

std::vector<std::string> boot_sweep(ProcessTable& table, std::function<void(int pgid)> stop_group) {
  if (!stop_group) stop_group = [](int pgid) { sys::kill_group(pgid); };
  auto rows = table.list_processes();
  if (!rows) {
    log::error("qz::process", "boot_sweep: listing process rows failed; no orphans reaped",
               {log::kv("error", rows.error().to_string())});
    return {};
  }
  std::vector<std::string> swept;
  for (const auto& row : *rows) {
    // A pgid of 1 or less never comes from the engine; signalling it would reach our own group or
    // every process of the user, so such a row is only removed.
    if (row.pid > 0 && row.pgid > 1 && ::kill(row.pid, 0) == 0) {
      auto cmd = sys::command_line(row.pid);
      if (cmd && sys::hash_normalized(*cmd) == row.argv_hash) {
        log::info("qz::process", "stopping an agent process left behind by a previous daemon",
                  {log::kv("session", row.session_id), log::kv("pid", row.pid), log::kv("pgid", row.pgid)});
        stop_group(row.pgid);
      }
    }
    swept.push_back(row.session_id);
    if (auto r = table.remove_process(row.session_id); !r.ok()) {
      auto error = r.error().to_string();
      log::warn("qz::process", "removing a swept process row failed",
                {log::kv("session", row.session_id), log::kv("error", error)});
    }
  }
  return swept;
}

namespace {

class DbTable final : public ProcessTable {
 public:
  explicit DbTable(db::ProcessStore& db) : db_(db) {}
  Result<std::vector<db::ProcessRow>> list_processes() override { return db_.list_processes(); }
  Result<void> remove_process(std::string_view session_id) override { return db_.remove_process(session_id); }

 private:
  db::ProcessStore& db_;
};

}  // namespace

std::vector<std::string> boot_sweep(db::ProcessStore& db) {
  DbTable table(db);
  return boot_sweep(table);
}

}  // namespace qz::core
