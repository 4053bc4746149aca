// run_command's environment filter, its report of input the child did not take, and its early stop.

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/proc_helpers.hpp"
#include "sys/command.hpp"
#include "sys/fd.hpp"

namespace qz::sys {
namespace {

TEST(RunCommand, DropsInheritedVariablesButSetsGivenOnes) {
  ::setenv("QZ_DROP_ME", "1", 1);
  ::setenv("QZ_KEEP_ME", "1", 1);
  // The form ${NAME-unset} prints the word only when the variable is absent, so an empty value
  // would not pass for a dropped one.
  Command cmd{"sh", {"-c", "echo \"${QZ_DROP_ME-unset} ${QZ_KEEP_ME-unset} ${QZ_SET_ME-unset}\""}};
  cmd.env = {{"QZ_SET_ME", "given"}};
  // The filter also matches QZ_SET_ME, yet that variable arrives: filtering applies to inherited
  // variables, not to those given in env.
  cmd.drop_inherited = [](std::string_view name) { return name.starts_with("QZ_DROP") || name == "QZ_SET_ME"; };
  auto done = run_command(cmd);
  ::unsetenv("QZ_DROP_ME");
  ::unsetenv("QZ_KEEP_ME");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->out, "unset 1 given\n");
}

TEST(RunCommand, ReportsInputTheChildNeverRead) {
  // 4 MiB is far more than a pipe holds by default, so the write cannot finish unless the child
  // keeps reading.
  const std::string big(4 << 20, 'x');
  struct Case {
    const char* script;
    int input_error;
  } cases[] = {{"cat > /dev/null", 0}, {"exit 0", EPIPE}, {"head -c 10 > /dev/null", EPIPE}};
  for (const auto& c : cases) {
    auto done = run_command(Command{"sh", {"-c", c.script}}, big);
    ASSERT_TRUE(done.ok()) << c.script;
    // Unread input is reported beside the exit code and does not turn the child's success into a
    // failure.
    EXPECT_EQ(done->exit_code, 0) << c.script;
    EXPECT_EQ(done->input_error, c.input_error) << c.script;
  }
  auto empty = run_command(Command{"sh", {"-c", "exit 0"}}, std::string());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->input_error, 0);
}

TEST(RunCommand, EndsEarlyWithTheWholeGroupWhenTheStopDescriptorTurnsReadable) {
  // The shell waits for its child; or the shell is gone and only its child holds the output open.
  for (const char* script : {"sleep 86400 & echo $$; wait", "sleep 86400 & echo $$"}) {
    // The counter starts at zero, so the descriptor is not readable until the callback writes to
    // it.
    Fd stop(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(stop.valid());
    Command cmd{"sh", {"-c", script}};
    // Makes the shell the leader of its own group, so the $$ it prints is also the group's number.
    cmd.new_session = true;
    RunLimits limits;
    limits.stop_fd = stop.get();
    std::string out;
    limits.on_output = [&](int stream, std::string_view bytes) {
      if (stream != 1) return;
      out.append(bytes);
      const std::uint64_t one = 1;
      // Output may arrive in pieces; waiting for the newline ensures the whole number is in before
      // the stop. An eventfd takes exactly eight bytes per write.
      if (out.find('\n') != std::string::npos) { ASSERT_EQ(::write(stop.get(), &one, sizeof one), 8); }
    };
    auto done = run_command(cmd, std::nullopt, limits);
    ASSERT_TRUE(done.ok()) << script;
    EXPECT_TRUE(done->stopped) << script;
    EXPECT_FALSE(done->timed_out) << script;
    EXPECT_FALSE(done->success()) << script;
    const int group = std::atoi(out.c_str());
    ASSERT_GT(group, 1) << script;
    // Ended processes may take a moment to disappear, so the group is polled until it is empty.
    EXPECT_TRUE(qz::testing::eventually([&] { return qz::testing::group_members(group) == 0; })) << script;
  }
}

}  // namespace
}  // namespace qz::sys
