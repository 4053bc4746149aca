// The worktree manager's per-repository locks: one lock per repository whichever of its folders names it,
// none shared between repositories, and no entry left once nobody holds or waits.

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "core/git/git_fixture.hpp"
#include "core/worktree/repo_locks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::core::worktree;
using qz::testing::sh;

class RepoLocks : public qz::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    other = fs::canonical(tmp.path()) / "other";
    fs::create_directories(other);
    sh(other, "git init -q -b main && echo x > x.txt && git add x.txt && git commit -qm init");
    sh(repo, "git worktree add -q -b side ../side");
    side = fs::canonical(tmp.path()) / "side";
  }
  fs::path other, side;
};

TEST_F(RepoLocks, RepositoriesLockApartAndLeaveNoEntryBehind) {
  RepositoryLocks locks;
  {
    auto a = locks.lock(repo);
    auto b = locks.lock(other);  // would never return if the two shared a lock
    EXPECT_EQ(locks.size(), 2u);
    std::optional<RepositoryLock> moved(std::move(a));
    EXPECT_EQ(locks.size(), 2u);
  }
  EXPECT_EQ(locks.size(), 0u);
}

// Threads taking the lock through the repository or through its worktree never overlap, and the waits
// between them leave no entry once all are done.
TEST_F(RepoLocks, OneRepositoryOneLockWhicheverFolderNamesIt) {
  RepositoryLocks locks;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        auto held = locks.lock((t + i) % 2 == 0 ? repo : side);
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
