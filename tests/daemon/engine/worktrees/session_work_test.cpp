// A chat's work record: the files its changes named, the folders its shell commands ran in and the worktrees
// they added.

#include "daemon/engine/base/session_work.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "common/temp_dir.hpp"
#include "core/worktree/checkout.hpp"

namespace {

namespace ev = qz::protocol::events;
namespace items = qz::protocol::items;
using qz::checkouts::SessionWork;

// Seq 7 and time 70 are fixed, so tests that care about order build other events around them. A
// started command returns before its exit code is set, and the default exit of 0 makes a plain
// call a successful command.
ev::Event command(std::string text, std::string cwd = "", bool started = false, std::optional<std::int32_t> exit = 0) {
  items::CommandExec c;
  c.command = std::move(text);
  c.cwd = std::move(cwd);
  if (started) return ev::Event{7, 70, ev::ItemStarted{"c1", "t1", c}};
  c.exit = exit;
  return ev::Event{7, 70, ev::ItemCompleted{"c1", c}};
}

// The caller picks seq and time separately, which lets a test fold events out of order or with a
// clock that ran backwards.
ev::Event change(std::uint64_t seq, std::uint64_t at_ms, std::string path, std::vector<std::string> paths = {},
                 bool completed = true) {
  items::FileChange c;
  c.path = std::move(path);
  c.paths = std::move(paths);
  if (!completed) return ev::Event{seq, at_ms, ev::ItemStarted{"f", "t1", c}};
  return ev::Event{seq, at_ms, ev::ItemCompleted{"f", c}};
}

// Only expected worktree paths go through this: created_worktrees holds normalised paths, while
// ran_in and files keep what was written, as in "/w/../up".
std::string normal(const std::string& p) { return qz::core::checkout::normalize(p).string(); }

// The start folder is the reported cwd, or the workspace when that is blank. A leading cd is then
// resolved against it; a command without a usable cd target counts for the start folder itself.
TEST(SessionWorkTest, EachCommandAddsTheFolderItRanIn) {
  struct Case {
    const char* command;
    const char* cwd;
    const char* folder;
  };
  // An unquoted target ends at a blank or a shell operator, so "cd sub|cat" in /o gives /o/sub. A
  // quoted one ends at its first closing quote, so 'it''s' gives only "it", and an open quote runs
  // to the end. Targets the shell would expand (~, $, *, backticks) and "-" leave the start
  // folder.
  const Case cases[] = {
      {"make", "", "/w"},
      {"make", "  ", "/w"},
      {"make", "/w/sub", "/w/sub"},
      {"cd sub && make", "", "/w/sub"},
      {"  cd\tsub; make", "", "/w/sub"},
      {"cd sub|cat", "/o", "/o/sub"},
      {"cd /abs/dir && ls", "", "/abs/dir"},
      {"cd \"my dir\" && ls", "", "/w/my dir"},
      {"cd 'it''s'", "", "/w/it"},
      {"cd \"open", "", "/w/open"},
      {"cd ../up", "", "/w/../up"},
      {"cd ~/x", "", "/w"},
      {"cd $HOME", "", "/w"},
      {"cd -", "", "/w"},
      {"cd src*", "", "/w"},
      {"cd `pwd`", "", "/w"},
      {"cd", "", "/w"},
      {"cd   ", "", "/w"},
      {"cdx sub", "", "/w"},
      {"echo cd sub", "", "/w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SessionWork w = SessionWork::for_folder("/w");
    w.fold(command(c.command, c.cwd));
    EXPECT_EQ(w.ran_in, std::set<std::string>{c.folder});
    EXPECT_EQ(w.seq, 7u);
    EXPECT_EQ(w.last_change_seq, 0u);  // a command is no file change
  }
}

// A non-empty paths list is used alone and taken literally; otherwise the single path is trimmed
// and used. Relative names go under the workspace, while absolute ones keep their place even
// outside it.
TEST(SessionWorkTest, ACompletedFileChangeRecordsItsPathsUnderTheWorkspace) {
  using Files = std::map<std::string, std::uint64_t>;
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> paths;
    Files files;
  };
  // Empty parts, "." parts and a trailing slash are dropped, so the three spellings of src/a.rs
  // share one key. A ".." stays in the key, because removing it by text alone can name a different
  // file when a symlink is involved.
  const Case cases[] = {
      {"paths win over path", "ignored.rs", {"src/a.rs", "/tmp/b.txt"}, {{"/w/src/a.rs", 70}, {"/tmp/b.txt", 70}}},
      {"path trimmed", "  src/x.rs\t\n", {}, {{"/w/src/x.rs", 70}}},
      {"entries of paths are not trimmed", "", {" a "}, {{"/w/ a ", 70}}},
      {"names run together", "a.rs, b.rs", {}, {}},
      {"blank path", "   ", {}, {}},
      {"spellings of one path", "", {"src//a.rs", "./src/./a.rs", "/w/src/a.rs/"}, {{"/w/src/a.rs", 70}}},
      {"double dots stay", "../up.rs", {}, {{"/w/../up.rs", 70}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWork w = SessionWork::for_folder("/w");
    w.fold(change(7, 70, c.path, c.paths));
    EXPECT_EQ(w.files, c.files);
    // Every completed change moves the last change, also one that records no file.
    EXPECT_EQ(w.last_change_seq, 7u);
    EXPECT_EQ(w.last_change_ms, 70u);
    // A file change tells nothing about where a command ran, so the two sets of evidence stay
    // separate.
    EXPECT_TRUE(w.ran_in.empty());
  }
}

// Each value keeps its own maximum, not the values of one winning event. After the three changes,
// last_change_seq is 6 from the second and last_change_ms is 500 from the first, while b.rs holds
// its own 100.
TEST(SessionWorkTest, TimesOnlyGrowAndAStartedChangeMovesOnlyTheSeq) {
  SessionWork w = SessionWork::for_folder("/w");
  w.fold(change(5, 500, "a.rs"));
  w.fold(change(6, 300, "a.rs"));  // the wall clock stepped back
  w.fold(change(4, 100, "b.rs"));  // folded again, out of order
  EXPECT_EQ(w.files, (std::map<std::string, std::uint64_t>{{"/w/a.rs", 500}, {"/w/b.rs", 100}}));
  EXPECT_EQ(w.last_change_seq, 6u);
  EXPECT_EQ(w.last_change_ms, 500u);
  // Neither event may touch the change fields: a started edit has not finished, and a title is no
  // edit. Only seq follows them, to 9 and then 10.
  w.fold(change(9, 900, "c.rs", {}, false));
  w.fold(ev::Event{10, 1000, ev::SessionTitle{"t"}});
  EXPECT_EQ(w.files.size(), 2u);
  EXPECT_EQ(w.seq, 10u);
  EXPECT_EQ(w.last_change_seq, 6u);
  EXPECT_EQ(w.last_change_ms, 500u);
}

// What readers of the record see changes only with these steps: the rest move the seq alone.
TEST(SessionWorkTest, FoldSaysWhetherMoreThanTheSeqChanged) {
  struct Step {
    const char* what;
    ev::Event event;
    bool changed;
  };
  // The steps share one record, so each expected result depends on those before it. The
  // stepped-back change counts because last_change_seq goes from 5 to 6 although no time grows;
  // the refolded one at seq 4 raises nothing; the same seq with b.rs adds a file.
  const Step steps[] = {
      {"a first change", change(5, 500, "a.rs"), true},
      {"a later change, the clock stepped back", change(6, 300, "a.rs"), true},
      {"an older change folded again", change(4, 100, "a.rs"), false},
      {"an older change of a new file", change(4, 100, "b.rs"), true},
      {"a change only started", change(9, 900, "c.rs", {}, false), false},
      {"another kind", ev::Event{10, 1000, ev::SessionTitle{"t"}}, false},
      {"a command in a new folder", command("make"), true},
      {"another there", command("make test"), false},
      {"one started elsewhere", command("cd a && make", "", true), true},
  };
  SessionWork w = SessionWork::for_folder("/w");
  for (const auto& step : steps) EXPECT_EQ(w.fold(step.event), step.changed) << step.what;
  // The commands folded last carry seq 7, yet the title's 10 stands: seq is the highest seen, not
  // the latest folded.
  EXPECT_EQ(w.seq, 10u);
}

// The folder is recorded as soon as a command starts. Text in an agent's message that merely looks
// like a command adds no folder, but its event still moves seq to 8.
TEST(SessionWorkTest, AStartedCommandCountsTooAndOtherItemsDoNot) {
  SessionWork w = SessionWork::for_folder("/w");
  w.fold(command("cd a && make", "", true));
  w.fold(command("cd b"));
  w.fold(ev::Event{8, 80, ev::ItemCompleted{"m", items::AgentMessage{{items::TextBlock{"cd c"}}}}});
  EXPECT_EQ(w.ran_in, (std::set<std::string>{"/w/a", "/w/b"}));
  EXPECT_EQ(w.seq, 8u);
}

// A command is read as segments joined by &&, each of which must be a plain cd or a git worktree
// add. A cd carries over to later segments, and one segment that is not understood rejects the
// whole command.
TEST(SessionWorkTest, ASuccessfulWorktreeAddRecordsTheNormalisedWorktree) {
  struct Case {
    const char* command;
    const char* cwd;
    std::set<std::string> created;  // before normalising
  };
  const std::set<std::string> none;
  // Repeated -C options build on each other and an absolute one starts afresh: after "cd /r", the
  // options a, /b and c lead to /r/a, /b and /b/c, so x becomes /b/c/x. After "--" each word is an
  // operand, which is why "-x" can be a path there and "-f" a commit.
  const Case cases[] = {
      {"git worktree add ../feat -b feat", "", {"/w/../feat"}},
      {"git worktree add /abs/wt", "", {"/abs/wt"}},
      {"git worktree add wt", "/o", {"/o/wt"}},
      {"git worktree add wt", "   ", {"/w/wt"}},
      {"cd repo && git -C sub worktree add ../wt main", "", {"/w/repo/sub/../wt"}},
      {"cd /r && git -C a -C /b -C c worktree add x", "", {"/b/c/x"}},
      {"cd a && cd b && git worktree add x && cd /c && git worktree add y HEAD", "", {"/w/a/b/x", "/c/y"}},
      {"git -C /r worktree add x && git worktree add y", "", {"/r/x", "/w/y"}},  // -C moves only its own git
      {"git worktree add -f -q --force --quiet -d --detach -B b x", "", {"/w/x"}},
      {"git worktree add -- -x", "", {"/w/-x"}},
      {"git worktree add -- x -f", "", {"/w/x"}},
      {"git worktree add 'my wt' \"main\"", "", {"/w/my wt"}},
      {"git worktree add my\\ wt", "", {"/w/my wt"}},
      {"  git\tworktree  add  x  ", "", {"/w/x"}},
      // What the shell could expand, redirect or run conditionally is not guessed at.
      {"npm i && git worktree add x", "", none},
      {"git worktree add x; make", "", none},
      {"git worktree add x\ngit worktree add y", "", none},
      {"git worktree add $D", "", none},
      {"git worktree add ~/x", "", none},
      {"git worktree add x > log", "", none},
      {"git worktree add x | cat", "", none},
      {"git worktree add x || true", "", none},
      {"git worktree add x & wait", "", none},
      {"git worktree add x && sleep 1 &", "", none},
      {"git worktree add x &&", "", none},  // an empty segment
      {"git worktree add 'x", "", none},
      {"git worktree add x\\", "", none},
      // Other git commands and options.
      {"git worktree add --lock x", "", none},
      {"git worktree add -b", "", none},
      {"git worktree add", "", none},
      {"git worktree add -b feat", "", none},
      {"git worktree add a b c", "", none},
      {"git worktree add -- -", "", none},
      {"git worktree add ''", "", none},
      {"git worktree list", "", none},
      {"git worktree", "", none},
      {"git -c x=y worktree add x", "", none},
      {"git -C worktree add x", "", none},
      {"git checkout -b x", "", none},
      {"/usr/bin/git worktree add x", "", none},
      {"cd -P x && git worktree add y", "", none},
      {"cd && git worktree add y", "", none},
      {"cd a b && git worktree add y", "", none},
      // A later rejected segment drops the worktrees found before it.
      {"git worktree add x && git worktree add --lock y", "", none},
      {"git worktree add x && make", "", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SessionWork w = SessionWork::for_folder("/w");
    w.fold(command(c.command, c.cwd));
    std::set<std::string> want;
    for (const auto& p : c.created) want.insert(normal(p));
    EXPECT_EQ(w.created_worktrees, want);
  }
}

// Started, failed and unknown-exit runs all leave created_worktrees empty, though each still
// records its folder. The earlier failures do not stop the same command from counting once it
// succeeds.
TEST(SessionWorkTest, OnlyACompletedCommandThatExitedZeroAddsWorktrees) {
  SessionWork w = SessionWork::for_folder("/w");
  const std::string add = "git worktree add ../feat -b feat";
  w.fold(command(add, "", true));
  w.fold(command(add, "", false, 1));
  w.fold(command(add, "", false, std::nullopt));
  EXPECT_TRUE(w.created_worktrees.empty());
  EXPECT_EQ(w.ran_in, std::set<std::string>{"/w"});
  w.fold(command(add));
  EXPECT_EQ(w.created_worktrees, std::set<std::string>{normal("/w/../feat")});
}

TEST(SessionWorkTest, AWorktreePathIsNormalisedAgainstTheDisk) {
  qz::testing::TempDir dir;
  // The temporary folder may itself lie behind a symlink, so the root is resolved first; otherwise
  // the expected strings could differ from the normalised ones.
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "repo" / "sub");
  std::filesystem::create_symlink(root / "repo", root / "link");
  // The workspace is spelled through a link, with a "." and extra slashes, so the results match
  // only if all three are resolved.
  SessionWork w = SessionWork::for_folder((root / "link" / ".").string() + "//");
  // No git runs here, so neither worktree exists on disk. The existing part of the path is still
  // resolved: link/sub/../../wt becomes wt under the root, and link/sub/new becomes repo/sub/new.
  w.fold(command("cd sub && git worktree add ../../wt"));
  w.fold(command("git worktree add ./sub/new"));
  EXPECT_EQ(w.created_worktrees, (std::set<std::string>{(root / "wt").string(), (root / "repo/sub/new").string()}));
}

}  // namespace
