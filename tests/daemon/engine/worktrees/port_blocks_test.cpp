/*
 * Checks how worktrees get blocks of consecutive ports between 41000 and 60000. reserve_port_block
 * drops rows of folders that no longer exist, returns the block a worktree already has, or else
 * steps through candidate blocks past recorded blocks and busy ports. prepare_worktree first asks
 * how many ports the setup wants and turns the result into environment variables. Callers share
 * one mutex, which has to cover both the choice and its recording.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "common/temp_dir.hpp"
#include "daemon/engine/worktrees/port_blocks.hpp"
#include "core/db/workspaces.hpp"
#include "core/db/db.hpp"

namespace se = qz::engine::sessions;
namespace fs = std::filesystem;
using qz::core::db::Db;
using qz::core::db::PortBlock;

namespace {

class PortBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_shared<qz::core::db::WorkspaceStore>(*Db::open(tmp_.path() / "qz.sqlite3"));
    // Canonical because blocks are keyed by resolved path and the tests compare rows with paths
    // built from this root.
    root_ = fs::canonical(tmp_.path());
  }

  fs::path worktree(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }

  static se::BusyPorts busy(std::unordered_set<std::uint16_t> ports) {
    return [ports] { return ports; };
  }

  // Ignores the folder and answers n, so no setup file has to be written.
  static se::SetupPorts asks(std::uint32_t n) {
    return [n](const fs::path&) -> qz::Result<std::uint32_t> { return n; };
  }

  qz::Result<std::uint16_t> reserve(const fs::path& wt, std::uint32_t n, std::unordered_set<std::uint16_t> taken = {}) {
    return se::reserve_port_block(*db_, choosing_, wt, n, busy(std::move(taken)));
  }

  std::vector<PortBlock> rows() { return *db_->port_blocks(); }

  qz::testing::TempDir tmp_;
  std::shared_ptr<qz::core::db::WorkspaceStore> db_;
  // Passed to each reservation; using one mutex for all of them is what keeps parallel choices
  // apart.
  std::mutex choosing_;
  fs::path root_;
};

}  // namespace

// PORT and QUIL_PORT_BASE both carry the first port of the block, and QUIL_WORKTREE is the
// folder's name, not its path.
TEST_F(PortBlocks, FirstBlockAndEnvironment) {
  auto wt = worktree("a");
  auto p = se::prepare_worktree(*db_, choosing_, root_, wt, true, asks(100), busy({}));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->port_base, 41000);
  EXPECT_TRUE(p->created);
  EXPECT_EQ(p->env,
            (se::EnvPairs{{"QUIL_WORKTREE", wt.filename().native()}, {"PORT", "41000"}, {"QUIL_PORT_BASE", "41000"}}));
  EXPECT_EQ(rows(), (std::vector<PortBlock>{{wt.native(), 41000, 100}}));
}

TEST_F(PortBlocks, CandidatesStepByTheBlockSize) {
  ASSERT_TRUE(db_->set_port_block(worktree("other").native(), 41000, 100).ok());
  // Candidates for 150 ports start at 41000, 41150 and so on. The first would cover 41000-41149
  // and overlap the recorded 41000-41099, so the second is taken; the gap from 41100 is not used.
  EXPECT_EQ(*reserve(worktree("a"), 150), 41150);
  ASSERT_TRUE(db_->delete_port_block((root_ / "other").native()).ok());
  ASSERT_TRUE(db_->delete_port_block((root_ / "a").native()).ok());
  // With both rows deleted, just the busy port matters: 41005 lies in 41000-41009, so the next
  // step of 10 wins.
  EXPECT_EQ(*reserve(worktree("b"), 10, {41005}), 41010);
}

TEST_F(PortBlocks, SameWorktreeKeepsItsBlock) {
  auto wt = worktree("a");
  EXPECT_EQ(*reserve(wt, 10), 41000);
  // An existing block is returned as it is, even when more ports are asked for: the row below
  // still has size 10.
  EXPECT_EQ(*reserve(wt, 500), 41000);
  // Named through a symbolic link: the same block key.
  fs::create_directory_symlink(wt, root_ / "alias");
  EXPECT_EQ(*reserve(root_ / "alias", 10), 41000);
  EXPECT_EQ(rows(), (std::vector<PortBlock>{{wt.native(), 41000, 10}}));
}

TEST_F(PortBlocks, BlocksOfDeletedFoldersArePruned) {
  auto gone = worktree("gone");
  EXPECT_EQ(*reserve(gone, 100), 41000);
  // The row outlives the folder until the next reservation, which prunes it and can then give
  // 41000 away again.
  fs::remove(gone);
  auto wt = worktree("a");
  EXPECT_EQ(*reserve(wt, 100), 41000);
  EXPECT_EQ(rows(), (std::vector<PortBlock>{{wt.native(), 41000, 100}}));
}

// The end is exclusive: 41000 to 59999 is exactly 19000 ports, so 19000 fits and 19001 cannot.
TEST_F(PortBlocks, WholeRangeAndExhaustion) {
  EXPECT_EQ(*reserve(worktree("a"), 19000), 41000);
  auto full = reserve(worktree("b"), 1);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "no free block of 1 ports between 41000 and 60000");
  auto big = reserve(worktree("c"), 19001);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "no free block of 19001 ports between 41000 and 60000");
  // One busy port anywhere in the range leaves no room for the whole range.
  fs::remove(root_ / "a");
  auto busy_one = reserve(worktree("d"), 19000, {59999});
  ASSERT_FALSE(busy_one.ok());
  // The row of the removed folder is gone although the reservation failed, so pruning does not
  // depend on success.
  EXPECT_EQ(rows(), std::vector<PortBlock>{});
}

TEST_F(PortBlocks, NoPortsAskedNoBlock) {
  auto p = se::prepare_worktree(*db_, choosing_, root_, worktree("a"), false, asks(0), busy({}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->port_base, std::nullopt);
  // Without a block there are no port variables, so a single one is left.
  EXPECT_EQ(p->env.size(), 1u);
  EXPECT_TRUE(rows().empty());

  // An error while reading the wanted number of ports is passed on with its message unchanged.
  auto failing = [](const fs::path&) -> qz::Result<std::uint32_t> { return qz::Error("parsing worktree.toml"); };
  auto f = se::prepare_worktree(*db_, choosing_, root_, worktree("b"), false, failing, busy({}));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "parsing worktree.toml");
}

// Preparations that run together must not take overlapping blocks: listing the busy ports takes a while,
// which is exactly when another preparation could read the same free table.
TEST_F(PortBlocks, ConcurrentPreparationsGetDisjointBlocks) {
  constexpr int kThreads = 6;
  std::vector<fs::path> wts;
  for (int i = 0; i < kThreads; ++i) wts.push_back(worktree("w" + std::to_string(i)));
  // The delay widens the time between reading the table and recording a block, so a choice made
  // outside the lock would very likely collide.
  auto slow_busy = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::unordered_set<std::uint16_t>{};
  };
  // Each thread writes its own slot, so no lock is needed; a failed reservation leaves its slot
  // empty and is caught after the join.
  std::vector<std::optional<std::uint16_t>> bases(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = se::reserve_port_block(*db_, choosing_, wts[i], 100, slow_busy);
      if (r.ok()) bases[i] = *r;
    });
  for (auto& t : threads) t.join();
  std::set<std::uint16_t> distinct;
  for (const auto& b : bases) {
    ASSERT_TRUE(b);
    distinct.insert(*b);
  }
  // Each block has 100 ports and starts at a multiple of 100 from 41000, so different bases are
  // enough to prove that no blocks overlap.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(kThreads));
}
