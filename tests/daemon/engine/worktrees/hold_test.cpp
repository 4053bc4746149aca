/*
 * Checks how a chat's worktree setup reports its outcome to those waiting for it. A setup channel
 * is registered in the store, a SetupHold carries the duty to settle it, and run_setup or
 * run_setup_blocking consumes the hold while publishing command events. Waiters read the outcome
 * through wait_setup, and before_prompt turns a failure into a refusal. A failed outcome stays
 * readable until it is forgotten, whereas done and skipped end the entry. A test that wants to see
 * a skip must therefore be waiting before the run starts.
 */
#include "core/db/db.hpp"
#include "daemon/engine/worktrees/hold.hpp"

#include <atomic>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "core/git/git_fixture.hpp"
#include "support/rt_fixture.hpp"

namespace qz::worktrees::hold_testing {
namespace {

namespace fs = std::filesystem;
namespace ev = qz::protocol::events;
namespace items = qz::protocol::items;
using namespace qz::worktrees;
using Kind = SetupStatus::Kind;
using qz::rt::testing::LogCapture;

// Each test gets its own database, store and two plain folders standing for the main checkout and
// the worktree. No git repository is needed, because the setup merely runs commands in folders.
class Hold : public qz::rt::testing::RtTest {
 protected:
  void SetUp() override {
    qz::testing::isolate_git();
    root = fs::canonical(tmp.path());
    db = *qz::core::db::Db::open(root / "qz.sqlite3");
    store = std::make_shared<WorktreeStore>(root / "worktrees", std::make_shared<qz::core::db::WorkspaceStore>(db));
    fs::create_directories(root / "main");
    fs::create_directories(root / "wt");
  }
  // Registers the chat's channel as chat creation does; the hold answers `alive` for the chat.
  SetupHold hold(const std::string& id) {
    auto [tx, rx] = qz::rt::Watch<SetupStatus>::channel({});
    store->add_setup(id, std::move(tx));
    // The callback reads alive when the hold asks, not when it is made, so a test can change the
    // answer while a hold exists.
    return SetupHold(id, store, [this] { return alive.load(); });
  }
  // Appends without a lock; the tests look at events after the run has returned.
  Publish recorder() {
    return [this](ev::EventPayload e) { events.push_back(std::move(e)); };
  }

  qz::testing::TempDir tmp;
  fs::path root;
  std::shared_ptr<qz::core::db::Db> db;
  std::shared_ptr<WorktreeStore> store;
  std::atomic<bool> alive{true};
  std::vector<ev::EventPayload> events;
};

TEST_F(Hold, DroppedUnsettledFailsALiveChatAndForgetsAGoneOne) {
  // Cleared so that the count of exactly one warning below is not disturbed by earlier log lines.
  LogCapture::get().clear();
  { auto h = hold("s-live"); }
  // The hold is already gone when this wait begins, and the failure is still found: a late waiter
  // learns of it too.
  auto st = run(store->wait_setup("s-live"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->kind, Kind::failed);
  EXPECT_EQ(st->failure, "worktree setup stopped before it finished");
  EXPECT_EQ(LogCapture::get().count({"worktree setup ended without an outcome", "s-live"}), 1u);

  // With the chat gone, dropping the hold removes the entry instead of failing it, so the wait
  // yields no value.
  alive = false;
  { auto h = hold("s-gone"); }
  EXPECT_EQ(run(store->wait_setup("s-gone")), std::nullopt);

  // Settled, moved-from: nothing more.
  alive = true;
  {
    auto h = hold("s-done");
    SetupHold moved(std::move(h));
    // Two destructors run after this, one for the moved-from hold and one for the settled hold.
    // The reason surviving below shows that neither overwrote the outcome.
    moved.settle({Kind::failed, "own reason"});
  }
  EXPECT_EQ(run(store->wait_setup("s-done"))->failure, "own reason");
}

// Ports without a command still produce a full item: started, one output delta, completed with
// exit 0. A block of 3 from 41000 ends at 41000 + 3 - 1 = 41002.
TEST_F(Hold, PortsOnlySetupIsOneItemAndDone) {
  Prepared p;
  p.setup = qz::core::worktree_setup::WorktreeSetup{};
  p.setup->ports = 3;
  p.port_base = 41000;
  p.created = true;
  run_setup_blocking(hold("s-1"), root / "main", root / "wt", p, recorder());
  ASSERT_EQ(events.size(), 3u);
  auto& started = std::get<ev::ItemStarted>(events[0]);
  EXPECT_EQ(started.turn, "setup-s-1");
  EXPECT_TRUE(started.item_id.starts_with("i-"));
  EXPECT_EQ(std::get<items::CommandExec>(started.payload),
            (items::CommandExec{"worktree setup", (root / "wt").native(), "", std::nullopt}));
  auto& delta = std::get<ev::ItemDelta>(events[1]);
  EXPECT_EQ(delta.item_id, started.item_id);
  EXPECT_EQ(std::get<items::OutputDelta>(delta.delta).text, "ports 41000-41002 (PORT=41000)\n");
  auto& done = std::get<ev::ItemCompleted>(events[2]);
  EXPECT_EQ(std::get<items::CommandExec>(done.payload).exit, 0);
  EXPECT_EQ(std::get<items::CommandExec>(done.payload).output, "ports 41000-41002 (PORT=41000)\n");
  // Done ends the entry: nothing is left to wait for.
  EXPECT_EQ(run(store->wait_setup("s-1")), std::nullopt);
}

TEST_F(Hold, ReusedWorktreeIsSkippedAndAFailedCommandBlocksPrompts) {
  Prepared p;
  p.setup = qz::core::worktree_setup::WorktreeSetup{};
  p.setup->setup = "echo preparing; exit 3";
  // The worktree existed before, so its setup is not run again: the outcome is skipped and no
  // event is published.
  p.created = false;
  auto h = hold("s-reused");
  auto waiting = spawn(ex(), store->wait_setup("s-reused"));
  // The waiter may start late on a loaded machine; one that starts after the entry ended finds nothing.
  ASSERT_TRUE(qz::testing::eventually([&] { return store->setup_waiters("s-reused") == 1; }));
  run_setup_blocking(std::move(h), root / "main", root / "wt", p, recorder());
  EXPECT_EQ(run(waiting.join())->kind, Kind::skipped);
  EXPECT_TRUE(events.empty());

  // The same preparation, now for a newly created worktree, does run. The command prints
  // "preparing" and exits with 3; the code lands in the completed item and the output becomes the
  // failure text.
  p.created = true;
  run_setup_blocking(hold("s-fails"), root / "main", root / "wt", p, recorder());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<items::CommandExec>(std::get<ev::ItemCompleted>(events.back()).payload).exit, 3);
  auto st = run(store->wait_setup("s-fails"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->kind, Kind::failed);
  EXPECT_EQ(st->failure, "preparing");
  // The refusal puts the stored failure text after a fixed first line. The skipped chat below has
  // no entry left, so its prompt goes through.
  auto refused = run(before_prompt(store, "s-fails"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "worktree setup failed; fix it and start the chat again\npreparing");
  EXPECT_TRUE(run(before_prompt(store, "s-reused")).ok());
  store->forget_setup("s-fails");  // archived: prompts are no longer held
  EXPECT_TRUE(run(before_prompt(store, "s-fails")).ok());
}

// The run asks whether the chat is alive before it starts the command, so no item appears and the
// entry is forgotten.
TEST_F(Hold, ChatGoneBeforeTheRunStartsShowsNothing) {
  alive = false;
  Prepared p;
  p.setup = qz::core::worktree_setup::WorktreeSetup{};
  p.setup->setup = "echo hi";
  p.created = true;
  run_setup_blocking(hold("s-x"), root / "main", root / "wt", p, recorder());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(run(store->wait_setup("s-x")), std::nullopt);
}

TEST_F(Hold, TheSpawnedRunSettles) {
  Prepared p;  // no setup file
  auto h = hold("s-task");
  auto waiting = spawn(ex(), store->wait_setup("s-task"));
  // The run must not begin before the waiter is registered: with no setup the outcome is skipped,
  // which ends the entry and would leave a late waiter with nothing.
  ASSERT_TRUE(qz::testing::eventually([&] { return store->setup_waiters("s-task") == 1; }));
  run(run_setup(std::move(h), root / "main", root / "wt", p, recorder()));
  EXPECT_EQ(run(waiting.join())->kind, Kind::skipped);
}

}  // namespace

}  // namespace qz::worktrees::hold_testing
