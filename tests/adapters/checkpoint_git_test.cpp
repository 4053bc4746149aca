// The checkpoint store's git runner: its isolated environment, how runs are fed and judged, the per-store
// lock registry, the stale index.lock rule and the version check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "adapters/checkpoint/lock.hpp"
#include "checkpoint_fixture.hpp"

namespace qz::adapters::checkpoint::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Tests the parts around the git runner one at a time. Commands from isolated_git and Store::git
// are inspected or run directly, and shell scripts take git's place where only feeding and judging
// a child matter. Lock lookup, the stale index.lock rule and the version check are called without
// opening a store. Environment changes go through EnvVar, so they end with their test. Tests that
// count log records clear the capture first, because it is reached through one shared accessor.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // A last line without a newline still counts: for "a\nb" the second search finds nothing, nl
    // becomes 3, "b" is stored and start moves to 4, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.insert(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(CheckpointGitEnv, DropsTheDaemonsGitVariablesAndFixesTheLocale) {
  // These are set before the command is built and stay set until the child has run, so they would
  // show up in the output whichever step let them through.
  EnvVar dir("GIT_DIR", "/elsewhere/.git");
  EnvVar index("GIT_INDEX_FILE", "/elsewhere/index");
  EnvVar params("GIT_CONFIG_PARAMETERS", "'core.autocrlf'='true'");
  EnvVar exec("GIT_EXEC_PATH", "/usr/lib/git-core");
  // Shares its beginning with GIT_EXEC_PATH, which is kept. It must still go, so the exception has
  // to match the whole name.
  EnvVar exec_like("GIT_EXEC_PATHX", "1");
  EnvVar language("LANGUAGE", "de");
  EnvVar lc_all("LC_ALL", "de_DE.UTF-8");
  EnvVar kept("QZ_UNRELATED", "kept");
  sys::Command cmd = isolated_git();
  // With env as the program, the output is the environment a git child would really receive, not
  // just what the command object lists.
  cmd.program = "env";
  auto done = sys::run_command(cmd);
  ASSERT_TRUE(done.ok());
  const auto vars = lines_of(done->out);
  for (const char* present : {"GIT_EXEC_PATH=/usr/lib/git-core", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                              "GIT_TERMINAL_PROMPT=0", "GIT_LITERAL_PATHSPECS=1", "GIT_AUTHOR_NAME=qz checkpoint",
                              "GIT_COMMITTER_NAME=qz checkpoint", "LC_ALL=C", "QZ_UNRELATED=kept"})
    EXPECT_TRUE(vars.contains(present)) << present;
  for (const auto& v : vars) {
    EXPECT_THAT(v, Not(HasSubstr("/elsewhere")));
    EXPECT_FALSE(v.starts_with("GIT_EXEC_PATHX=")) << v;
    EXPECT_FALSE(v.starts_with("GIT_CONFIG_PARAMETERS=")) << v;
    EXPECT_FALSE(v.starts_with("LANGUAGE=")) << v;
  }
  const auto email = std::find_if(vars.begin(), vars.end(), [](auto& v) { return v.starts_with("GIT_AUTHOR_EMAIL="); });
  ASSERT_NE(email, vars.end());
  EXPECT_TRUE(email->ends_with(".invalid"));
  // 17 is the length of "GIT_AUTHOR_EMAIL=", so what remains is the bare address, and author and
  // committer must share it.
  EXPECT_TRUE(vars.contains("GIT_COMMITTER_EMAIL=" + email->substr(17)));
}

TEST(CheckpointGitEnv, StoreCommandsCarryTheOverridesInOrder) {
  Store store{"/s/checkpoints.git", "/w", nullptr};
  const auto bare = store.git(false);
  EXPECT_TRUE(bare.cwd.empty());
  // An assertion rather than an expectation: the iterators four places in would run past the end
  // of a shorter list.
  ASSERT_GE(bare.args.size(), 24u);
  EXPECT_EQ(std::vector<std::string>(bare.args.begin(), bare.args.begin() + 4),
            (std::vector<std::string>{"--git-dir", "/s/checkpoints.git", "-c", "safe.directory=*"}));
  EXPECT_EQ(bare.args.back(), "core.sharedRepository=0600");
  const auto with_tree = store.git(true);
  EXPECT_EQ(with_tree.cwd, "/w");
  // The work tree follows the store directly, ahead of the first -c, and the command also runs
  // inside the workspace; the bare form does neither.
  EXPECT_EQ(std::vector<std::string>(with_tree.args.begin(), with_tree.args.begin() + 4),
            (std::vector<std::string>{"--git-dir", "/s/checkpoints.git", "--work-tree", "/w"}));
}

sys::Command shell(const std::string& script) { return sys::Command{"sh", {"-c", script}}; }

TEST(CheckpointGitRun, FeedsStandardInputAsGiven) {
  // No bytes: the null device; an empty byte string: a pipe that ends at once.
  auto none = run(shell("readlink /proc/self/fd/0; cat"), std::nullopt, "probe");
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(*none, "/dev/null\n");
  // The child's cat returns only once the writing end is closed, so an empty input that left the
  // pipe open would hang here.
  auto empty = run(shell("readlink /proc/self/fd/0; cat"), std::string(), "probe");
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, HasSubstr("pipe:"));
  // Input larger than any pipe, echoed back while it is written.
  const std::string big(8 << 20, 'q');
  // The child writes while it still reads. A runner that sent all 8 MiB before reading any output
  // would block along with the child as soon as both pipes were full.
  auto echoed = run(shell("cat"), big, "cat");
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed->size(), big.size());
}

TEST(CheckpointGitRun, JudgesFailures) {
  // 4 MiB does not fit in a pipe's default buffer, so a child that exits without reading leaves
  // the write unfinished and it fails with a broken pipe.
  const std::string big(4 << 20, 'q');
  struct Case {
    const char* script;
    bool feed;
    const char* message;
  } cases[] = {
      // Claimed success without taking the input: the write error counts.
      {"exit 0", true, "spawning git probe: Broken pipe"},
      // git's own failure counts; the refused input is not mentioned.
      {"echo ' fatal: no  ' >&2; exit 128", true, "git probe failed (exit status: 128): fatal: no"},
      {"kill -9 $$", false, "git probe failed (signal: 9 (SIGKILL)): "},
  };
  for (const auto& c : cases) {
    auto r = run(shell(c.script), c.feed ? std::optional<std::string>(big) : std::nullopt, "probe");
    ASSERT_FALSE(r.ok()) << c.script;
    // The whole text is compared: the blanks around "fatal: no" are trimmed, and a child that
    // wrote nothing to stderr leaves the message ending in a colon and a space.
    EXPECT_EQ(r.error().to_string(), c.message) << c.script;
  }
  auto missing = run(sys::Command{"/nonexistent/git"}, std::nullopt, "init");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "spawning git init: No such file or directory");
}

TEST(CheckpointGitRun, NulSeparatedHelpers) {
  // The length is given because the literal holds NULs. The two NULs in a row enclose an empty
  // entry, which is dropped.
  EXPECT_EQ(split_z(std::string("a\0\0b\0", 5)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_z("").empty());
  // The last entry gets its NUL too, so two one-letter names make four bytes.
  EXPECT_EQ(join_z({"a", "b"}), std::string("a\0b\0", 4));
  EXPECT_EQ(join_z({}), "");
  EXPECT_EQ(trimmed(" \tabc\n"), "abc");
}

TEST(CheckpointLocks, OneMutexPerPathWhileHeld) {
  auto a = lock_for("/x/store.git");
  auto b = lock_for("/x/store.git/");
  auto c = lock_for("/x//store.git");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_NE(a, lock_for("/x/other.git"));  // dropped at once: a dead entry
  // A weak pointer watches the mutex without holding it, so it expires only if the registry holds
  // no owning pointer either.
  std::weak_ptr<rt::Mutex> old = a;
  a.reset();
  b.reset();
  c.reset();
  EXPECT_TRUE(old.expired());  // the registry keeps no mutex alive
  // By now the entries for store.git and other.git are both dead. This lookup replaces the first
  // and sweeps the second, which leaves a count of one.
  auto fresh = lock_for("/x/store.git");
  EXPECT_EQ(lock_registry_size(), 1u);  // every dead entry was swept
  EXPECT_EQ(lock_for("/x/store.git"), fresh);
}

TEST(CheckpointStaleIndexLock, RemovesOnlyLocksOlderThanAMinute) {
  ScratchDir tmp;
  Store store{tmp.path(), tmp.path(), nullptr};
  // One fixed time serves both the file times and the rule, so the ages are exact however slowly
  // the test runs.
  const auto now = std::chrono::system_clock::now();
  const auto lock_file = tmp.path() / "index.lock";
  struct Case {
    std::chrono::milliseconds age;
    // Exactly 60 s stays and 60.5 s goes, so the age may not be cut to whole seconds before it is
    // compared. A time in the future counts as fresh.
    bool removed;
  } cases[] = {{std::chrono::milliseconds(59'000), false},
               {std::chrono::milliseconds(60'000), false},
               {std::chrono::milliseconds(60'500), true},
               {std::chrono::milliseconds(61'000), true},
               {std::chrono::milliseconds(-10'000), false}};
  LogCapture::get().clear();
  std::size_t expected_warnings = 0;
  for (const auto& c : cases) {
    write_file(lock_file, "");
    const auto when = now - c.age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // utimensat wants seconds and the nanoseconds left over: 1'500'000'000 ns becomes 1 s and
    // 500'000'000 ns.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_file.c_str(), times, 0), 0);
    store.clear_stale_index_lock(now);
    EXPECT_EQ(!fs::exists(lock_file), c.removed) << c.age.count();
    // The capture is not cleared between cases, so the expected count is a running total: 0, 0, 1,
    // 2, 2.
    expected_warnings += c.removed ? 1 : 0;
    EXPECT_EQ(LogCapture::get().count({"WARN", "qz::adapters::checkpoint", "checkpoint: removed stale index.lock",
                                       "path=" + lock_file.native()}),
              expected_warnings);
  }
  store.clear_stale_index_lock(now);  // no lock at all: nothing happens
}

TEST(CheckpointVersion, RecognisesTwoPointThirtyTwoAndLater) {
  struct Case {
    const char* output;
    // False means a version that was understood and is too old; no value means the text was not
    // understood, as with a missing minor number or one too large for 32 bits. 3.0 passes although
    // its minor number is below 32.
    std::optional<bool> answer;
  } cases[] = {
      {"git version 2.32.0\n", true},
      {"git version 2.31.8\n", false},
      {"git version 2.50.1 (Apple Git-155)\n", true},
      {"git version 3.0\n", true},
      {"  git version 2.39.5  \n", true},
      {"git version 2\n", std::nullopt},
      {"git version 2.\n", std::nullopt},
      {"Git version 2.40.0\n", std::nullopt},
      {"git version 99999999999.1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(git_version_supported(c.output), c.answer) << c.output;
}

TEST(CheckpointVersion, ProbesAProgram) {
  ScratchDir tmp;
  auto script = [&](const std::string& name, const std::string& body) {
    const auto path = tmp.path() / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.native();
  };
  LogCapture::get().clear();
  // The exit status outranks the output: the version printed would be accepted, but the program
  // failed.
  EXPECT_FALSE(probe_git_version(script("failing", "echo 'git version 2.40.0'; exit 1")));
  EXPECT_FALSE(probe_git_version(script("old", "echo 'git version 2.31.8'")));
  // Neither a failing program nor an old git counts as unrecognized; that warning is kept for
  // output that cannot be parsed.
  EXPECT_EQ(LogCapture::get().count({"WARN", "unrecognized"}), 0u);
  EXPECT_FALSE(probe_git_version(script("odd", "echo 'Git version 2.40.0'")));
  EXPECT_EQ(
      LogCapture::get().count({"WARN", "qz::adapters::checkpoint", "checkpoint: unrecognized `git --version` output",
                               "version=\"Git version 2.40.0"}),
      1u);
  EXPECT_FALSE(probe_git_version((tmp.path() / "absent").native()));
  // Needs a real git of at least 2.32 on PATH, as does the availability check below.
  EXPECT_TRUE(probe_git_version("git"));
  EXPECT_TRUE(Checkpoints::available());
  EXPECT_TRUE(Checkpoints::available());
}

}  // namespace
}  // namespace qz::adapters::checkpoint::testing
