// Workspace, port-block, task, process, setting and push-device rows.

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "core/db/fixture.hpp"
#include "core/db/settings.hpp"

namespace qz::core::db {
namespace {

using testing::DbTest;

// Writes rows through each store, reads them back, and uses the raw connection to plant values the
// stores would not write. Steps within a test build on the rows left by earlier ones, so their
// order matters. A value of the wrong type must fail the whole read, and the tests recognise which
// read failed by the error's first context, which this helper returns, or an empty string if there
// is none.
std::string ctx(const Error& e) { return e.contexts().empty() ? "" : e.contexts().front(); }

// Label, hidden time and worktree choice are set by their own calls, so a later upsert of the same
// id must replace the path and leave those three alone.
TEST_F(DbTest, WorkspaceUpsertKeepsUserColumns) {
  auto w = workspaces_->upsert_workspace("ws:local:/a", "local", "/a");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, (WorkspaceRow{"ws:local:/a", "local", "/a", std::nullopt, std::nullopt}));
  ASSERT_TRUE(workspaces_->set_workspace_label("ws:local:/a", "mine").ok());
  ASSERT_TRUE(workspaces_->set_workspace_hidden_at("ws:local:/a", 77).ok());
  ASSERT_TRUE(workspaces_->set_workspace_worktree_choice("ws:local:/a", "worktree").ok());
  w = workspaces_->upsert_workspace("ws:local:/a", "local", "/moved");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, (WorkspaceRow{"ws:local:/a", "local", "/moved", "mine", 77}));
  EXPECT_EQ(*workspaces_->workspace_worktree_choice("ws:local:/a"), std::optional<std::string>("worktree"));

  // Passing no value clears the column, which is how a label or a hidden time is taken back.
  ASSERT_TRUE(workspaces_->set_workspace_label("ws:local:/a", std::nullopt).ok());
  ASSERT_TRUE(workspaces_->set_workspace_hidden_at("ws:local:/a", std::nullopt).ok());
  // Inserted last but listed first, because "/0" sorts before "/moved".
  ASSERT_TRUE(workspaces_->upsert_workspace("ws:local:/0", "local", "/0").ok());
  auto all = workspaces_->list_workspaces();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].path, "/0");  // ordered by path
  EXPECT_EQ((*all)[1], (WorkspaceRow{"ws:local:/a", "local", "/moved", std::nullopt, std::nullopt}));

  // A missing row and a never-set choice both read as none; setters on missing rows are no error.
  EXPECT_EQ(*workspaces_->workspace_worktree_choice("ws:local:/0"), std::nullopt);
  EXPECT_EQ(*workspaces_->workspace_worktree_choice("nope"), std::nullopt);
  EXPECT_TRUE(workspaces_->set_workspace_label("nope", "x").ok());

  // Text in the time column breaks one row only, yet the whole listing fails instead of leaving
  // that workspace out.
  raw_->exec("UPDATE workspace SET hidden_at = 'soon' WHERE id = 'ws:local:/0'");
  auto bad = workspaces_->list_workspaces();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ctx(bad.error()), "listing workspaces");
}

// The path is the key: the second call for /w/a replaces 42000 and 10 with 39000 and 20, so three
// blocks remain and not four. Their order follows the base, whatever the insertion order.
TEST_F(DbTest, PortBlocksOrderByBaseAndReplaceByPath) {
  EXPECT_TRUE(workspaces_->port_blocks()->empty());
  ASSERT_TRUE(workspaces_->set_port_block("/w/b", 41000, 10).ok());
  ASSERT_TRUE(workspaces_->set_port_block("/w/a", 42000, 10).ok());
  ASSERT_TRUE(workspaces_->set_port_block("/w/c", 40000, 5).ok());
  ASSERT_TRUE(workspaces_->set_port_block("/w/a", 39000, 20).ok());
  auto blocks = workspaces_->port_blocks();
  ASSERT_TRUE(blocks.ok());
  EXPECT_EQ(*blocks, (std::vector<PortBlock>{{"/w/a", 39000, 20}, {"/w/c", 40000, 5}, {"/w/b", 41000, 10}}));
  ASSERT_TRUE(workspaces_->delete_port_block("/w/c").ok());
  // Deleting a path that has no block is no error.
  ASSERT_TRUE(workspaces_->delete_port_block("/none").ok());
  EXPECT_EQ(workspaces_->port_blocks()->size(), 2u);
  // A value this program never writes keeps its low 16 bits.
  raw_->exec("UPDATE worktree_port_block SET base = 65536 + 7 WHERE path = '/w/a'");
  // The stored base is 65543, and 65543 - 65536 = 7 is what reads back. Sorting still uses the
  // stored number, so the block comes after 41000 and is found at the back.
  EXPECT_EQ(workspaces_->port_blocks()->back(), (PortBlock{"/w/a", 7, 20}));
  raw_->exec("UPDATE worktree_port_block SET size = 'x' WHERE path = '/w/a'");
  auto bad = workspaces_->port_blocks();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ctx(bad.error()), "listing port blocks");
}

TEST_F(DbTest, TaskRowsStoreWhatTheyAreGiven) {
  // The newer task goes in first, so the listing further down can only put t1 first by sorting on
  // creation time.
  ASSERT_TRUE(tasks_->insert_task("t2", "ws", "queued", "{\"p\":1}", 200).ok());
  ASSERT_TRUE(tasks_->insert_task("t1", "ws", "queued", "{}", 100).ok());
  EXPECT_FALSE(tasks_->insert_task("t1", "ws", "queued", "{}", 100).ok());
  auto t = tasks_->get_task("t2");
  ASSERT_TRUE(t.ok() && t->has_value());
  // A new task starts with its update time equal to its creation time, no worktree, no error and
  // zero retries.
  EXPECT_EQ(**t, (TaskRow{"t2", "ws", std::nullopt, std::nullopt, std::nullopt, "queued", "{\"p\":1}", 200, 200,
                          std::nullopt, 0}));
  EXPECT_EQ(*tasks_->get_task("missing"), std::nullopt);

  ASSERT_TRUE(tasks_->update_task_status("t2", "failed", 300, "boom").ok());
  // A status update without an error clears the old one: "boom" must be gone in the row checked
  // below.
  ASSERT_TRUE(tasks_->update_task_status("t2", "running", 400, std::nullopt).ok());
  // Updating a task that does not exist succeeds and creates nothing; the listing below still has
  // two rows.
  ASSERT_TRUE(tasks_->update_task_status("missing", "running", 400, std::nullopt).ok());
  ASSERT_TRUE(tasks_->update_task_worktree("t2", "wt1", "/w/t2", "task/t2").ok());
  ASSERT_TRUE(tasks_->increment_task_retries("t2").ok());
  ASSERT_TRUE(tasks_->increment_task_retries("t2").ok());
  t = tasks_->get_task("t2");
  // The update time is 400, from the last status change. Setting the worktree and counting retries
  // leave it alone.
  EXPECT_EQ(**t, (TaskRow{"t2", "ws", "wt1", "/w/t2", "task/t2", "running", "{\"p\":1}", 200, 400, std::nullopt, 2}));

  // A row with no update time reads as last updated when it was created, here 100.
  raw_->exec("UPDATE task SET updated_at = NULL WHERE id = 't1'");
  auto list = tasks_->list_tasks();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "t1");  // oldest first
  EXPECT_EQ((*list)[0].updated_at, 100);

  raw_->exec("UPDATE task SET retries = 'many' WHERE id = 't1'");
  auto bad = tasks_->list_tasks();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ctx(bad.error()), "listing tasks");
  // The list and the single lookup both refuse the bad row, each under its own phrase.
  auto bad_get = tasks_->get_task("t1");
  ASSERT_FALSE(bad_get.ok());
  EXPECT_EQ(ctx(bad_get.error()), "querying task");
}

// The first event has time 500 and the second 100, so sorting by time would swap them. The event
// of task "other" must not appear.
TEST_F(DbTest, TaskEventsComeInInsertionOrder) {
  EXPECT_TRUE(tasks_->list_task_events("t")->empty());
  ASSERT_TRUE(tasks_->insert_task_event("e1", "t", 500, "started", std::nullopt).ok());
  ASSERT_TRUE(tasks_->insert_task_event("e2", "t", 100, "note", "earlier at").ok());
  ASSERT_TRUE(tasks_->insert_task_event("e3", "other", 1, "x", std::nullopt).ok());
  auto ev = tasks_->list_task_events("t");
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(*ev, (std::vector<TaskEventRow>{{"e1", "t", "started", 500, std::nullopt},
                                            {"e2", "t", "note", 100, "earlier at"}}));
}

TEST_F(DbTest, ProcessRowsUpsertAndRemoveByPid) {
  EXPECT_TRUE(processes_->list_processes()->empty());
  ASSERT_TRUE(processes_->record_process("s1", 10, 10, "h1", 1000).ok());
  // A session has at most one process row, so recording s1 again replaces pid 10 with pid 20.
  ASSERT_TRUE(processes_->record_process("s1", 20, 21, "h2", 2000).ok());
  EXPECT_EQ(*processes_->list_processes(), (std::vector<ProcessRow>{{"s1", 20, 21, "h2", 2000}}));
  // Removal by pid does nothing when the row holds another pid. A late clean-up for old process 10
  // therefore cannot remove the row of its successor, 20.
  ASSERT_TRUE(processes_->remove_process_if_pid("s1", 10).ok());
  EXPECT_EQ(processes_->list_processes()->size(), 1u);
  ASSERT_TRUE(processes_->remove_process_if_pid("s1", 20).ok());
  EXPECT_TRUE(processes_->list_processes()->empty());
  ASSERT_TRUE(processes_->record_process("s2", 1, 1, "h", 1).ok());
  ASSERT_TRUE(processes_->remove_process("s2").ok());
  ASSERT_TRUE(processes_->remove_process("s2").ok());
  EXPECT_TRUE(processes_->list_processes()->empty());

  // A pid outside 32 bits fails the whole listing rather than shortening it.
  ASSERT_TRUE(processes_->record_process("a", 1, 1, "h", 1).ok());
  // 4294967296 is 2^32, one more than 32 bits can hold. Row a is still good, but the listing must
  // fail because of row b.
  raw_->exec("INSERT INTO process VALUES ('b', 4294967296, 1, 'h', 1)");
  auto bad = processes_->list_processes();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ctx(bad.error()), "listing processes");
}

TEST_F(DbTest, SettingsStoreTextAndReadByEachKeysRule) {
  // With nothing stored, the store reports no value and each reader supplies its own default.
  EXPECT_EQ(*settings_->get_setting("keep_awake"), std::nullopt);
  EXPECT_EQ(read_keep_awake(*settings_), "while_agents_run");
  EXPECT_TRUE(read_continue_at_reset(*settings_));
  EXPECT_FALSE(read_switch_accounts_on_limit(*settings_));

  ASSERT_TRUE(settings_->set_setting("keep_awake", "\"never\"").ok());
  // The text is kept exactly as given, outer blanks included, and replaces the earlier value. The
  // reader parses it as JSON, so the blanks do not matter to it.
  ASSERT_TRUE(settings_->set_setting("keep_awake", " \"always\" ").ok());
  EXPECT_EQ(*settings_->get_setting("keep_awake"), std::optional<std::string>(" \"always\" "));
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM setting"), "1");
  EXPECT_EQ(read_keep_awake(*settings_), "always");

  // One stored text is given to all three readers, because each has its own rule for what counts
  // as a valid value.
  struct Case {
    std::optional<std::string> stored;
    std::string_view keep_awake;
    bool continue_at_reset;
    bool switch_accounts;
  };
  // The keep-awake reader wants a JSON string it knows and otherwise uses its default. The other
  // two compare the exact text: only "false" turns continuing off and only "true" turns switching
  // on. That is why " true" with a leading blank switches nothing on.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "while_agents_run", true, false},
           {"\"never\"", "never", true, false},
           {"always", "while_agents_run", true, false},  // not JSON
           {"\"sometimes\"", "while_agents_run", true, false},
           {"false", "while_agents_run", false, false},
           {"False", "while_agents_run", true, false},
           {"0", "while_agents_run", true, false},
           {"true", "while_agents_run", true, true},
           {"1", "while_agents_run", true, false},
           {" true", "while_agents_run", true, false},
       }) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    EXPECT_EQ(keep_awake_from(c.stored), c.keep_awake);
    EXPECT_EQ(continue_at_reset_from(c.stored), c.continue_at_reset);
    EXPECT_EQ(switch_accounts_on_limit_from(c.stored), c.switch_accounts);
  }

  // A value of another storage class fails the read, and the reader falls back.
  raw_->exec("UPDATE setting SET value = x'01' WHERE key = 'keep_awake'");
  auto bad = settings_->get_setting("keep_awake");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ctx(bad.error()), "reading setting");
  // The store reports the failed read, but this reader hides it behind the default, so its callers
  // see no error.
  EXPECT_EQ(read_keep_awake(*settings_), "while_agents_run");
}

// Muting twice and unmuting something never muted both succeed. The list is sorted by name, so "a"
// comes before "s" although it was muted later.
TEST_F(DbTest, PushMutes) {
  EXPECT_FALSE(*push_->push_muted("s"));
  ASSERT_TRUE(push_->set_push_mute("s", true).ok());
  ASSERT_TRUE(push_->set_push_mute("s", true).ok());
  ASSERT_TRUE(push_->set_push_mute("a", true).ok());
  EXPECT_TRUE(*push_->push_muted("s"));
  EXPECT_EQ(*push_->list_push_mutes(), (std::vector<std::string>{"a", "s"}));
  ASSERT_TRUE(push_->set_push_mute("s", false).ok());
  ASSERT_TRUE(push_->set_push_mute("never", false).ok());
  EXPECT_FALSE(*push_->push_muted("s"));
}

// Builds an unmuted row with creation time 1000 and a grant derived from the id. The checks below
// rely on these fixed values to see which fields a second write changed.
PushDeviceRow device(std::string id, std::string source, std::string label = "phone") {
  return PushDeviceRow{id, "ios", "grant-" + id, label, "host", source, {0, 1, 2}, false, 1000};
}

TEST_F(DbTest, PushDeviceUpsertGivesAccountRowsPrecedence) {
  ASSERT_TRUE(push_->upsert_push_device(device("d1", "direct")).ok());
  ASSERT_TRUE(push_->set_push_device_muted("d1", true).ok());
  // A direct re-registration updates the label and keeps muted.
  auto again = device("d1", "direct", "renamed");
  // The new creation time must be ignored: the row keeps 1000 from its first registration.
  again.created_at = 5000;
  ASSERT_TRUE(push_->upsert_push_device(again).ok());
  auto list = push_->list_push_devices();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].label, "renamed");
  EXPECT_TRUE((*list)[0].muted);
  EXPECT_EQ((*list)[0].created_at, 1000);

  // The account takes the row over; a later direct write to it changes nothing and still succeeds.
  auto acct = device("d1", "account", "from account");
  // A different key lets the check below show that the account's write replaced the key as well as
  // the label and source. The muted flag still carries over.
  acct.pubkey = {9};
  ASSERT_TRUE(push_->upsert_push_device(acct).ok());
  ASSERT_TRUE(push_->upsert_push_device(device("d1", "direct", "direct again")).ok());
  list = push_->list_push_devices();
  EXPECT_EQ((*list)[0].label, "from account");
  EXPECT_EQ((*list)[0].source, "account");
  EXPECT_EQ((*list)[0].pubkey, std::vector<std::uint8_t>{9});
  EXPECT_TRUE((*list)[0].muted);

  // The answer says whether the row exists, not whether the flag changed: it was already muted and
  // this is still true.
  EXPECT_TRUE(*push_->set_push_device_muted("d1", true));  // exists, even unchanged
  EXPECT_FALSE(*push_->set_push_device_muted("nope", true));
  EXPECT_FALSE(*push_->delete_push_device("nope"));
  EXPECT_TRUE(*push_->delete_push_device("d1"));

  // An empty key stays a BLOB; text in the column fails the listing.
  auto empty_key = device("d2", "direct");
  // An empty key must be stored as a zero-length BLOB and read back as an empty vector, not fail
  // the way text does below.
  empty_key.pubkey.clear();
  ASSERT_TRUE(push_->upsert_push_device(empty_key).ok());
  EXPECT_TRUE(push_->list_push_devices()->front().pubkey.empty());
  raw_->exec("UPDATE push_device SET pubkey = 'text' WHERE device_id = 'd2'");
  auto bad = push_->list_push_devices();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ctx(bad.error()), "listing push devices");
}

// The answer tells whether anything was written, so a repeated sync of the same list must return
// false. Devices absent from the list lose their account rows, while rows with source "direct"
// stay unless the list names them.
TEST_F(DbTest, AccountPushDeviceSyncReportsWhetherItWrote) {
  ASSERT_TRUE(push_->upsert_push_device(device("direct1", "direct")).ok());
  ASSERT_TRUE(push_->upsert_push_device(device("shared", "direct")).ok());
  // Muted while still a direct row, so the later check can show that the flag survives the account
  // taking the row over.
  ASSERT_TRUE(push_->set_push_device_muted("shared", true).ok());

  // The source given with a device does not matter: the sync writes "account".
  std::vector<PushDeviceRow> list{device("a1", "direct"), device("shared", "account", "acct label")};
  EXPECT_TRUE(*push_->sync_account_push_devices(list));
  EXPECT_FALSE(*push_->sync_account_push_devices(list));

  auto rows = *push_->list_push_devices();
  std::map<std::string, PushDeviceRow> by_id;
  // Indexed by device id so that the checks below do not depend on the order of the listing.
  for (auto& r : rows) by_id[r.device_id] = r;
  EXPECT_EQ(by_id["a1"].source, "account");
  EXPECT_EQ(by_id["shared"].source, "account");
  EXPECT_EQ(by_id["shared"].label, "acct label");
  EXPECT_TRUE(by_id["shared"].muted);  // kept
  EXPECT_EQ(by_id["direct1"].source, "direct");

  // Differences only in muted or created_at are not writes.
  list[0].muted = true;
  list[0].created_at = 99;
  EXPECT_FALSE(*push_->sync_account_push_devices(list));

  // A dropped device goes; direct rows stay; an empty list removes every account row.
  EXPECT_TRUE(*push_->sync_account_push_devices({list[1]}));
  // a1 was dropped from the list and removed, which leaves shared and direct1.
  EXPECT_EQ(push_->list_push_devices()->size(), 2u);
  // This also removes shared, which began as a direct row. Once the account has taken a row over,
  // it goes with the account's rows and does not turn back into a direct one.
  EXPECT_TRUE(*push_->sync_account_push_devices({}));
  EXPECT_FALSE(*push_->sync_account_push_devices({}));
  rows = *push_->list_push_devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device_id, "direct1");

  EXPECT_TRUE(*push_->sync_account_push_devices({device("x", "account"), device("y", "account")}));
  // Returns how many rows were removed: x and y the first time, none the second. The direct row is
  // not counted or touched.
  EXPECT_EQ(*push_->delete_account_push_devices(), 2u);
  EXPECT_EQ(*push_->delete_account_push_devices(), 0u);
  EXPECT_EQ(push_->list_push_devices()->size(), 1u);
}

TEST_F(DbTest, AFailedAccountSyncLeavesTheTableAsItWas) {
  // This row is missing from the list synced below, so a sync that went through would remove it.
  // Its survival shows that the failure undid everything.
  ASSERT_TRUE(push_->upsert_push_device(device("old", "account")).ok());
  // A trigger makes the second device's write fail after the first one went in.
  raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON push_device WHEN NEW.device_id = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = push_->sync_account_push_devices({device("good", "account"), device("bad", "account")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ctx(r.error()), "syncing account push device");
  // Neither the removal of old nor the insert of good may remain, so the sync has to apply as one
  // unit.
  auto rows = *push_->list_push_devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device_id, "old");
}

}  // namespace
}  // namespace qz::core::db

namespace qz::core::db {
namespace {

using testing::DbTest;

// The id decides which row an upsert changes, while deletion goes by path.
TEST_F(DbTest, WorktreeRowsUpsertByIdAndDeleteByPath) {
  WorktreeFields w{"wt1", "feature", "/repo/.wt/one", "main", "active"};
  ASSERT_TRUE(workspaces_->upsert_worktree("ws:local:/repo", w).ok());
  w.status = "dirty";
  ASSERT_TRUE(workspaces_->upsert_worktree("ws:local:/repo", w).ok());
  // Count and status are checked in one string. The bare status column is well defined only
  // because a single row is left; had the upsert added a second, the count would give it away.
  EXPECT_EQ(raw_->one("SELECT COUNT(*) || status FROM worktree"), "1dirty");
  // A path that is not UTF-8 is stored with U+FFFD in place of the bad byte.
  WorktreeFields bad{"wt2", "b", std::string("/repo/\xff"), "main", "missing"};
  ASSERT_TRUE(workspaces_->upsert_worktree("ws:local:/repo", bad).ok());
  // The three bytes EF BF BD are the UTF-8 form of U+FFFD, so one bad byte becomes three in the
  // stored path.
  EXPECT_EQ(raw_->one("SELECT path FROM worktree WHERE id = 'wt2'"), "/repo/\xef\xbf\xbd");
  ASSERT_TRUE(workspaces_->delete_worktree("/repo/.wt/one").ok());
  // Only wt2 is left, since its path differs from the deleted one.
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM worktree"), "1");
}

}  // namespace
}  // namespace qz::core::db
