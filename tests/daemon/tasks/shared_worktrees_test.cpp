// The task runner the daemon opens makes its worktrees with the chats' worktree service: a task preparing
// its worktree while a chat makes one in the same repository, against real git.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/git/git_fixture.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/engine/worktrees/store.hpp"
#include "daemon/tasks/runner.hpp"
#include "daemon/app/daemon.hpp"

namespace qz::tasks {
namespace {

namespace fs = std::filesystem;
using core::tasks::TaskState;

class SharedWorktreesTest : public engine::testing::EngineTest {
 protected:
  SharedWorktreesTest() {
    qz::testing::isolate_git();
    // Task and chat are both given this one spelling of the path, the task as its workspace and
    // the chat as the repository and the text its workspace id is made from.
    repo = fs::canonical(dir.path()) / "repo";
    fs::create_directories(repo);
    // The commit is needed because the tasks start their branches from main, and a branch without
    // a commit cannot be a start point.
    qz::testing::sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  }
  ~SharedWorktreesTest() override {
    // Still null when opening the runner failed and the test ended there.
    if (runner) run(runner->stop());
  }

  // How often git lists a linked worktree at `p`.
  std::size_t listed(const fs::path& p) {
    const std::string list = qz::testing::sh(repo, "git worktree list --porcelain");
    // The line feed makes the whole line match, so a path ending in task-1 is not counted again
    // for one ending in task-10.
    const std::string line = "worktree " + p.native() + "\n";
    std::size_t n = 0;
    for (auto at = list.find(line); at != std::string::npos; at = list.find(line, at + 1)) ++n;
    return n;
  }

  fs::path repo;
  std::shared_ptr<TaskRunner> runner;
};

TEST_F(SharedWorktreesTest, ATaskAndAChatMakeWorktreesInOneRepositoryAtOnce) {
  auto opened = app::open_tasks(engine, std::make_shared<core::db::TaskStore>(db));
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  runner = *opened;
  auto store = engine->worktrees().store();
  std::vector<fs::path> made;
  for (int round = 0; round < 4; ++round) {
    core::tasks::TaskSpec spec;
    spec.workspace = repo.string();
    spec.branch = "task-" + std::to_string(round);
    spec.base_ref = "main";
    spec.prompt = "go";
    auto task = runner->engine().create(spec);
    ASSERT_TRUE(task.ok()) << task.error().to_string();
    ASSERT_TRUE(runner->engine().enqueue(task->id).ok());

    // Neither thread gets past the latch until both have arrived, so each round starts the two
    // creations together instead of one after the other.
    std::latch go(2);
    // Written by the chat thread and read here only after the join, which is why it needs no lock.
    Result<std::pair<core::worktree::WorktreeInfo, std::optional<worktrees::FreshWorktree>>> chat = Error("not run");
    std::thread chat_thread([&] {
      go.arrive_and_wait();
      chat = store->create_or_reuse(repo, worktrees::workspace_id(repo.native()), "chat-" + std::to_string(round),
                                    std::nullopt);
      // The second part can be empty, so it is moved into the store only when set; the checks
      // below read just the first part.
      if (chat.ok() && chat->second) store->keep(std::move(*chat->second));
    });
    go.arrive_and_wait();
    auto prepared = runner->engine().prepare_execution(task->id, 0);
    // Joined before any assertion, since a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    chat_thread.join();

    ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
    // An ok result and a running task are checked apart, with the task's last error printed if it
    // ended in another state.
    EXPECT_EQ(prepared->state, TaskState::running) << prepared->last_error.value_or("");
    ASSERT_TRUE(chat.ok()) << chat.error().to_string();
    ASSERT_TRUE(prepared->worktree_path);
    made.push_back(*prepared->worktree_path);
    made.push_back(chat->first.path);
  }
  // Checked after the last round, so a worktree that a later round removed or unlisted would show
  // up too.
  for (const auto& p : made) {
    EXPECT_TRUE(fs::is_directory(p)) << p;
    EXPECT_EQ(listed(p), 1u) << p;
  }
  // Each under the chats' store, and nothing beyond the eight and the main checkout.
  for (const auto& p : made) EXPECT_TRUE(p.string().starts_with(store->manager().root().string())) << p;
  EXPECT_EQ(qz::testing::sh_trim(repo, "git worktree list --porcelain | grep -c '^worktree '"), "9");
}

}  // namespace
}  // namespace qz::tasks
