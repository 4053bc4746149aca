#include "core/git/bounded.hpp"

#include <signal.h>

#include <fstream>

#include "common/proc_helpers.hpp"
#include "core/git/git_fixture.hpp"

namespace {

using namespace qz::core::git;
using qz::testing::sh;
using qz::testing::write;

// Gone, or a zombie waiting for its new parent.
bool gone(int pid) {
  // The state letter follows the command name, which stands in parentheses and may hold some
  // itself, hence the search for the last one. In "7 (a) b) Z 1" it finds the one before " Z", and
  // two further on is the state.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class BoundedGit : public qz::testing::GitTest {
 protected:
  // git running a shell script of ours as an alias.
  qz::sys::Command alias(const std::string& script) {
    // git hands an alias that starts with "!" to a shell. Keeping the script in a file spares it a
    // second round of quoting there.
    write(tmp / "script.sh", script);
    auto cmd = git_write_cmd(repo);
    cmd.args.insert(cmd.args.end(), {"-c", "alias.x=!sh " + (tmp / "script.sh").native(), "x"});
    return cmd;
  }
};

TEST_F(BoundedGit, StdinIsEmptyWithoutInputAndCarriesLargeInputExactlyOnce) {
  auto none = run_bounded(git_write_cmd(repo), std::nullopt);
  auto empty_blob = git_write_cmd(repo);
  empty_blob.args.insert(empty_blob.args.end(), {"hash-object", "--stdin"});
  auto r = run_bounded(empty_blob);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // hash-object reads to the end of its input, so the run finishes only if stdin is closed, and
  // the id matches only if no byte came in.
  EXPECT_EQ(r->stdout_text, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n");

  // 3145745 bytes are far more than a pipe holds, so the input takes many writes. A lost or
  // repeated piece would change the hash.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  write(tmp / "big", big);
  auto fed = run_bounded(empty_blob, big);
  ASSERT_TRUE(fed.ok());
  EXPECT_EQ(fed->stdout_text, sh(repo, "git hash-object " + (tmp / "big").native()));
  (void)none;
}

TEST_F(BoundedGit, MegabytesOnBothStreamsComeBackWhole) {
  // The script fills stderr between two bursts on stdout. Draining stdout to its end first would
  // hang: the script would be stuck on a full stderr pipe.
  auto r = run_bounded(alias("yes a | head -c 4000000; yes b | head -c 3000000 >&2; yes c | head -c 2000000\n"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->success);
  std::string a, b, c;
  while (a.size() < 4000000) a += "a\n";
  while (b.size() < 3000000) b += "b\n";
  while (c.size() < 2000000) c += "c\n";
  EXPECT_EQ(r->stdout_text.size(), 6000000u);
  EXPECT_TRUE(r->stdout_text == a + c);
  EXPECT_TRUE(r->stderr_text == b);
}

TEST_F(BoundedGit, FailureAndInvalidUtf8AreOutputsNotErrors) {
  auto r = run_bounded(alias("printf 'bad \\377 byte'; echo oops >&2; exit 1\n"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(r->success);
  // The lone byte 0xFF (octal 377) isn't valid UTF-8 and comes back as U+FFFD, three bytes long.
  EXPECT_EQ(r->stdout_text, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(r->stderr_text, "oops\n");
}

TEST_F(BoundedGit, MissingFolderIsASpawnError) {
  auto r = run_bounded(git_write_cmd(tmp / "nope"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "spawning git: No such file or directory");
}

// An ssh transport that hangs (as one waiting for a host-key answer would) is killed with its group at the
// limit, and the run reports the limit.
TEST_F(BoundedGit, OverrunKillsTheWholeGroupIncludingSsh) {
  auto pidfile = tmp / "ssh.pid";
  // exec keeps the process id, so the number in the file is that of the sleep itself.
  write(tmp / "fake-ssh", "#!/bin/sh\necho $$ > " + pidfile.native() + "\nexec sleep 600\n");
  sh(tmp.path(), "chmod +x fake-ssh");
  auto cmd = git_write_cmd(repo);
  cmd.env.push_back({"GIT_SSH_COMMAND", (tmp / "fake-ssh").native()});
  cmd.args.insert(cmd.args.end(), {"fetch", "ssh://example.invalid/x.git"});
  auto r = run_bounded(cmd, std::nullopt, std::chrono::milliseconds(1500));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), qz::ErrorKind::timeout);
  // The limit is reported in whole seconds, rounded down: 1500 ms reads as 1 s.
  EXPECT_EQ(r.error().to_string(), "git didn't finish within 1 s and was stopped.");
  int pid = std::stoi(qz::testing::read_file(pidfile));
  EXPECT_TRUE(qz::testing::eventually([&] { return gone(pid); }));
}

TEST_F(BoundedGit, HooksNeverRun) {
  write(repo / ".git/hooks/pre-commit", "#!/bin/sh\ntouch ran\n");
  sh(repo, "chmod +x .git/hooks/pre-commit && echo two > a.txt && git add a.txt");
  auto cmd = git_write_cmd(repo);
  cmd.args.insert(cmd.args.end(), {"commit", "-m", "two"});
  auto r = run_bounded(cmd);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success) << r->stderr_text;
  // This hook would succeed, so a good commit proves nothing by itself; only the absent file shows
  // that it didn't run.
  EXPECT_FALSE(std::filesystem::exists(repo / "ran"));
}

TEST_F(BoundedGit, RejectedPushIsAFailedOutputWithGitsReason) {
  auto bare = tmp / "remote.git";
  sh(tmp.path(), "git init -q --bare -b main remote.git");
  git("push -q " + bare.native() + " main");
  sh(tmp.path(),
     "git clone -q " + bare.native() + " other && cd other && git commit -q --allow-empty -m theirs && git push -q");
  git("commit -q --allow-empty -m ours");
  auto cmd = git_write_cmd(repo);
  cmd.args.insert(cmd.args.end(), {"push", "--end-of-options", bare.native(), "main"});
  auto r = run_bounded(cmd);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(r->success);
  EXPECT_NE(combined(*r).find("[rejected]"), std::string::npos) << combined(*r);
  EXPECT_NE(combined(*r).find("(fetch first)"), std::string::npos);
}

TEST(Combined, FoldsTrimmedStreams) {
  struct Case {
    std::string out, err, want;
  };
  for (const auto& c : std::vector<Case>{
           {"  word \n", "", "word"}, {"", "\n fatal: x \n", "fatal: x"}, {"a\n", "b\n", "a\nb"}, {" ", "", ""}}) {
    EXPECT_EQ(combined(Output{c.out, c.err, false}), c.want);
  }
}

}  // namespace
