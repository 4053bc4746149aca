// Snapshots: what a checkpoint commit captures, what its uncovered record lists, and the recoveries on
// the way (corrupt index, stale lock, nested repositories, files git cannot take).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

#include "adapters/checkpoint/label.hpp"
#include "common/proc_helpers.hpp"
#include "checkpoint_fixture.hpp"

namespace qz::adapters::checkpoint::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

TEST(CheckpointLabels, AcceptsOnlySafeRefNames) {
  const std::string uuid = "t-0b5c4a7e-2f8d-4c1e-9a3b-5d6e7f8a9b0c";
  // 200 characters is the longest label that passes. The rejected list appends one more "a" to
  // this string, so lengths 200 and 201 pin both sides of the bound.
  const std::string long200(200, 'a');
  // "a.lockx" and "a.b.c" are the near misses of the rejected "x.lock" and "a..b": .lock counts
  // only as the ending, and dots only when doubled or at either end.
  for (const std::string& ok : {uuid, long200, std::string("a.lockx"), std::string("a.b.c"), std::string("A_z-9")}) {
    auto r = checkpoint_ref(ok);
    ASSERT_TRUE(r.ok()) << ok;
    EXPECT_EQ(*r, "refs/qz/checkpoints/" + ok);
  }
  // git itself refuses a ref with "..", a space, a trailing dot, or a component that starts with a
  // dot or ends in .lock. A slash would be legal to git, but would put the ref one level deeper
  // than refs/qz/checkpoints/<label>.
  for (const std::string& bad :
       {std::string(), long200 + "a", std::string("-x"), std::string(".x"), std::string("x."), std::string("x.lock"),
        std::string("a..b"), std::string("a b"), std::string("a/b"), std::string("a\"b")}) {
    auto r = checkpoint_ref(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().to_string(),
              "invalid checkpoint label " + quoted_text(bad) + " (expected [A-Za-z0-9._-], e.g. t-<uuid>)");
  }
  // The loop above builds its expected message with quoted_text too, so wrong escaping would
  // cancel out there. This line checks the helper against a literal.
  EXPECT_EQ(quoted_text("a\"b"), "\"a\\\"b\"");
}

TEST(CheckpointLabels, CoverageTestMatchesPathsAndTheirAncestors) {
  const std::set<std::string> build{"build"};
  EXPECT_TRUE(is_recorded(build, "build"));
  EXPECT_TRUE(is_recorded(build, "build/x/y.o"));
  // A plain prefix test would accept this: "buildx" begins with "build", but a match must end at
  // the end of the path or at a slash.
  EXPECT_FALSE(is_recorded(build, "buildx"));
  EXPECT_FALSE(is_recorded(build, "buildx/y"));
  const std::set<std::string> nested{"a/b"};
  EXPECT_TRUE(is_recorded(nested, "a/b/c"));
  // Coverage runs downwards only. Recording a/b says nothing about its parent a, which may hold
  // captured files as well.
  EXPECT_FALSE(is_recorded(nested, "a"));
  EXPECT_FALSE(is_recorded(nested, "a/bc"));
  EXPECT_FALSE(is_recorded({}, "anything"));
}

TEST_F(CheckpointTest, CapturesEveryFileAndAnUnchangedTreeAgain) {
  make_file(work / "a.txt", "alpha\n");
  make_file(work / "dir" / "b.txt", "beta\r\nline two\r\n");
  // The explicit length is needed because the first byte is NUL: built from the bare literal, the
  // string would be empty.
  make_file(work / "c.bin", std::string("\0\x01\xff\r\n", 5));
  // The workspace's own attributes would convert or filter: checkpoints keep the bytes.
  make_file(work / ".gitattributes", "* text eol=crlf\n*.bin filter=evil\n");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-1"),
            (std::set<std::string>{".gitattributes", "a.txt", "c.bin", "dir/b.txt"}));
  // Under "text eol=crlf" git would store this file with bare LF endings, so the surviving CRLFs
  // show that the workspace's attributes were not applied.
  EXPECT_EQ(blob_at("refs/qz/checkpoints/t-1", "dir/b.txt"), "beta\r\nline two\r\n");
  EXPECT_EQ(blob_at("refs/qz/checkpoints/t-1", "c.bin"), std::string("\0\x01\xff\r\n", 5));
  // The uncovered ref points straight at a blob, not at a commit. With nothing left out, that is
  // the empty blob.
  EXPECT_EQ(trimmed(store_git("rev-parse refs/qz/uncovered/t-1")), kEmptyBlob);
  // A commit of its own, without parent, named after its ref.
  EXPECT_EQ(trimmed(store_git("log -1 --format=%P/%s refs/qz/checkpoints/t-1")), "/refs/qz/checkpoints/t-1");

  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  // The trees are compared, not the commits: each commit's subject names its own ref, so the two
  // commit ids differ even when the content is equal.
  EXPECT_EQ(trimmed(store_git("rev-parse refs/qz/checkpoints/t-1^{tree}")),
            trimmed(store_git("rev-parse refs/qz/checkpoints/t-2^{tree}")));
  EXPECT_EQ(trimmed(store_git("rev-parse refs/qz/uncovered/t-2")), kEmptyBlob);
  // The empty record names a blob the store really holds.
  EXPECT_EQ(trimmed(store_git("cat-file -t refs/qz/uncovered/t-2")), "blob");
  EXPECT_EQ(LogCapture::get().count({"WARN"}), 0u);
}

TEST_F(CheckpointTest, TheSizeLimitIsExactlyFiftyMebibytes) {
  make_file(work / "small.txt");
  {
    // The temporary stream creates an empty file and closes it at the end of the statement.
    // resize_file needs the file to exist.
    std::ofstream(work / "at-limit.bin");
    std::ofstream(work / "over.bin");
  }
  // The limit is inclusive: 50 * 1024 * 1024 = 52428800 bytes is captured, and one byte more is
  // not. Growing a file this way fills it with zero bytes, so the test writes no large buffer.
  fs::resize_file(work / "at-limit.bin", kSizeLimit);
  fs::resize_file(work / "over.bin", kSizeLimit + 1);
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-1"), (std::set<std::string>{"at-limit.bin", "small.txt"}));
  EXPECT_THAT(record_of("t-1"), ElementsAre("over.bin"));
  EXPECT_EQ(LogCapture::get().count({"WARN", "checkpoint: files not captured", "oversized=1", "limit=52428800",
                                     "unreadable=0", "special_or_inaccessible=0"}),
            1u);
  // A captured file that grows past the limit leaves the next checkpoint.
  fs::resize_file(work / "at-limit.bin", kSizeLimit + 1);
  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-2"), (std::set<std::string>{"small.txt"}));
  // The record describes the whole checkpoint, not the change since the last one: over.bin is
  // listed again although it was already left out of t-1.
  EXPECT_THAT(record_of("t-2"), UnorderedElementsAre("at-limit.bin", "over.bin"));
}

TEST_F(CheckpointTest, NestedRepositoriesAreCapturedWithoutTheirGitFolders) {
  make_file(work / "top.txt");
  // Three states are covered: f.txt is committed in sub, u.txt is untracked there, and inner is a
  // repository without a commit. A plain git add would store sub as a bare commit link without its
  // files, and would refuse inner because it has no commit to link to.
  sh(work,
     "mkdir sub && cd sub && git init -q && echo f > f.txt && git add f.txt && git -c user.name=a -c user.email=a@b "
     "commit -qm f && echo u > u.txt && mkdir inner && cd inner && git init -q && echo g > g.txt");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-1"),
            (std::set<std::string>{"sub/f.txt", "sub/inner/g.txt", "sub/u.txt", "top.txt"}));
  EXPECT_TRUE(record_of("t-1").empty());
  // No seed entry stays behind in the index either.
  EXPECT_THAT(store_git("ls-files"), ::testing::Not(HasSubstr(std::string(kNestedSeed))));
  // This run starts with the nested files already in the index, a different starting point from
  // the first run, and must still end with the same set.
  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-2"), files_at("refs/qz/checkpoints/t-1"));
}

TEST_F(CheckpointTest, NestingDeeperThanThirtyTwoLevelsIsLeftUncovered) {
  fs::path dir = work;
  std::string rel;
  // Each level is a repository inside the previous one and holds one file, so the number of
  // captured files equals the number of levels reached. rel ends up as "r1/r2/.../r33/".
  for (int level = 1; level <= 33; ++level) {
    dir /= "r" + std::to_string(level);
    rel += "r" + std::to_string(level) + "/";
    fs::create_directories(dir / ".git");  // enough for git to see a repository: HEAD, objects, refs
    write_file(dir / ".git" / "HEAD", "ref: refs/heads/main\n");
    fs::create_directories(dir / ".git" / "objects");
    fs::create_directories(dir / ".git" / "refs");
    make_file(dir / "f");
  }
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  const auto files = files_at("refs/qz/checkpoints/t-1");
  EXPECT_EQ(files.size(), 32u);
  // Cutting the last four characters, "r33/", from rel leaves the folder of level 32.
  EXPECT_TRUE(files.contains(rel.substr(0, rel.size() - 4) + "f"));  // level 32's file
  // The level that is too deep is recorded as one folder with a trailing slash, not file by file:
  // r33/f does not appear.
  EXPECT_THAT(record_of("t-1"), ElementsAre(rel));
  EXPECT_EQ(LogCapture::get().count(
                {"WARN", "checkpoint: nested repositories git won't index; not captured", "dirs=[\"" + rel + "\"]"}),
            1u);
}

TEST_F(CheckpointTest, IgnoredFoldersAreRecordedWholeAndNeverLogged) {
  make_file(work / ".gitignore", "build/\n*.log\n");
  make_file(work / "src" / "main.c");
  make_file(work / "build" / "deep" / "out.o");
  make_file(work / "x.log");
  // Nothing in the workspace's .gitignore matches this folder, so its absence from the checkpoint
  // comes from the store alone.
  make_file(work / "node_modules" / "pkg" / "index.js");  // the store's own exclude list
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-1"), (std::set<std::string>{".gitignore", "src/main.c"}));
  // An ignored folder takes one entry, ending in a slash, and build/deep/out.o gets none of its
  // own. A file ignored singly appears under its own path.
  EXPECT_THAT(record_of("t-1"), UnorderedElementsAre("build/", "node_modules/", "x.log"));
  EXPECT_EQ(LogCapture::get().count({"WARN"}), 0u);
}

TEST_F(CheckpointTest, SpecialFilesAreRecordedAndLinksCapturedAsLinks) {
  make_file(work / "a.txt");
  // pipe and sock begin as ordinary files so that the first snapshot puts them in the index. Only
  // then does the second one meet tracked paths whose type has changed.
  make_file(work / "pipe");
  make_file(work / "sock");
  fs::create_symlink("/etc/passwd", work / "outside");
  fs::create_symlink("nowhere", work / "dangling");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-1"),
            (std::set<std::string>{"a.txt", "dangling", "outside", "pipe", "sock"}));
  // The blob holds the link's target text. Had the link been followed, it would hold the contents
  // of a file outside the workspace.
  EXPECT_EQ(blob_at("refs/qz/checkpoints/t-1", "outside"), "/etc/passwd");
  // 120000 is git's mode for a symbolic link. Without it, a restore would write a regular file
  // containing the path.
  EXPECT_THAT(store_git("ls-tree refs/qz/checkpoints/t-1 outside"), ::testing::StartsWith("120000 "));

  // Captured files turned into a FIFO and a socket; a FIFO git never tracked is not even listed by git.
  fs::remove(work / "pipe");
  fs::remove(work / "sock");
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((work / "fresh-pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto sock_path = (work / "sock").native();
  // The strict comparison leaves room for the terminating NUL, which the copy below includes
  // through size() + 1.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // bind is what creates the socket file in the workspace; nothing needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  ::close(sock);
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-2"), (std::set<std::string>{"a.txt", "dangling", "outside"}));
  // fresh-pipe is in neither the checkpoint nor the record, so the warning counts two files and
  // not three.
  EXPECT_THAT(record_of("t-2"), UnorderedElementsAre("pipe", "sock"));
  EXPECT_EQ(LogCapture::get().count({"WARN", "checkpoint: files not captured", "special_or_inaccessible=2"}), 1u);
}

TEST_F(CheckpointTest, DeletedAndRetypedFilesLeaveTheNextCheckpoint) {
  make_file(work / "a.txt");
  make_file(work / "d.txt");
  make_file(work / "keep.txt");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  fs::remove(work / "a.txt");
  fs::remove(work / "d.txt");
  // An index cannot hold both d.txt and d.txt/inner, so the entry for the old file has to go
  // before the new one can be added.
  make_file(work / "d.txt" / "inner", "now a folder\n");
  ASSERT_TRUE(snapshot(cp, "t-2").ok());
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-2"), (std::set<std::string>{"d.txt/inner", "keep.txt"}));
  // The later snapshot must not disturb the earlier one: t-1 still lists both removed files.
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-1"), (std::set<std::string>{"a.txt", "d.txt", "keep.txt"}));
}

TEST_F(CheckpointTest, ACorruptIndexIsRebuiltOnceEvenUnderAnotherLanguage) {
  make_file(work / "a.txt");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  // Ten bytes is less than the index's fixed header, so git cannot read even the entry count.
  fs::resize_file(store_path / "index", 10);
  make_file(work / "b.txt");
  // git speaks German here unless its children run with LC_ALL=C; the recovery reads git's English words.
  EnvVar lang("LANG", "C.UTF-8");
  EnvVar language("LANGUAGE", "de");
  // LC_ALL outranks LANG, so a value inherited from the caller's environment would hide the German
  // setting. LANG is C.UTF-8 because gettext ignores LANGUAGE when the locale is plain C.
  EnvVar lc_all("LC_ALL", nullptr);
  auto r = snapshot(cp, "t-2");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // a.txt was known only to the lost index, so its presence shows that the rebuild reads the whole
  // workspace again and not just what is new.
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-2"), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(LogCapture::get().count({"WARN", "checkpoint: rebuilding corrupt index", "index file"}), 1u);
}

TEST_F(CheckpointTest, AStaleIndexLockIsClearedAndAFreshOneFailsTheSnapshot) {
  make_file(work / "a.txt");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  const auto lock_file = store_path / "index.lock";
  make_file(work / "b.txt");
  aged_file(lock_file, 5);  // may belong to a git still running: left alone, and git refuses to write the index
  const auto before = checkpoint_commit("t-1");
  // The label of the existing checkpoint is used on purpose: if the failed run moved its ref, the
  // comparison with the saved commit id below would show it.
  auto r = snapshot(cp, "t-1");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().to_string(), HasSubstr("checkpoint snapshot \"t-1\": git update-index"));
  EXPECT_THAT(r.error().to_string(), HasSubstr("index.lock"));
  EXPECT_EQ(checkpoint_commit("t-1"), before);  // a failed snapshot leaves the label's refs alone
  // The same lock, now old enough to count as abandoned. The store's threshold lies somewhere
  // between the two ages used here.
  aged_file(lock_file, 300);
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  EXPECT_FALSE(fs::exists(lock_file));
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-1"), (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST_F(CheckpointTest, ALabelUsedTwicePointsAtTheSecondSnapshot) {
  make_file(work / "a.txt");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  make_file(work / "b.log");
  make_file(work / ".gitignore", "*.log\n");
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-1"), (std::set<std::string>{".gitignore", "a.txt"}));
  // The record is replaced together with the commit. The first snapshot had nothing to list, so an
  // old record left in place would be empty here.
  EXPECT_THAT(record_of("t-1"), ElementsAre("b.log"));
}

TEST_F(CheckpointTest, SnapshotsStartedTogetherBothLand) {
  for (int i = 0; i < 200; ++i) make_file(work / ("f" + std::to_string(i)));
  auto cp = open_store();
  auto results = rt::block_on(runtime, [cp]() -> rt::awaitable<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::TaskGroup group;
    // Both tasks are spawned before either is joined, so they can overlap on the one store and its
    // single index.
    auto a = group.spawn(ex, cp.snapshot("t-a"));
    auto b = group.spawn(ex, cp.snapshot("t-b"));
    std::vector<std::string> out;
    auto ra = co_await a.join();
    // Error texts are collected instead of flags, so a failed comparison prints the reason.
    out.push_back(ra.ok() ? "ok" : ra.error().to_string());
    auto rb = co_await b.join();
    out.push_back(rb.ok() ? "ok" : rb.error().to_string());
    co_return out;
  });
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-a").size(), 200u);
  // Equal sets show that neither run saw the index half filled by the other.
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-a"), files_at("refs/qz/checkpoints/t-b"));
}

TEST_F(CheckpointTest, ASnapshotWhoseCallerStopsWaitingStillLandsAndFreesTheStore) {
  for (int i = 0; i < 500; ++i) make_file(work / ("f" + std::to_string(i)));
  auto cp = open_store();
  // There are two layers of result: the outer one tells whether the wait finished in time, the
  // inner one whether the snapshot worked. 500 files keep the run going well past 1 ms.
  auto abandoned = rt::block_on(runtime, rt::with_timeout(std::chrono::milliseconds(1), cp.snapshot("t-a")));
  // The caller's wait ends at once, as a timeout or as the cancelled wait's own error.
  ASSERT_FALSE(abandoned.ok() && abandoned->ok());
  if (abandoned.ok()) { EXPECT_THAT(abandoned->error().to_string(), HasSubstr("cancelled")); }
  // A lock kept by the abandoned run would hold this one up for ever.
  auto next = rt::block_on(runtime, rt::with_timeout(std::chrono::seconds(60), cp.snapshot("t-b")));
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next->ok()) << next->error().to_string();
  // Nothing here awaits the abandoned run, so its ref is polled for. for-each-ref prints nothing
  // while the ref is missing.
  ASSERT_TRUE(qz::testing::eventually([&] { return !store_git("for-each-ref refs/qz/checkpoints/t-a").empty(); }));
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-a").size(), 500u);
}

// The run a caller gave up on is a task of the store's owner: draining the owner's group waits for it, and
// the snapshot has landed when it ends; a stopped owner refuses new runs instead of starting unowned ones.
TEST_F(CheckpointTest, AnAbandonedSnapshotIsATaskItsOwnerJoins) {
  for (int i = 0; i < 500; ++i) make_file(work / ("f" + std::to_string(i)));
  auto cp = open_store();
  auto abandoned = rt::block_on(runtime, rt::with_timeout(std::chrono::milliseconds(1), cp.snapshot("t-a")));
  ASSERT_FALSE(abandoned.ok() && abandoned->ok());
  // Once drain returns, the checkpoint can be read without polling, because the run was a task of
  // this group and not of the caller that gave up.
  rt::block_on(runtime, cp.tasks->drain());
  EXPECT_EQ(cp.tasks->size(), 0u);
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-a").size(), 500u);
  auto refused = snapshot(cp, "t-b");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("its owner has stopped"));
}

TEST_F(CheckpointTest, SnapshotErrorsNameTheLabel) {
  auto cp = open_store();
  // The label is checked before anything else is done, so this message lacks the "checkpoint
  // snapshot" prefix that the later failures carry.
  auto bad = snapshot(cp, "../x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "invalid checkpoint label \"../x\" (expected [A-Za-z0-9._-], e.g. t-<uuid>)");
  fs::remove_all(work);
  auto gone = snapshot(cp, "t-9");
  ASSERT_FALSE(gone.ok());
  // The expected path comes from the store's own work_tree because the message prints the path as
  // the store holds it, which need not be spelled like work.
  EXPECT_EQ(gone.error().to_string(),
            "checkpoint snapshot \"t-9\": workspace " + cp.store->work_tree.native() + " is not a directory");
  // The path exists again, but as a regular file: the check must ask for a directory, not merely
  // for existence.
  write_file(work, "a file now");
  auto file = snapshot(cp, "t-9");
  ASSERT_FALSE(file.ok());
  EXPECT_THAT(file.error().to_string(), HasSubstr("is not a directory"));
}

}  // namespace
}  // namespace qz::adapters::checkpoint::testing
