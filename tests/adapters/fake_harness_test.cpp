// The scripted fake harness, driven through a real child process as the adapters' tests will drive it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "adapters/child.hpp"
#include "common/proc_helpers.hpp"

namespace qz::testing {
namespace {

using namespace std::chrono_literals;

// Stores the script in the scratch folder and passes its path in QZ_FAKE_SCRIPT, so args reach the
// harness untouched. dir must outlive the child, which is given only that path.
Child::Options harness(const ScratchDir& dir, const std::string& script, std::vector<std::string> args = {},
                       std::map<std::string, std::string> env = {}) {
  write_file(dir / "script", script);
  env["QZ_FAKE_SCRIPT"] = dir / "script";
  std::vector<std::string> argv{QZ_FAKE_HARNESS};
  argv.insert(argv.end(), args.begin(), args.end());
  return {argv, env, false, ""};
}

TEST(FakeHarness, AnswersWithCapturedIdsAndEnvironmentAndLogsWhatItRead) {
  ScratchDir dir;
  // The id capture takes 7 from the request, so $1 in the reply becomes 7. The value a"b comes
  // back as a JSON string with its quote escaped, the unset variable as null, and $$ as one dollar
  // sign.
  Child c(harness(
      dir,
      "# a request/response exchange\n"
      "expect_args app-server --listen stdio://\n"
      "log " +
          dir / "seen" +
          "\n"
          "expect ^\\{\"id\":(\\d+),\"method\":\"initialize\"\n"
          "send "
          "{\"id\":$1,\"result\":{\"key\":${json_env:FAKE_KEY},\"none\":${json_env:FAKE_UNSET},\"cost\":\"$$5\"}}\n"
          "skip_until \"method\":\"turn/(\\w+)\"\n"
          "send_crlf {\"turn\":\"$1\"}\n"
          "expect_eof\n"
          "exit 3\n",
      {"app-server", "--listen", "stdio://"}, {{"FAKE_KEY", "a\"b"}}));
  c.write("{\"id\":7,\"method\":\"initialize\"}\n");
  EXPECT_EQ(c.read_line(5s), "{\"id\":7,\"result\":{\"key\":\"a\\\"b\",\"none\":null,\"cost\":\"$5\"}}\n");
  // The noise line fails the turn pattern and is skipped, yet it is logged, without its carriage
  // return. The later match replaces the captures, so $1 is now start.
  c.write("{\"method\":\"noise\"}\r\n{\"method\":\"turn/start\"}\n");
  EXPECT_EQ(c.read_line(5s), "{\"turn\":\"start\"}\r\n");
  Finished f = c.finish();
  EXPECT_EQ(f.exit_code(), 3) << f.err;
  EXPECT_EQ(read_file(dir / "seen"),
            "{\"id\":7,\"method\":\"initialize\"}\n{\"method\":\"noise\"}\n{\"method\":\"turn/start\"}\n");
}

TEST(FakeHarness, FailuresExitWithTheirCodeAndNameTheScriptLine) {
  struct Case {
    const char* script;
    std::vector<std::string> args;
    const char* input;
    int code;
    const char* err;
  };
  const Case cases[] = {
      {"expect ^ping$\n", {}, "pong\n", 97, "script line 1: expected /^ping$/, got: pong"},
      {"\n# c\nexpect ping\n", {}, "", 98, "script line 3: standard input ended"},
      {"expect_eof\n", {}, "late\n", 97, "expected the end of input, got: late"},
      {"expect_args acp\n", {"--acp"}, "", 96, "arguments were: --acp"},
      {"shout hi\n", {}, "", 99, "unknown directive: shout"},
      {"send ${nope}\n", {}, "", 99, "unknown substitution ${nope}"},
      {"sleep soon\n", {}, "", 99, "not a number: soon"},
  };
  for (const Case& k : cases) {
    ScratchDir dir;
    Finished f = Child(harness(dir, k.script, k.args)).finish(k.input);
    EXPECT_EQ(f.exit_code(), k.code) << k.script;
    EXPECT_NE(f.err.find(k.err), std::string::npos) << k.script << " gave " << f.err;
  }
}

TEST(FakeHarness, ScriptMayComeAsFirstArgumentAndLastLineMayLackItsEnd) {
  ScratchDir dir;
  // Neither the script's last line nor the input ends in a newline; both must still count as full
  // lines. expect_args sees only x, so --script is taken off before the comparison.
  write_file(dir / "s", "expect_args x\nexpect ^last$\nsend_nonl tail");
  Finished f = run({QZ_FAKE_HARNESS, "--script=" + dir / "s", "x"}, {}, "last");
  EXPECT_EQ(f.exit_code(), 0) << f.err;
  EXPECT_EQ(f.out, "tail");
}

TEST(FakeHarness, RawBytesAndSplitWrites) {
  ScratchDir dir;
  // 0xff and 0xfe occur in no valid UTF-8 text, so this line arrives intact only if nothing on the
  // way re-encodes it.
  Child c(harness(dir, "send_hex 7b 22 61 22 3a 22 ff fe 22 7d 0a\nsend_split 3 60 {\"part\":\"one two three\"}\n"));
  EXPECT_EQ(c.read_line(5s), std::string("{\"a\":\"\xff\xfe\"}\n"));
  // The second line arrives in pieces: the first read holds only its first third.
  std::string first = c.read_some(5s);
  const std::string whole = "{\"part\":\"one two three\"}\n";
  EXPECT_FALSE(first.empty());
  EXPECT_LT(first.size(), whole.size());
  EXPECT_EQ(first, whole.substr(0, first.size()));
  Finished f = c.finish();
  EXPECT_EQ(first + f.out, whole);
}

TEST(FakeHarness, FloodsLongLinesAndWorkingFolder) {
  ScratchDir dir;
  // The flood exceeds a usual pipe buffer, so finish() has to drain stderr along with stdout, or
  // the child would block before its first send.
  auto opts = harness(
      dir,
      "stderr_flood 2000 1000\nsend_repeat 2 {}\nstderr_hex c3 28 0a\nsend {\"cwd\":${cwd},\"pad\":\"${x:100000}\"}\n");
  opts.cwd = dir.path();
  Finished f = Child(opts).finish();
  EXPECT_EQ(f.exit_code(), 0) << f.err.substr(f.err.size() - 200);
  EXPECT_EQ(f.out, "{}\n{}\n{\"cwd\":\"" + dir.path() + "\",\"pad\":\"" + std::string(100000, 'x') + "\"}\n");
  // 2000 lines of 1000 bytes plus a line feed make 2,002,000; the three raw bytes bring it to
  // 2,002,003.
  EXPECT_EQ(f.err.size(), 2000u * 1001u + 3u);
  EXPECT_TRUE(f.err.ends_with("\xc3(\n"));
}

bool gone(pid_t pid) {
  // A zombie no longer runs: count it as gone, whoever reaps it.
  const std::string text = qz::testing::proc_file("/proc/" + std::to_string(pid) + "/stat");
  // Signal 0 only probes. EPERM would mean a live process of another user, so ESRCH alone counts
  // as gone.
  if (text.empty()) return ::kill(pid, 0) != 0 && errno == ESRCH;
  // The command name stands in parentheses and may contain one itself, so the last one is its true
  // end; the state letter follows after a space.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(FakeHarness, IgnoresSigtermAndLeavesAGrandchildInItsGroup) {
  ScratchDir dir;
  auto opts = harness(dir, "ignore_sigterm\ngrandchild " + dir / "gc.pid" + "\nsend ready\nhang\n");
  // Makes the child lead its own group, so a kill of the negative pid reaches it and the
  // grandchild but not the test runner.
  opts.new_session = true;
  Child c(opts);
  ASSERT_EQ(c.read_line(5s), "ready\n");
  pid_t gc = std::stoi(read_file(dir / "gc.pid"));
  EXPECT_EQ(::getpgid(c.pid()), c.pid());
  EXPECT_EQ(::getpgid(gc), c.pid());

  ASSERT_EQ(::kill(-c.pid(), SIGTERM), 0);
  EXPECT_FALSE(c.wait_for(100ms).has_value()) << "SIGTERM should be ignored";
  EXPECT_FALSE(gone(gc));

  ASSERT_EQ(::kill(-c.pid(), SIGKILL), 0);
  auto st = c.wait_for(5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
  // The grandchild is not this process's own child and can't be waited for, so its end is polled
  // for up to 500 times 10 ms, five seconds.
  for (int i = 0; i < 500 && !gone(gc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(gc));
}

TEST(FakeHarness, ClosedStdoutEndsTheStreamWhileTheProcessLives) {
  ScratchDir dir;
  Child c(harness(dir, "send bye\nclose_stdout\nexpect ^go$\nexit 0\n"));
  EXPECT_EQ(c.read_line(5s), "bye\n");
  EXPECT_EQ(c.read_some(5s), "");  // end of output
  EXPECT_FALSE(c.wait_for(20ms).has_value());
  c.write("go\n");
  auto st = c.wait_for(5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

}  // namespace
}  // namespace qz::testing
