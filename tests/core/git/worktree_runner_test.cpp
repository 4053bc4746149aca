/*
 * Runs setup and teardown on a temporary git repository and checks what a caller observes:
 * statuses, streamed lines, exit codes, released ports and processes left behind. A recording sink
 * collects the events of one setup run and is returned, so the checks read it after the run has
 * ended. Teardown takes its command from the repository's worktree.toml, which is why those tests
 * write that file before each call. Real shell commands run under limits of a few hundred
 * milliseconds, so part of the outcome rests on process timing.
 */
#include "core/worktree/runner.hpp"

#include <fstream>

#include "common/proc_helpers.hpp"
#include "core/git/git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::core::worktree_setup;
using qz::testing::sh;
using qz::testing::write;
using Kind = SetupStatus::Kind;

// Records the callbacks of one run. `exists` has to be set before the sink is handed over, as the
// gone-chat case does.
struct Sink : SetupSink {
  bool exists = true;
  std::vector<SetupStatus> statuses;
  std::vector<std::string> lines;
  std::string started_command, started_cwd, final_output;
  // Stays empty until item_completed arrives, which tells a run that never started an item from
  // one that exited with 0.
  std::optional<int> exit;
  bool chat_exists() override { return exists; }
  void status(const SetupStatus& s) override { statuses.push_back(s); }
  void item_started(const std::string& id, const std::string& command, const std::string& cwd) override {
    EXPECT_TRUE(id.starts_with("i-"));
    started_command = command;
    started_cwd = cwd;
  }
  void output(const std::string&, const std::string& line) override { lines.push_back(line); }
  void item_completed(const std::string&, const std::string& command, const std::string&, const std::string& output,
                      int code) override {
    // started_command begins empty, so a completion that names a command without an earlier
    // item_started fails here.
    EXPECT_EQ(command, started_command);
    final_output = output;
    exit = code;
  }
};

class Runner : public qz::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    // canonical resolves links in the temp path, because started_cwd is later compared with this
    // path as plain text. The last component, chat-1, is also the value commands see in
    // QUIL_WORKTREE.
    wt = fs::canonical(tmp.path()) / "chat-1";
    fs::create_directories(wt);
  }
  // The port goes in twice, through the environment and as a Prepared field. Passing created as
  // false stands for a worktree that is being reused.
  Sink run(WorktreeSetup s, std::optional<std::uint16_t> port = std::nullopt, bool created = true,
           SetupTiming timing = {}) {
    Sink sink;
    run_setup(sink, repo, wt, Prepared{env_for(wt, port), std::move(s), port, created}, timing);
    return sink;
  }
  fs::path wt;
};

TEST_F(Runner, PortsOnlyIsOneLineAndDone) {
  WorktreeSetup s;
  s.ports = 3;
  auto sink = run(s, 4100);
  EXPECT_EQ(sink.started_command, "worktree setup");
  EXPECT_EQ(sink.started_cwd, wt.native());
  // The range is inclusive: base 4100 with 3 ports ends at 4100 + 3 - 1 = 4102.
  EXPECT_EQ(sink.lines, std::vector<std::string>{"ports 4100-4102 (PORT=4100)\n"});
  EXPECT_EQ(sink.exit, 0);
  ASSERT_EQ(sink.statuses.size(), 2u);
  EXPECT_EQ(sink.statuses[0].kind, Kind::running);
  EXPECT_EQ(sink.statuses[1].kind, Kind::done);
}

TEST_F(Runner, ReusedOrEmptySetupIsSkippedAndAGoneChatRunsNothing) {
  WorktreeSetup s;
  s.setup = "touch ran";
  auto reused = run(s, std::nullopt, false);
  // A single status means skipped is reported without a running before it.
  EXPECT_EQ(reused.statuses.size(), 1u);
  EXPECT_EQ(reused.statuses[0].kind, Kind::skipped);
  EXPECT_FALSE(reused.exit.has_value());
  EXPECT_EQ(run(WorktreeSetup{}).statuses[0].kind, Kind::skipped);
  Sink gone;
  gone.exists = false;
  // With the chat gone not even a skipped status is sent. The check for `ran` covers the reused
  // run too, since both use the same worktree.
  run_setup(gone, repo, wt, Prepared{{}, s, std::nullopt, true});
  EXPECT_TRUE(gone.statuses.empty());
  EXPECT_FALSE(fs::exists(wt / "ran"));
}

TEST_F(Runner, CommandSeesEnvironmentAndStreamsLinesLossily) {
  WorktreeSetup s;
  // A pattern that matches nothing yields a note in the output and leaves the exit code at 0.
  s.copy = {"nothing-*"};
  s.setup = "echo \"$QUIL_WORKTREE $PORT\"; printf 'bad \\377\\n'; echo err >&2; printf 'last'";
  auto sink = run(s, 5000);
  EXPECT_EQ(sink.exit, 0);
  // Guards the index and the begin() + 2 below: two lines come before the command's own four.
  ASSERT_GE(sink.lines.size(), 6u);
  EXPECT_EQ(sink.lines[1], "copy: no gitignored file matched\n");
  // Compared without order, because stdout and stderr lines may interleave differently from run to
  // run.
  std::multiset<std::string> got(sink.lines.begin() + 2, sink.lines.end());
  // The byte 0377 is not valid UTF-8 and arrives as U+FFFD (EF BF BD). `last` is printed without a
  // newline but is delivered with one.
  EXPECT_EQ(got, (std::multiset<std::string>{"chat-1 5000\n", "bad \xEF\xBF\xBD\n", "err\n", "last\n"}));
  EXPECT_EQ(sink.statuses.back().kind, Kind::done);
}

TEST_F(Runner, ExitCodes) {
  WorktreeSetup s;
  s.setup = "echo failing; exit 3";
  auto three = run(s);
  EXPECT_EQ(three.exit, 3);
  EXPECT_EQ(three.statuses.back().kind, Kind::failed);
  EXPECT_EQ(three.statuses.back().failure, "failing");

  // The setup command is still set here. Exit 1 instead of 3, and no `failing` line, show that a
  // failed clone ends the run before the command, though the remaining clone entries are still
  // tried.
  s.clone = {"../out", "deps"};
  auto bad_clone = run(s);
  EXPECT_EQ(bad_clone.exit, 1);
  EXPECT_EQ(bad_clone.lines[0], "clone failed: clone entry `../out` must be a path inside the repo\n");
  EXPECT_EQ(bad_clone.lines[1], "clone skipped: deps: not in the main checkout\n");
  EXPECT_EQ(bad_clone.lines.size(), 2u);

  WorktreeSetup slow;
  slow.setup = "echo started; sleep 600";
  // The limit is printed in whole seconds, so 300 ms reads as 0s.
  auto timed = run(slow, std::nullopt, true, SetupTiming{std::chrono::milliseconds(300)});
  EXPECT_EQ(timed.exit, 124);
  EXPECT_EQ(timed.lines.back(), "timed out after 0s\n");
  // The shell is gone, but what it left in the background holds the output open.
  WorktreeSetup lingering;
  lingering.setup = "echo started; sleep 30 & exit 0";
  // The shell itself exits with 0 at once, yet the run counts as timed out because the output
  // never closes within the limit.
  auto held = run(lingering, std::nullopt, true, SetupTiming{std::chrono::milliseconds(300)});
  EXPECT_EQ(held.exit, 124);
  EXPECT_EQ(held.lines.back(), "timed out after 0s\n");

  ::setenv("QZ_SAVED_PATH", ::getenv("PATH"), 1);
  ::setenv("PATH", "/nonexistent", 1);
  WorktreeSetup nosh;
  nosh.setup = "true";
  // PATH is changed for the whole test process, so it is restored right after this call and ahead
  // of the checks.
  auto missing = run(nosh);
  ::setenv("PATH", ::getenv("QZ_SAVED_PATH"), 1);
  EXPECT_EQ(missing.exit, 127);
  EXPECT_EQ(missing.lines.back(), "sh: No such file or directory\n");
}

TEST(RunnerText, TailAndLogTrim) {
  EXPECT_EQ(tail("  short \n"), "short");
  // 4010 bytes go in; the last 4000 are kept behind an ellipsis (E2 80 A6), which drops exactly
  // the ten x.
  std::string long_text = std::string(10, 'x') + std::string(4000, 'y');
  EXPECT_EQ(tail(long_text), "\xE2\x80\xA6" + std::string(4000, 'y'));
  // 2 + 3999 = 4001 bytes, so keeping 4000 would begin at the second byte of é. That half
  // character is dropped as well, leaving 3999.
  std::string multi = "\xC3\xA9" + std::string(3999, 'z');  // the cut falls inside the é
  EXPECT_EQ(tail(multi), "\xE2\x80\xA6" + std::string(3999, 'z'));
  std::string log;
  // 200 pushes of 1024 bytes make 204800, above the 131072 cap, so trimming has to happen. The
  // lower bound catches a trim that throws away too much, and the last check that the newest line
  // survives.
  for (int i = 0; i < 200; ++i) push_log(log, std::string(1023, 'a' + i % 26) + "\n");
  EXPECT_LE(log.size(), 131072u);
  EXPECT_GE(log.size(), 65536u);
  EXPECT_TRUE(log.ends_with(std::string(1023, 'a' + 199 % 26) + "\n"));
}

// Stands in for the port allocator: an empty base means no block is held, and `released` keeps
// repeats, so its size counts calls.
struct Ports : PortBlocks {
  std::optional<std::uint16_t> base;
  std::vector<fs::path> released;
  std::optional<std::uint16_t> base_for(const fs::path&) override { return base; }
  void release(const fs::path& wt) override { released.push_back(wt); }
};

class Teardown : public Runner {};

TEST_F(Teardown, NoFileOrNoCommandOrNoShellStillReleasesPorts) {
  Ports p;
  EXPECT_FALSE(teardown(repo, wt, true, p).has_value());
  write(repo / ".quillory/worktree.toml", "teardown = 'touch done'\n");
  EXPECT_EQ(teardown(repo, wt, false, p), "teardown command skipped: --no-terminal");
  // The command is configured and allowed here, but the worktree folder does not exist, so there
  // is no note and the ports are still released.
  EXPECT_FALSE(teardown(repo, tmp / "gone", true, p).has_value());
  EXPECT_EQ(p.released.size(), 3u);
  EXPECT_FALSE(fs::exists(wt / "done"));
}

TEST_F(Teardown, FailureNoteHoldsStdoutThenStderrAndPortVariables) {
  Ports p;
  p.base = 4100;
  write(repo / ".quillory/worktree.toml", "teardown = 'echo out-$PORT-$QUIL_PORT_BASE; echo err >&2; exit 1'\n");
  EXPECT_EQ(teardown(repo, wt, true, p), "teardown failed: out-4100-4100\nerr");
  // The single-quoted TOML string keeps both backslashes, and the shell's double quotes reduce
  // them to one, so printf emits the byte 0377. Stdout that is not UTF-8 is left out of the note
  // and only stderr remains.
  write(repo / ".quillory/worktree.toml", "teardown = 'printf \"\\\\377\"; echo only-err >&2; exit 1'\n");
  EXPECT_EQ(teardown(repo, wt, true, p), "teardown failed: only-err");
  write(repo / ".quillory/worktree.toml", "teardown = 'echo fine'\n");
  EXPECT_FALSE(teardown(repo, wt, true, p).has_value());
}

// A command that leaves a background process holding its output, and one that overruns: the caller gets
// its answer within the bounds, and the whole group is gone.
TEST_F(Teardown, BackgroundHoldersAndOverrunsAreBounded) {
  Ports p;
  auto pidfile = tmp / "bg.pid";
  write(repo / ".quillory/worktree.toml", "teardown = 'sleep 600 & echo $! > " + pidfile.native() + "; exit 2'\n");
  auto start = std::chrono::steady_clock::now();
  auto note = teardown(repo, wt, true, p, TeardownTiming{std::chrono::seconds(60), std::chrono::milliseconds(200)});
  // Finishing under 30 s shows the call waited for neither the 60 s limit nor the 600 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(note, "teardown failed: ");
  int bg = std::stoi(qz::testing::read_file(pidfile));
  // The process may be gone from /proc or still be a zombie nobody has reaped. In the stat line
  // the state follows the parenthesised command name, hence the search for `) Z`.
  EXPECT_TRUE(qz::testing::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    return line.find(") Z") != std::string::npos;
  }));

  write(repo / ".quillory/worktree.toml", "teardown = 'echo begun; sleep 600'\n");
  auto over =
      teardown(repo, wt, true, p, TeardownTiming{std::chrono::milliseconds(300), std::chrono::milliseconds(200)});
  // The output keeps its own newline and another follows, which gives the blank line before the
  // timeout text.
  EXPECT_EQ(over, "teardown failed: begun\n\ntimed out after 0s");
}

}  // namespace
