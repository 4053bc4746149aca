// The forge command runner: how tools are started and ended, and how their failures read.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

#include "daemon/github/stand_in.hpp"
#include "sys/command.hpp"

namespace qz::github::testing {
namespace {

using namespace std::chrono_literals;

class Runner : public StandIn {
 protected:
  CliResult ran(std::string program, std::vector<std::string> args, std::optional<fs::path> folder = {},
                std::chrono::milliseconds limit = 20s) {
    return run([=]() -> rt::awaitable<CliResult> {
      auto op = run_for(program, args, folder, limit);
      auto r = co_await std::move(op);
      co_return r;
    });
  }
};

TEST_F(Runner, AProgramOrFolderThatIsNotThereIsNotInstalled) {
  EXPECT_TRUE(std::holds_alternative<NotInstalled>(std::get<CliError>(ran("qz-no-such-tool", {}))));
  EXPECT_TRUE(std::holds_alternative<NotInstalled>(std::get<CliError>(ran("gh", {}, tmp.path() / "gone"))));
  EXPECT_TRUE(std::holds_alternative<NotInstalled>(std::get<CliError>(ran((tmp.path() / "nope").native(), {}))));
}

// A start that fails for any reason but "not found" reads the same whichever way the program was named.
TEST_F(Runner, AProgramThatCannotBeExecutedFailsWithTheSystemText) {
  write_file(tmp.path() / "plain", "not a program");
  write_file(bin / "qz-plain", "not a program");  // on PATH, without execute permission
  fs::create_directories(bin / "qz-folder");
  struct Case {
    std::string program;
    std::optional<fs::path> folder;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(tmp.path() / "plain").native(), std::nullopt,
       "could not run " + (tmp.path() / "plain").native() + ": Permission denied"},
      {"qz-plain", std::nullopt, "could not run qz-plain: Permission denied"},
      {"qz-folder", std::nullopt, "could not run qz-folder: Permission denied"},
      // A working folder that is there but is no folder.
      {"gh", tmp.path() / "plain", "could not run gh: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = ran(c.program, {}, c.folder);
    ASSERT_TRUE(std::holds_alternative<CliError>(r));
    ASSERT_TRUE(std::holds_alternative<RunFailed>(std::get<CliError>(r)));
    EXPECT_EQ(std::get<RunFailed>(std::get<CliError>(r)).message, c.message);
  }
}

TEST_F(Runner, ArgumentsReachTheToolUnchangedWithTheFixedEnvironment) {
  const std::vector<std::string> args = {"--title=$(touch pwned)", "a\nb", "-x", "'\"; rm -rf /", ""};
  auto r = ran("gh", args, tmp.path());
  ASSERT_TRUE(std::holds_alternative<CliOutput>(r));
  auto logged = calls();
  ASSERT_EQ(logged.size(), 1u);
  std::vector<std::string> expected = {"gh"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(logged[0], expected);
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
  EXPECT_EQ(read_file(tmp.path() / "env"),
            "GH_NO_UPDATE_NOTIFIER=1\nGH_PROMPT_DISABLED=1\nGH_SPINNER_DISABLED=1\nGIT_TERMINAL_PROMPT=0\n"
            "GLAB_CHECK_UPDATE=false\nNO_COLOR=1\nNO_PROMPT=1\n");
}

TEST_F(Runner, InputIsAtItsEndAndOutputIsKeptWithTheStatus) {
  auto r = ran("/bin/sh", {"-c", "read x; echo \"got:$x\"; printf 'bad\\377' >&2; exit 1"});
  auto& out = std::get<CliOutput>(r);
  EXPECT_EQ(out.stdout_text, "got:\n");
  EXPECT_EQ(out.stderr_text, "bad\xEF\xBF\xBD");
  EXPECT_FALSE(out.success);
  auto killed = ran("/bin/sh", {"-c", "echo partial; kill -9 $$"});
  EXPECT_EQ(std::get<CliOutput>(killed).stdout_text, "partial\n");
  EXPECT_FALSE(std::get<CliOutput>(killed).success);
}

// Output cut short by a failed read must not pass for the tool's whole answer.
TEST_F(Runner, AnOutputThatCannotBeReadFailsTheRun) {
  auto& read = sys::output_read();
  const auto real = read.load();
  read = [](int, void*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  auto r = ran("/bin/sh", {"-c", "echo '[{\"number\":1}]'"});
  read = real;
  ASSERT_TRUE(std::holds_alternative<CliError>(r));
  ASSERT_TRUE(std::holds_alternative<RunFailed>(std::get<CliError>(r)));
  EXPECT_EQ(std::get<RunFailed>(std::get<CliError>(r)).message, "could not run /bin/sh: Input/output error");
}

TEST_F(Runner, AToolPastItsLimitHasItsWholeGroupKilled) {
  // The tool starts a helper of its own that would outlive it.
  const auto pids = tmp.path() / "pids";
  auto r = ran("/bin/sh", {"-c", "sleep 1000 & echo $! > '" + pids.native() + "'; wait"}, std::nullopt, 200ms);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(std::get<CliError>(r)));
  const pid_t helper = std::stoi(read_file(pids));
  EXPECT_TRUE(rt::testing::eventually([&] { return ::kill(helper, 0) != 0; }));
}

TEST(RunnerWords, FailuresReadAsSentences) {
  struct Case {
    std::string err;
    std::string gh;
    std::string glab;
  };
  const std::vector<Case> cases = {
      {"", "gh failed: no error output", "glab failed: no error output"},
      {"\n \r\n\t\r\n", "gh failed: no error output", "glab failed: no error output"},
      {"   error: boom   \nsecond line\n", "gh failed: error: boom", "glab failed: error: boom"},
      {"\n\nHTTP 401: Bad Credentials\n", std::string(kGhSignedOut), "glab isn't signed in on this machine."},
      {"To get started, run: GH AUTH LOGIN", std::string(kGhSignedOut), "glab isn't signed in on this machine."},
      {"Authentication Required", std::string(kGhSignedOut), "glab isn't signed in on this machine."},
      // Only A-Z are lowered: a non-ASCII capital is compared as written.
      {"NOT LOGGED İN", "gh failed: NOT LOGGED İN", "glab failed: NOT LOGGED İN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(gh_failure(c.err), (GhError{c.gh, false}));
    EXPECT_EQ(cli_failure("glab", c.err), c.glab);
  }
  EXPECT_EQ(gh_run_error(NotInstalled{}), kGhNotInstalled);
  EXPECT_EQ(gh_run_error(TimedOut{}), "gh didn't answer within 20 s; check this machine's connection to GitHub.");
  EXPECT_EQ(gh_run_error(RunFailed{"could not run gh: x"}), "could not run gh: x");
}

}  // namespace
}  // namespace qz::github::testing
