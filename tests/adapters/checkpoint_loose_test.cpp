// Objects and refs the daemon writes into a store itself: git finds in them exactly what it would have
// written, by the same ids, with the store's modes; what they can't write is left to git untouched, and the
// snapshots of such a store still record and restore the workspace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "adapters/checkpoint/loose.hpp"
#include "adapters/checkpoint/writers.hpp"
#include "checkpoint_fixture.hpp"

namespace qz::adapters::checkpoint::testing {
namespace {

// Compares objects and refs written by write_loose_object and write_loose_refs with what a plain
// git computes and reads from the same store. Each test opens the store first, because even the
// helper that only asks for an id runs git on it. A writer that cannot do its work returns no id
// or false and must leave no trace, so that git can do it instead. The last test forces that case
// and checks that a snapshot and restore still work.
class CheckpointLooseObject : public CheckpointTest {
 protected:
  // The id git gives `bytes` as an object of `type`, written nowhere.
  std::string git_id(const std::string& type, const std::string& bytes) {
    write_file(tmp.path() / "object", bytes);
    // Without -w, hash-object only prints the id, so the object is not yet in the store when the
    // writer under test is called.
    return trimmed(store_git("hash-object -t " + type + " '" + (tmp.path() / "object").native() + "'"));
  }
  std::vector<std::string> temporary_files() {
    std::vector<std::string> out;
    // Walks the two-digit folders too, since a temporary file may lie beside the object it was
    // meant to become.
    for (const auto& e : fs::recursive_directory_iterator(store_path / "objects"))
      if (e.path().filename().native().starts_with("tmp_obj_")) out.push_back(e.path());
    return out;
  }
};

TEST_F(CheckpointLooseObject, GitReadsWhatItWouldHaveWrittenByTheSameId) {
  open_store();
  // With empty input, mktree stores the empty tree, so the commits built on it refer to an object
  // that exists.
  const std::string tree = trimmed(store_git("mktree </dev/null"));
  const std::string root = commit_object(tree, "refs/qz/checkpoints/t-1", std::nullopt, 1700000000);
  // Only the id is computed here. The first case below writes the commit itself, before the second
  // names it as parent, and the closing fsck needs both.
  const std::string parent = git_id("commit", root);
  // Bodies of varied bytes, whose streams are sized to them: one just past the least window, one past
  // the largest.
  auto varied = [](std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 12345;
    // Unsigned arithmetic wraps, so the fixed seed gives the same bytes on each run. The top byte
    // varies enough that the data hardly compresses.
    for (char& c : out) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    return out;
  };
  struct Case {
    // zlib compresses with windows of 512 to 32768 bytes, hence the sizes 513 and 200000; the
    // empty blob covers a body of no bytes.
    std::string type, body;
  } cases[] = {
      {"commit", root},
      {"commit", commit_object(tree, "refs/qz/pre-restore/t-1", parent, 1700000100)},
      {"blob", std::string("bytes\0with a NUL and no newline", 31)},
      {"blob", ""},
      {"blob", varied(513)},
      {"blob", varied(200000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + ": " + c.body.substr(0, 80));
    const std::string expected = git_id(c.type, c.body);
    auto id = write_loose_object(store_path, ConfigFile::read(store_path), c.type, c.body);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, expected);
    // Not trimmed, because the bodies must match to the last byte, and several do not end in a
    // newline.
    EXPECT_EQ(store_git("cat-file " + c.type + " " + *id), c.body);
    struct stat object {
    }, folder{};
    // Loose objects lie in a folder named by the first two digits of the id, in a file named by
    // the rest.
    ASSERT_EQ(::stat((store_path / "objects" / id->substr(0, 2) / id->substr(2)).c_str(), &object), 0);
    ASSERT_EQ(::stat((store_path / "objects" / id->substr(0, 2)).c_str(), &folder), 0);
    // The mask drops the file type and keeps all permission bits, so any access for group or
    // others would fail the comparison.
    EXPECT_EQ(object.st_mode & 07777, 0400u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // Once more: the object is there already, and stays as it is.
    EXPECT_EQ(write_loose_object(store_path, ConfigFile::read(store_path), c.type, c.body), id);
    EXPECT_EQ(store_git("cat-file " + c.type + " " + *id), c.body);
  }
  EXPECT_THAT(temporary_files(), ::testing::IsEmpty());
  // The word appears only if fsck exits with 0. No ref holds these objects, so without
  // --no-dangling fsck would list them and the output would be more than "fine".
  EXPECT_EQ(trimmed(store_git("fsck --strict --no-dangling 2>/dev/null && echo fine")), "fine");
}

TEST_F(CheckpointLooseObject, WhatItCannotWriteIsLeftToGit) {
  open_store();
  const std::string tree = trimmed(store_git("mktree </dev/null"));
  const std::string body = commit_object(tree, "refs/qz/checkpoints/t-1", std::nullopt, 1700000000);
  // Computed in advance, because the second case has to block the very folder this object would go
  // into.
  const std::string id = git_id("commit", body);
  const std::string config = read_file(store_path / "config");
  struct Case {
    const char* what;
    std::function<void()> arrange, undo;
  } cases[] = {
      {"a configuration that may name another object format",
       [&] { write_file(store_path / "config", config + "# objectFormat\n"); },
       [&] { write_file(store_path / "config", config); }},
      {"a file where the object's folder goes", [&] { write_file(store_path / "objects" / id.substr(0, 2), ""); },
       [&] { fs::remove(store_path / "objects" / id.substr(0, 2)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // The configuration is read again in each round, after arrange has changed it. The word
    // objectFormat in a comment line is enough for a refusal, although git itself ignores
    // comments.
    EXPECT_EQ(write_loose_object(store_path, ConfigFile::read(store_path), "commit", body), std::nullopt);
    // The fallback echo also makes the script exit with 0; otherwise sh would report the expected
    // absence as a failure.
    EXPECT_EQ(trimmed(store_git("cat-file -t " + id + " 2>/dev/null || echo missing")), "missing");
    c.undo();
  }
  EXPECT_THAT(temporary_files(), ::testing::IsEmpty());
}

TEST_F(CheckpointLooseObject, RefsSetHereAreTheOnesGitReads) {
  open_store();
  const std::string tree = trimmed(store_git("mktree </dev/null"));
  const auto first = write_loose_object(store_path, ConfigFile::read(store_path), "commit",
                                        commit_object(tree, "first", std::nullopt, 1700000000));
  const auto second = write_loose_object(store_path, ConfigFile::read(store_path), "commit",
                                         commit_object(tree, "second", std::nullopt, 1700000001));
  ASSERT_TRUE(first && second);
  // Sets up the starting points: a ref that exists, a symbolic ref with its target, and, by
  // leaving them out, refs and folders still to be created.
  store_git("update-ref refs/qz/checkpoints/old " + *first);
  store_git("update-ref refs/qz/checkpoints/target " + *first);
  store_git("symbolic-ref refs/qz/checkpoints/sym refs/qz/checkpoints/target");
  const std::vector<std::pair<std::string, std::string>> refs = {
      {"refs/qz/checkpoints/new", *second},        {"refs/qz/uncovered/new", std::string(kEmptyBlob)},
      {"refs/qz/pre-restore/nested/new", *second}, {"refs/qz/checkpoints/old", *second},
      {"refs/qz/checkpoints/sym", *second},
  };
  ASSERT_TRUE(write_loose_refs(store_path, ConfigFile::read(store_path), refs));
  for (const auto& [ref, id] : refs) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(trimmed(store_git("rev-parse --verify " + ref)), id);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link left in the ref's place would not pass
    // as a regular file.
    ASSERT_EQ(::lstat((store_path / ref).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Covers the folder nested, which did not exist before the call, as well as those already
    // there.
    ASSERT_EQ(::stat((store_path / ref).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // The symbolic ref is replaced, not followed: its old target keeps its commit.
  EXPECT_EQ(trimmed(store_git("symbolic-ref -q refs/qz/checkpoints/sym || echo plain")), "plain");
  // Had the writer followed the symbolic ref, the target would now name the second commit.
  EXPECT_EQ(trimmed(store_git("rev-parse refs/qz/checkpoints/target")), *first);
  // git locks a ref with a file of this ending, so one left behind would make later updates of
  // that ref fail.
  for (const auto& e : fs::recursive_directory_iterator(store_path / "refs"))
    EXPECT_FALSE(e.path().native().ends_with(".lock")) << e.path();
  // No --no-dangling is needed here: target still holds the first commit and the other refs hold
  // the second.
  EXPECT_EQ(trimmed(store_git("fsck --strict 2>/dev/null && echo fine")), "fine");
}

TEST_F(CheckpointLooseObject, RefsItCannotSetAreLeftToGitUntouched) {
  open_store();
  const std::string tree = trimmed(store_git("mktree </dev/null"));
  const auto commit = write_loose_object(store_path, ConfigFile::read(store_path), "commit",
                                         commit_object(tree, "one", std::nullopt, 1700000000));
  ASSERT_TRUE(commit);
  store_git("update-ref refs/qz/checkpoints/t-1 " + *commit);
  const std::string config = read_file(store_path / "config");
  const fs::path ref = store_path / "refs" / "qz" / "checkpoints" / "t-1";
  // Well formed as an id, but no object has it.
  const std::string unknown(40, 'a');
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> refs;
    std::function<void()> arrange, undo;
  } cases[] = {
      {"a git at work on the ref (its lock file)",
       {},
       [&] { write_file(fs::path(ref.native() + ".lock"), ""); },
       [&] { fs::remove(ref.native() + ".lock"); }},
      {"a folder where the ref goes",
       {{"refs/qz/checkpoints/t-2", *commit}},
       [&] { make_file(ref.parent_path() / "t-2" / "inside"); },
       [&] { fs::remove_all(ref.parent_path() / "t-2"); }},
      {"an id with no loose object", {{"refs/qz/checkpoints/t-1", unknown}}, [] {}, [] {}},
      {"a reflog of the ref",
       {},
       [&] { make_file(store_path / "logs" / "refs" / "qz" / "checkpoints" / "t-1", ""); },
       [&] { fs::remove_all(store_path / "logs"); }},
      {"a configuration that may keep reflogs",
       {},
       [&] { write_file(store_path / "config", config + "# logAllRefUpdates\n"); },
       [&] { write_file(store_path / "config", config); }},
      {"a name outside refs/", {{"HEAD", *commit}}, [] {}, [] {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // By default: the label and its record, as a snapshot sets them.
    if (c.refs.empty())
      c.refs = {{"refs/qz/checkpoints/t-1", *commit}, {"refs/qz/uncovered/t-1", std::string(kEmptyBlob)}};
    c.arrange();
    // Taken after arrange and over the whole store, so half a result shows too: with t-1 locked,
    // the record ref beside it must not appear either.
    const std::string before = fingerprint(store_path);
    // An expectation, not an assertion, so a failing case still reaches its undo and does not
    // spoil the next.
    EXPECT_FALSE(write_loose_refs(store_path, ConfigFile::read(store_path), c.refs));
    EXPECT_EQ(fingerprint(store_path), before);
    c.undo();
  }
}

// A store whose commits and refs git writes (through the store's children) records and restores as any.
TEST_F(CheckpointLooseObject, ASnapshotGitRecordsRestoresExactly) {
  make_file(work / "a.txt", "alpha\n");
  auto cp = open_store();
  cp.settle = -std::chrono::hours(1);
  // Marked after the opening. The word objectFormat makes the direct writer refuse, as tested
  // above, so the snapshot has to go through git.
  write_file(store_path / "config", read_file(store_path / "config") + "# objectFormat\n");
  // Created after the store is open, so its log starts with the snapshot's own commands.
  GitRuns git(tmp.path());
  ASSERT_TRUE(snapshot(cp, "t-1").ok());
  // Proves that git did the writing; without this the test could pass through the direct writer.
  // Other subcommands may run as well, hence a superset.
  EXPECT_THAT(git.take(), ::testing::IsSupersetOf({"hash-object", "update-ref"}));
  const std::string shape = fingerprint(work);
  EXPECT_EQ(trimmed(store_git("log -1 --format=%s refs/qz/checkpoints/t-1")), "refs/qz/checkpoints/t-1");
  make_file(work / "a.txt", "changed by the agent\n");
  // Not part of t-1, so the restore must delete it: left in place, it would add a line to the
  // fingerprint.
  make_file(work / "new.txt");
  ASSERT_TRUE(restore(cp, "t-1").ok());
  EXPECT_EQ(fingerprint(work), shape);
}

}  // namespace
}  // namespace qz::adapters::checkpoint::testing
