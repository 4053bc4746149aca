/*
 * Drives process starting, group signalling, command fingerprints and the open-file limit, using
 * real shell children and, for the limit, a faked system. Children start in a session of their
 * own, so a child's pid is also its group id and one call can reach everything it started. Their
 * output goes to a log in a temporary folder, which doubles as the synchronisation. Where a script
 * sets a trap, the test polls the log for "ready" before it signals, since an earlier signal could
 * arrive before the trap is in place.
 */
#include "sys/process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "common/reaper.hpp"

namespace {

using qz::testing::reaper;
using namespace std::chrono_literals;
using qz::testing::alive;
using qz::testing::eventually;
using qz::testing::read_file;
using qz::testing::TempDir;

// A child in its own session whose group is killed when the test ends.
struct Child {
  int pid = 0;
  ~Child() {
    // The minus sign addresses the whole group, so a `sleep` the shell started dies too. Without
    // the guard, pid 0 would signal the test's own group and pid 1 would become -1, every process
    // we may signal.
    if (pid > 1) ::kill(-pid, SIGKILL);
  }
};

Child spawn_sh(const TempDir& dir, const std::string& script) {
  auto s = qz::sys::spawn_in_new_session(reaper(), "sh", {"-c", script}, {}, dir / "child.log");
  EXPECT_TRUE(s.ok());
  // Built straight into the caller's variable, so no temporary is destroyed here and the group is
  // not killed on return.
  return Child{static_cast<int>(s->pid)};
}

TEST(Fnv, KnownVectorsAndWhiteSpaceFolding) {
  // With no bytes to mix in, the hash stays at the 64-bit FNV starting value; text of nothing but
  // white space folds to the same empty input.
  EXPECT_EQ(qz::sys::hash_normalized(""), "cbf29ce484222325");
  EXPECT_EQ(qz::sys::hash_normalized("   \t\n"), "cbf29ce484222325");
  EXPECT_EQ(qz::sys::hash_normalized("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(qz::sys::hash_normalized("foobar"), "85944171f73967e8");
  const auto plain = qz::sys::hash_normalized("claude --print --verbose");
  EXPECT_EQ(qz::sys::hash_normalized("  claude\t--print \n\n --verbose\r\n"), plain);
  // These spaces take several bytes in UTF-8, so a byte-by-byte test for ASCII white space would
  // miss them.
  EXPECT_EQ(qz::sys::hash_normalized("claude\u00a0--print\u3000--verbose"), plain);
  EXPECT_EQ(qz::sys::hash_normalized("claude\u2028--print\u0085--verbose"), plain);
  // A run of white space shrinks to one separator but does not vanish: joined words are a
  // different command.
  EXPECT_NE(qz::sys::hash_normalized("claude--print --verbose"), plain);
  // Arguments hash as if joined by single spaces, so a fingerprint made before the start can be
  // compared with a command line read later.
  EXPECT_EQ(qz::sys::hash_argv("claude", {"--print", "--verbose"}), plain);
}

TEST(Signals, NamesAreExactAndUseThisPlatformsNumbers) {
  EXPECT_EQ(qz::sys::signal_number("USR1"), SIGUSR1);  // 10 on Linux
  EXPECT_EQ(qz::sys::signal_number("TERM"), 15);
  EXPECT_FALSE(qz::sys::signal_number("term"));
  EXPECT_FALSE(qz::sys::signal_number("SIGTERM"));
  EXPECT_FALSE(qz::sys::signal_group_by_name(123456, "term"));
  // Group ids that would reach our own group or every process are refused.
  for (int pgid : {1, 0, -5}) EXPECT_FALSE(qz::sys::signal_group_by_name(pgid, "USR1"));
}

TEST(Signals, Usr1ReachesTheWholeGroup) {
  TempDir dir;
  // A shell runs its trap once the foreground command ends, so the short sleeps keep the answer to
  // USR1 quick.
  auto child = spawn_sh(dir, "trap 'echo got-usr1; exit 0' USR1; echo ready; while :; do sleep 0.01; done");
  ASSERT_TRUE(eventually([&] { return read_file(dir / "child.log").find("ready") != std::string::npos; }));
  EXPECT_TRUE(qz::sys::signal_group_by_name(child.pid, "USR1"));
  EXPECT_TRUE(eventually([&] { return read_file(dir / "child.log").find("got-usr1") != std::string::npos; }));
}

TEST(Spawn, NewSessionAppendsToTheLogWithEnvironment) {
  TempDir dir;
  qz::testing::write_file(dir / "u.log", "earlier\n");
  ::chmod((dir / "u.log").c_str(), 0640);
  // QZ_T is given twice and the later value must win. `exec` puts `sleep` in the shell's place
  // under the same pid, which the command line check below relies on.
  auto s = qz::sys::spawn_in_new_session(reaper(), "sh", {"-c", "echo out:$QZ_T; echo err:$QZ_T >&2; exec sleep 1000"},
                                         {{"QZ_T", "first"}, {"QZ_T", "second"}}, dir / "u.log");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  Child guard{static_cast<int>(s->pid)};
  EXPECT_EQ(s->method, "setsid");
  EXPECT_EQ(::getpgid(guard.pid), guard.pid);
  EXPECT_EQ(::getsid(guard.pid), guard.pid);
  // The echoes run in order, so once "err:" shows, the "out:" line is in the log as well.
  ASSERT_TRUE(eventually([&] { return read_file(dir / "u.log").find("err:") != std::string::npos; }));
  auto log = read_file(dir / "u.log");
  // rfind at position 0 is a prefix test: the old line still comes first, so the log was appended
  // to and not truncated.
  EXPECT_EQ(log.rfind("earlier\n", 0), 0u);
  EXPECT_NE(log.find("out:second"), std::string::npos);
  EXPECT_NE(log.find("err:second"), std::string::npos);
  struct stat st;
  ::stat((dir / "u.log").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing log keeps its mode

  // The fingerprint of the spawned command matches the running process's command line.
  ASSERT_TRUE(eventually([&] { return qz::sys::command_line(guard.pid) == "sleep 1000"; }));
  EXPECT_EQ(qz::sys::hash_normalized(*qz::sys::command_line(guard.pid)), qz::sys::hash_argv("sleep", {"1000"}));

  EXPECT_FALSE(qz::sys::spawn_in_new_session(reaper(), "/no/such/program", {}, {}, dir / "u.log").ok());
  // `sh` itself exists; here it is the log that cannot be opened, because its folder is missing.
  EXPECT_FALSE(qz::sys::spawn_in_new_session(reaper(), "sh", {}, {}, dir / "missing" / "x.log").ok());
}

TEST(CommandLine, AbsentForAGoneProcess) {
  TempDir dir;
  auto s = qz::sys::spawn_in_new_session(reaper(), "true", {}, {}, dir / "t.log");
  ASSERT_TRUE(s.ok());
  // A successful start says nothing about the exit, so wait for it, or the next check would race
  // with a process still ending.
  ASSERT_TRUE(eventually([&] { return !alive(static_cast<int>(s->pid)); }));
  EXPECT_FALSE(qz::sys::command_line(static_cast<int>(s->pid)).has_value());
  EXPECT_FALSE(qz::sys::command_line(-1).has_value());
}

TEST(KillGroup, TermEscalatesToKillAfterTheGrace) {
  TempDir dir;
  // An ignored signal stays ignored across exec, so `sleep` ignores TERM as well and it takes KILL
  // to end it.
  auto child = spawn_sh(dir, "trap '' TERM; echo ready; exec sleep 1000");
  ASSERT_TRUE(eventually([&] { return read_file(dir / "child.log").find("ready") != std::string::npos; }));
  auto t0 = std::chrono::steady_clock::now();
  qz::sys::kill_group(child.pid, {300ms, 20ms});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(eventually([&] { return !alive(child.pid); }));
}

TEST(KillGroup, AGroupThatExitsOnTermEndsTheWaitAtOnce) {
  TempDir dir;
  // No wait for "ready" is needed: TERM has its default effect on the shell and on `sleep`,
  // whichever is running by then.
  auto child = spawn_sh(dir, "exec sleep 1000");
  auto t0 = std::chrono::steady_clock::now();
  qz::sys::kill_group(child.pid, {5000ms, 20ms});
  // The bound lies far below the 5000 ms grace, so passing means the wait ended early.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
  // Checked without polling: the process has to be gone by the time kill_group returns.
  EXPECT_FALSE(alive(child.pid));
}

TEST(OpenFileLimit, StepsAndNeverLowers) {
  struct Case {
    qz::sys::FileLimit start;
    std::uint64_t refuse_above;  // the fake system refuses a soft limit above this
    // The soft limit before and after, or nullopt when nothing was raised.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  const std::uint64_t unlimited = RLIM_INFINITY;
  // From 256 with everything above 10240 refused, the result is {256, 10240}. A hard limit of 4096
  // caps the target at 4096. When everything above 1000 is refused the result is nullopt, although
  // 1000 itself would be accepted: the exact ceiling is not searched for. From 200000 with 65536
  // as the highest accepted value, nothing changes, since that would be a step down.
  const Case cases[] = {
      {{256, unlimited}, unlimited, std::pair<std::uint64_t, std::uint64_t>{256, 1048576}},
      {{256, unlimited}, 65536, std::pair<std::uint64_t, std::uint64_t>{256, 65536}},
      {{256, unlimited}, 10240, std::pair<std::uint64_t, std::uint64_t>{256, 10240}},
      {{256, 4096}, unlimited, std::pair<std::uint64_t, std::uint64_t>{256, 4096}},
      {{256, unlimited}, 1000, std::nullopt},
      {{1048576, unlimited}, unlimited, std::nullopt},
      {{200000, unlimited}, 65536, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<qz::sys::FileLimit> sets;
    qz::sys::FileLimitOps ops{[&] { return std::optional(c.start); },
                              [&](qz::sys::FileLimit l) {
                                // Recorded before the verdict, so the loop below checks refused
                                // attempts too: none may touch the hard limit or go to or below
                                // the starting soft limit.
                                sets.push_back(l);
                                return l.soft <= c.refuse_above;
                              }};
    EXPECT_EQ(qz::sys::raise_open_file_limit(ops), c.want) << c.start.soft << " " << c.refuse_above;
    for (auto& s : sets) {
      EXPECT_EQ(s.hard, c.start.hard);
      EXPECT_GT(s.soft, c.start.soft);
    }
  }
  // Without a current limit to compare with nothing is raised, even though this setter would
  // accept any value.
  qz::sys::FileLimitOps failing{[] { return std::optional<qz::sys::FileLimit>(); }, [](auto) { return true; }};
  EXPECT_FALSE(qz::sys::raise_open_file_limit(failing));
}

}  // namespace
