// run_command's environment filter and its report of input the child did not take.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "sys/command.hpp"

namespace qz::sys {
namespace {

TEST(RunCommand, DropsInheritedVariablesButSetsGivenOnes) {
  ::setenv("QZ_DROP_ME", "1", 1);
  ::setenv("QZ_KEEP_ME", "1", 1);
  Command cmd{"sh", {"-c", "echo \"${QZ_DROP_ME-unset} ${QZ_KEEP_ME-unset} ${QZ_SET_ME-unset}\""}};
  cmd.env = {{"QZ_SET_ME", "given"}};
  cmd.drop_inherited = [](std::string_view name) { return name.starts_with("QZ_DROP") || name == "QZ_SET_ME"; };
  auto done = run_command(cmd);
  ::unsetenv("QZ_DROP_ME");
  ::unsetenv("QZ_KEEP_ME");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->out, "unset 1 given\n");
}

TEST(RunCommand, ReportsInputTheChildNeverRead) {
  const std::string big(4 << 20, 'x');
  struct Case {
    const char* script;
    int input_error;
  } cases[] = {{"cat > /dev/null", 0}, {"exit 0", EPIPE}, {"head -c 10 > /dev/null", EPIPE}};
  for (const auto& c : cases) {
    auto done = run_command(Command{"sh", {"-c", c.script}}, big);
    ASSERT_TRUE(done.ok()) << c.script;
    EXPECT_EQ(done->exit_code, 0) << c.script;
    EXPECT_EQ(done->input_error, c.input_error) << c.script;
  }
  auto empty = run_command(Command{"sh", {"-c", "exit 0"}}, std::string());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->input_error, 0);
}

}  // namespace
}  // namespace qz::sys
