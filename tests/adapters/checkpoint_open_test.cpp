// Opening a chat's checkpoint store: the repository it makes or refreshes, the managed info files, the
// stale index.lock and garbage-collection steps, and the work trees it refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include "adapters/checkpoint/lock.hpp"
#include "adapters/checkpoint/managed_files.hpp"
#include "adapters/checkpoint/work_tree.hpp"
#include "sys/user.hpp"
#include "checkpoint_fixture.hpp"

namespace qz::adapters::checkpoint::testing {
namespace {

using ::testing::HasSubstr;

// Checks how a checkpoint store is opened, against real git repositories and real folders under a
// temporary directory. One group of tests opens the store through the fixture and then inspects
// what lies on disk: modes, inodes, file contents and captured log lines. The other group works on
// work trees that must be refused, first by calling the decision function directly and then
// through a whole open, which must leave no trace. Many tests set up a state, open again, and
// compare with what was noted before, so the order of steps within a test matters.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST_F(CheckpointTest, FirstOpenMakesABareRepositoryWithTheManagedFiles) {
  auto cp = open_store();
  ASSERT_TRUE(cp.store);
  EXPECT_EQ(cp.store->git_dir, fs::canonical(store_path));
  EXPECT_EQ(cp.store->work_tree, fs::canonical(work));
  EXPECT_EQ(trimmed(store_git("rev-parse --is-bare-repository")), "true");
  // No template: no sample hooks, no description.
  EXPECT_FALSE(fs::exists(store_path / "hooks"));
  EXPECT_FALSE(fs::exists(store_path / "description"));
  EXPECT_EQ(read_file(store_path / "info" / "exclude"), kManagedExclude);
  EXPECT_EQ(read_file(store_path / "info" / "attributes"), kManagedAttributes);
  // The exact byte counts pin both constants, so a change to either text has to change its number
  // here too.
  EXPECT_EQ(kManagedExclude.size(), 212u);
  EXPECT_EQ(kManagedAttributes.size(), 192u);
  // cat-file -e prints nothing and reports through its exit status whether the object is in the
  // store.
  sh(tmp.path(), "git --git-dir='" + store_path.native() + "' cat-file -e " + std::string(kEmptyBlob));
  // The session folders it had to make are private.
  EXPECT_EQ(stat_of(store_path.parent_path()).st_mode & 07777, 0700u);
}

// Every entry below `root` whose mode gives the group or others anything, with its mode.
std::vector<std::string> not_owner_only(const fs::path& root) {
  std::vector<std::string> out;
  // The iterator yields what is below root but not root itself, so callers check root's own mode
  // separately.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat looks at a link itself rather than its target. On Linux a link's mode is 0777, so any
    // link in the store would be listed.
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    // 077 selects the group and other bits: 0700 and 0600 give 0 and pass, 0644 gives 044 and is
    // listed. The mode is appended in decimal, so 0644 shows as 420.
    if (st.st_mode & 077)
      out.push_back(fs::relative(it->path(), root).native() + " " + std::to_string(st.st_mode & 07777));
  }
  return out;
}

// The usual umask for one test: what git and the store write must not follow it.
class WithUmask {
 public:
  // The umask belongs to the whole process and is inherited by children, so git commands started
  // in the test run under it too. The destructor puts the old one back even when an ASSERT returns
  // early.
  explicit WithUmask(mode_t mask) : old_(::umask(mask)) {}
  ~WithUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(CheckpointTest, EverythingTheStoreHoldsIsOwnerOnlyWhateverTheUmask) {
  WithUmask usual(022);
  make_file(work / "a.txt", "one\n");
  make_file(work / "node_modules" / "m.js", "ignored\n");
  {
    // This handle ends with the block, before the collection below runs on the same store.
    auto cp = open_store();
    ASSERT_TRUE(snapshot(cp, "t-1").ok());
    make_file(work / "a.txt", "two\n");
    make_file(work / "b.txt", "new\n");
    ASSERT_TRUE(snapshot(cp, "t-2").ok());
    // An uncovered path makes the restore build its scratch index.
    auto r = restore(cp, "t-1");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  // A collection packs what the snapshots wrote loose.
  store_git("gc --quiet");
  // Modes are judged after this further open, not straight after the collection.
  open_store();
  EXPECT_EQ(not_owner_only(store_path.parent_path()), std::vector<std::string>{});
  EXPECT_EQ(stat_of(store_path).st_mode & 07777, 0700u);
  // The workspace is the user's: what a restore writes there follows the umask as any program's files do.
  EXPECT_EQ(stat_of(work / "a.txt").st_mode & 07777, 0644u);
}

TEST_F(CheckpointTest, AStoreMadeWithTheUmasksModesIsMadeOwnerOnly) {
  WithUmask usual(022);
  make_file(work / "a.txt", "one\n");
  fs::create_directories(store_path.parent_path());
  // Plain git makes this repository under umask 022, with one loose object in it, so folders and
  // files start out readable by others.
  sh(tmp.path(), "git init -q --bare '" + store_path.native() + "' && mkdir -p '" + store_path.native() +
                     "/info' && "
                     "echo x | git --git-dir='" +
                     store_path.native() + "' hash-object -w --stdin");
  // Guards the test itself: if the prepared store were already private, the check after opening
  // would pass without proving anything.
  ASSERT_NE(not_owner_only(store_path), std::vector<std::string>{});
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  EXPECT_EQ(not_owner_only(store_path), std::vector<std::string>{});
  EXPECT_EQ(stat_of(store_path).st_mode & 07777, 0700u);
  // Without -w, hash-object just computes the id. It matches the object written before the open,
  // which must still be readable after the modes changed.
  EXPECT_EQ(trimmed(store_git("cat-file -p $(echo x | git hash-object --stdin)")), "x");
}

TEST_F(CheckpointTest, OpeningAgainRewritesNothingButUndoesHandEdits) {
  open_store();
  const auto exclude = store_path / "info" / "exclude";
  const auto attributes = store_path / "info" / "attributes";
  const auto before = stat_of(exclude);
  const auto before_attr = stat_of(attributes);
  auto again = open_store();
  ASSERT_TRUE(again.store);
  const auto after = stat_of(exclude);
  // Two ways of rewriting are caught: replacing the file by a rename gives a new inode, and
  // writing in place moves the modification time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(stat_of(attributes).st_ino, before_attr.st_ino);

  // Covers both kinds of damage, a file with other content and a file that is gone. Left in place,
  // this pattern would make git ignore every untracked path.
  write_file(exclude, "*\n");
  fs::remove(attributes);
  open_store();
  EXPECT_EQ(read_file(exclude), kManagedExclude);
  EXPECT_EQ(read_file(attributes), kManagedAttributes);
  for (const auto& entry : fs::directory_iterator(store_path / "info"))
    EXPECT_THAT(entry.path().filename().native(), ::testing::Not(HasSubstr(".tmp-")));
}

TEST_F(CheckpointTest, OpeningClearsAStaleIndexLockOnly) {
  open_store();
  const auto lock_file = store_path / "index.lock";
  // The young lock survives and the older one below goes, so the age limit lies between the two
  // values. A young lock may belong to a git process still at work.
  aged_file(lock_file, 5);
  ASSERT_TRUE(open_store().store);
  EXPECT_TRUE(fs::exists(lock_file));
  aged_file(lock_file, 120);
  ASSERT_TRUE(open_store().store);
  EXPECT_FALSE(fs::exists(lock_file));
  // A count of one shows that the open which kept the young lock logged no removal.
  EXPECT_EQ(LogCapture::get().count({"WARN", "checkpoint: removed stale index.lock"}), 1u);
}

TEST_F(CheckpointTest, AFailedCollectionIsOnlyAWarning) {
  open_store();
  // Enough loose objects for an automatic collection, and the collection's lock taken.
  fs::create_directories(store_path / "objects" / "17");
  // git estimates the number of loose objects from the folder objects/17 alone. With its default
  // gc.auto of 6700 it collects above (6700 + 255) / 256 = 27 files there, and 40 exceeds that.
  for (int i = 0; i < 40; ++i) {
    // A loose SHA-1 object's file name has 38 hex digits after the two of its folder; the 39th
    // byte is the terminating NUL. Names of another length would not be counted.
    char name[39];
    std::snprintf(name, sizeof name, "%038d", i);
    write_file(store_path / "objects" / "17" / name, "junk");
  }
  // git takes gc.pid by creating this file exclusively, so its presence makes the collection die
  // with status 128.
  write_file(store_path / "gc.pid.lock", "");
  auto cp = open_store();
  EXPECT_TRUE(cp.store);
  EXPECT_EQ(LogCapture::get().count({"WARN", "qz::adapters::checkpoint", "checkpoint: gc --auto failed",
                                     "git gc --auto failed (exit status: 128)"}),
            1u);
}

TEST_F(CheckpointTest, OpensOfOneOrTwoStoresAtOnceAllSucceed) {
  const auto other_work = tmp.path() / "ws2";
  fs::create_directories(other_work);
  const auto other_store = tmp.path() / "data" / "sessions" / "s-2" / "checkpoints.git";
  auto results = rt::block_on(runtime, [&]() -> rt::awaitable<std::vector<bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::TaskGroup group;
    std::vector<rt::JoinHandle<Result<Checkpoints>>> tasks;
    // All four opens are spawned before the first join, so they can overlap: three on the same
    // store and, below, one on another.
    for (int i = 0; i < 3; ++i) tasks.push_back(group.spawn(ex, Checkpoints::open(store_path, work)));
    tasks.push_back(group.spawn(ex, Checkpoints::open(other_store, other_work)));
    std::vector<bool> out;
    // Joining in spawn order keeps the results in that order, so the fourth value belongs to the
    // other store.
    for (auto& t : tasks) {
      auto r = co_await t.join();
      out.push_back(r.ok());
    }
    co_return out;
  });
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(read_file(store_path / "info" / "exclude"), kManagedExclude);
}

// Work trees a restore could damage beyond the chat's own work.
class CheckpointRefusal : public CheckpointTest {
 protected:
  void SetUp() override {
    CheckpointTest::SetUp();
    // Creates users and users/me on the way, so the alias made next has a target that exists.
    fs::create_directories(home / "project");
    fs::create_directory_symlink(tmp.path() / "users", tmp.path() / "alias");
  }
  std::string refusal(const fs::path& work_tree, const fs::path& git_dir) {
    auto r = refuse_unsafe_work_tree(work_tree, git_dir);
    return r.ok() ? "accepted" : r.error().to_string();
  }
  static std::string why(const fs::path& w, const std::string& reason) {
    return "checkpoints unavailable for workspace " + w.native() + ": " + reason + ", which a restore would revert";
  }
  // Uses the base fixture's tmp, which is constructed before the members of this class.
  fs::path home = tmp.path() / "users" / "me";
  fs::path state = tmp.path() / "data" / "sessions" / "s-1" / "checkpoints.git";
};

TEST_F(CheckpointRefusal, RootHomeAndTheirAncestorsAndTheStoresOwnFolders) {
  EnvVar home_env("HOME", home.c_str());
  const std::string root = "it is the filesystem root";
  const std::string home_reason = "it is (or contains) the home directory";
  const std::string state_reason = "it contains the gateway's own state (" + state.native() + ")";
  // The table also fixes which reason wins when several apply: "/" contains everything and reports
  // the root, while tmp.path() holds both the home and the state folder and reports the home.
  struct Case {
    fs::path work_tree;
    std::string expected;
  } cases[] = {
      {"/", why("/", root)},
      {"/proc/self/root", why("/proc/self/root", root)},  // the root under another name
      {home, why(home, home_reason)},
      {home.parent_path(), why(home.parent_path(), home_reason)},
      {tmp.path(), why(tmp.path(), home_reason)},
      {tmp.path() / "alias", why(tmp.path() / "alias", home_reason)},  // found by identity
      {home / "project", "accepted"},
      {tmp.path() / "data", why(tmp.path() / "data", state_reason)},
      {state.parent_path(), why(state.parent_path(), state_reason)},
      {state, why(state, state_reason)},
      {work, "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.work_tree, state), c.expected) << c.work_tree;
  // The account's own home directory counts too.
  const auto account_home = sys::home_dir_candidates().back();
  // HOME points into the temporary directory here, so this refusal doesn't come from the variable.
  EXPECT_THAT(refusal(account_home, state), HasSubstr(home_reason));
}

TEST_F(CheckpointRefusal, TheStoreIsFoundUnderAnotherSpellingBeforeItExists) {
  EnvVar home_env("HOME", home.c_str());
  // Just the parent is created. The store has no inode to compare yet, so its nearest existing
  // folder has to stand for it.
  const auto inside = tmp.path() / "users" / "shared" / "checkpoints.git";
  fs::create_directories(inside.parent_path());
  // By name through the alias nothing matches; by identity the folder holding the store does.
  EXPECT_EQ(refusal(tmp.path() / "alias" / "shared", inside),
            why(tmp.path() / "alias" / "shared", "it contains the gateway's own state (" + inside.native() + ")"));
}

TEST_F(CheckpointRefusal, ARefusedOpenCreatesNothingAndTakesNoLock) {
  EnvVar home_env("HOME", home.c_str());
  const auto inner_store = work / ".qz" / "checkpoints.git";
  // Noted before the open, because other tests in the process may have left entries in the
  // registry.
  const auto registered = lock_registry_size();
  auto opened = rt::block_on(runtime, Checkpoints::open(inner_store, work));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().to_string(),
            why(fs::canonical(work),
                "it contains the gateway's own state (" + fs::canonical(work).native() + "/.qz/checkpoints.git)"));
  EXPECT_FALSE(fs::exists(work / ".qz"));
  EXPECT_EQ(lock_registry_size(), registered);

  auto in_home = rt::block_on(runtime, Checkpoints::open(store_path, home));
  ASSERT_FALSE(in_home.ok());
  EXPECT_THAT(in_home.error().to_string(), HasSubstr("it is (or contains) the home directory"));
  // This store lies outside the refused work tree, yet even its parent folder must not be made.
  EXPECT_FALSE(fs::exists(store_path.parent_path()));
}

TEST_F(CheckpointTest, ResolvesPathsThatDoNotExistYet) {
  fs::create_directory_symlink(tmp.path(), tmp.path() / "link");
  // The existing part is resolved through the link and the missing names are appended as they are:
  // link/missing/deeper becomes the real temporary folder plus missing/deeper.
  auto r = resolve_path(tmp.path() / "link" / "missing" / "deeper");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, fs::canonical(tmp.path()) / "missing" / "deeper");
  // A ".." after a missing folder is an error; it is not folded away by name into tmp.path().
  auto up = resolve_path(tmp.path() / "missing" / "..");
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().to_string(), "checkpoint: can't resolve " + (tmp.path() / "missing" / "..").native());
  auto empty = resolve_path("");
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().to_string(), HasSubstr("checkpoint: resolving "));
  // Climbs from a/b to a and then to tmp.path(), the first that exists.
  EXPECT_EQ(nearest_existing(tmp.path() / "a" / "b"), tmp.path());
}

}  // namespace
}  // namespace qz::adapters::checkpoint::testing
