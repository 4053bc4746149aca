/*
 * Checks the sweep that stops harness processes recorded by an earlier run. The sweep reads rows
 * from a process table, compares each recorded argv hash with the live process, stops the group
 * where they agree, and removes the rows. Most cases use an in-memory table and a callback that
 * records what would be stopped, while the last runs against the real database with the default
 * way of stopping. The processes are real sleep commands, so each must have started fully before
 * the sweep looks at it.
 */
#include "core/process.hpp"

#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"
#include "common/reaper.hpp"
#include "common/temp_dir.hpp"
#include "support/log.hpp"
#include "sys/process.hpp"

namespace {

using qz::testing::alive;
using qz::testing::eventually;
using qz::testing::reaper;

class FakeTable : public qz::core::ProcessTable {
 public:
  std::vector<qz::core::db::ProcessRow> rows;
  // When set, listing fails although rows are present, which imitates a database that cannot be
  // read.
  bool fail_list = false;
  qz::Result<std::vector<qz::core::db::ProcessRow>> list_processes() override {
    if (fail_list) return qz::Error(qz::ErrorKind::io, "disk I/O error");
    return rows;
  }
  qz::Result<void> remove_process(std::string_view id) override {
    std::erase_if(rows, [&](const auto& r) { return r.session_id == id; });
    return {};
  }
};

struct Sleeper {
  int pid = 0;
  explicit Sleeper(const qz::testing::TempDir& dir) {
    auto s = qz::sys::spawn_in_new_session(reaper(), "sleep", {"1000"}, {}, dir / "s.log");
    EXPECT_TRUE(s.ok());
    pid = static_cast<int>(s->pid);
    // Between fork and exec the child still shows the test's own command line. Waiting for "sleep
    // 1000" ensures the hash comparison sees the final arguments.
    EXPECT_TRUE(eventually([&] { return qz::sys::command_line(pid) == "sleep 1000"; }));
  }
  // The child leads its own session, so its pid is also its group id and the negative number
  // addresses the whole group. If the sweep already stopped it, the call just finds no such group.
  ~Sleeper() { ::kill(-pid, SIGKILL); }
};

TEST(BootSweep, StopsOnlyMatchingLiveHarnessesAndEmptiesTheTable) {
  qz::testing::TempDir dir;
  Sleeper matching(dir), other(dir);
  int gone_pid;
  {
    auto s = qz::sys::spawn_in_new_session(reaper(), "true", {}, {}, dir / "t.log");
    gone_pid = static_cast<int>(s->pid);
    // The process must be gone before the sweep, or the s-gone row would match a live process with
    // the right hash.
    ASSERT_TRUE(eventually([&] { return !alive(gone_pid); }));
  }
  const auto hash = qz::sys::hash_argv("sleep", {"1000"});
  FakeTable table;
  // Each row but the first breaks one condition: a different hash, a dead process, and a group id
  // of 1. Negated, that id becomes -1, which kill() takes as every process the caller may signal.
  table.rows = {
      {"s-match", matching.pid, matching.pid, hash, 1},
      {"s-other", other.pid, other.pid, qz::sys::hash_argv("claude", {"--print"}), 2},
      {"s-gone", gone_pid, gone_pid, hash, 3},
      {"s-badgroup", other.pid, 1, hash, 4},  // alive and matching, but a group id that must never be signalled
  };
  std::vector<int> stopped;
  auto swept = qz::core::boot_sweep(table, [&](int pgid) {
    stopped.push_back(pgid);
    qz::sys::kill_group(pgid);
  });
  // Rows are reported and removed whether or not anything was stopped, so stale entries do not
  // come back at the next start.
  EXPECT_EQ(swept, (std::vector<std::string>{"s-match", "s-other", "s-gone", "s-badgroup"}));
  EXPECT_EQ(stopped, std::vector<int>{matching.pid});
  EXPECT_TRUE(table.rows.empty());
  EXPECT_TRUE(eventually([&] { return !alive(matching.pid); }));
  EXPECT_TRUE(alive(other.pid));
}

TEST(BootSweep, EmptyTableAndListingFailure) {
  std::vector<std::string> lines;
  qz::log::ScopedTestSink sink("info", [&](std::string_view l) { lines.emplace_back(l); });
  FakeTable table;
  // The callback fails the test if it is called at all. An empty table is the normal case and must
  // not log anything either.
  EXPECT_TRUE(qz::core::boot_sweep(table, [](int) { ADD_FAILURE(); }).empty());
  EXPECT_TRUE(lines.empty());
  table.fail_list = true;
  table.rows = {{"s-1", 5, 5, "x", 0}};
  EXPECT_TRUE(qz::core::boot_sweep(table, [](int) { ADD_FAILURE(); }).empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("boot_sweep: listing process rows failed; no orphans reaped"), std::string::npos);
  EXPECT_NE(lines[0].find("disk I/O error"), std::string::npos);
}

}  // namespace

#include "core/db/db.hpp"
#include "core/db/processes.hpp"

namespace {

TEST(BootSweep, OverTheRealDatabase) {
  qz::testing::TempDir dir;
  auto db = qz::core::db::Db::open(dir / "qz.sqlite3");
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  qz::core::db::ProcessStore processes(*db);
  Sleeper harness(dir);
  ASSERT_TRUE(processes.record_process("s-1", harness.pid, harness.pid, qz::sys::hash_argv("sleep", {"1000"}), 1).ok());
  ASSERT_TRUE(processes.record_process("s-2", 999999, 999999, "0000000000000000", 2).ok());
  // No callback is passed here, so the default one has to end the harness, as the last check
  // confirms.
  auto swept = qz::core::boot_sweep(processes);
  // Sorting keeps the comparison independent of the order in which the database lists its rows.
  std::sort(swept.begin(), swept.end());
  EXPECT_EQ(swept, (std::vector<std::string>{"s-1", "s-2"}));
  EXPECT_TRUE(processes.list_processes()->empty());
  EXPECT_TRUE(eventually([&] { return !alive(harness.pid); }));
}

}  // namespace
