/*
 * Gives each test its own engine and store, with helpers that create tasks, force a state and read
 * events back. SetUp follows a fixed order: the repository, the lock on the data folder, the
 * database in that folder, then the engine, which takes over the lock.
 */
#pragma once
// A task engine over a real database file and a real git repository "repo" (branch main, one commit).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.hpp"
#include "core/db/tasks.hpp"
#include "core/tasks/engine.hpp"
#include "core/git/git_fixture.hpp"

namespace qz::core::tasks::testing {

class TaskTest : public qz::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    data = tmp.path() / "data";
    auto lock = acquire_lock(data);
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    auto opened = db::Db::open(data / "qz.sqlite3");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    db = std::make_shared<db::TaskStore>(*opened);
    engine = std::make_unique<TaskEngine>(data, std::move(*lock), db, worktree::WorktreeManager(data / "worktrees"));
  }

  TaskSpec spec(std::vector<std::string> setup = {}) const {
    TaskSpec s;
    s.workspace = repo.string();
    s.base_ref = "main";
    s.prompt = "do it";
    s.setup_commands = std::move(setup);
    s.harness = protocol::ids::Harness::claude_code;
    return s;
  }
  Task make(std::vector<std::string> setup = {}) {
    auto t = engine->create(spec(std::move(setup)));
    EXPECT_TRUE(t.ok()) << t.error().to_string();
    return *t;
  }
  // Forces a stored state, as a crashed daemon might have left it.
  void force(const std::string& id, TaskState s) {
    // Writes to the store directly, not through the engine.
    ASSERT_TRUE(db->update_task_status(id, stored_name(s), now_ms(), std::nullopt).ok());
  }
  // Lists each event as its kind, plus a space and the detail if it has one. An empty kind selects
  // all events.
  std::vector<std::string> details(const std::string& id, const std::string& kind = "") {
    std::vector<std::string> out;
    auto events = engine->events(id);
    EXPECT_TRUE(events.ok());
    if (!events.ok()) return out;
    for (auto& e : *events)
      if (kind.empty() || e.kind == kind) out.push_back(e.kind + (e.detail ? " " + *e.detail : ""));
    return out;
  }
  // Unwraps twice, so the id must name an existing task.
  Task get(const std::string& id) { return **engine->get(id); }

  std::filesystem::path data;
  std::shared_ptr<db::TaskStore> db;
  // Declared last and therefore destroyed first, before the fixture lets go of the store.
  std::unique_ptr<TaskEngine> engine;
};

}  // namespace qz::core::tasks::testing
