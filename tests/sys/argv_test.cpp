// The argv and environment arrays handed to posix_spawn.

#include "sys/argv.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> read_back(qz::sys::CStrings& c) {
  std::vector<std::string> out;
  // The null pointer is the only end mark, as it is for the process that receives the array.
  for (char* const* p = c.get(); *p; ++p) out.emplace_back(*p);
  return out;
}

TEST(Argv, ProgramFirstThenArgumentsNullTerminated) {
  // The empty last argument must survive as an entry of its own; it is not the terminator.
  auto argv = qz::sys::argv_of("sh", {"-c", "echo a", ""});
  EXPECT_EQ(read_back(argv), (std::vector<std::string>{"sh", "-c", "echo a", ""}));
  // Moving the list keeps the array valid (short strings move their characters).
  auto moved = std::move(argv);
  // Short strings keep their characters inside the object, so pointers taken before the move would
  // be stale.
  EXPECT_EQ(read_back(moved), (std::vector<std::string>{"sh", "-c", "echo a", ""}));
}

TEST(Argv, EnvironmentPairsSetOverOursInOrder) {
  ::setenv("QZ_ARGV_T", "old", 1);
  auto envp = qz::sys::environment_with({{"QZ_ARGV_T", "first"}, {"QZ_ARGV_NEW", "x=y"}, {"QZ_ARGV_T", "second"}});
  // Counting matters because a leftover inherited entry beside the new one would leave two values
  // for one name.
  int t = 0, fresh = 0;
  for (const auto& kv : read_back(envp)) {
    if (kv.rfind("QZ_ARGV_T=", 0) == 0) {
      ++t;
      EXPECT_EQ(kv, "QZ_ARGV_T=second");
    }
    if (kv.rfind("QZ_ARGV_NEW=", 0) == 0) {
      ++fresh;
      // Only the first equals sign separates name and value.
      EXPECT_EQ(kv, "QZ_ARGV_NEW=x=y");
    }
  }
  EXPECT_EQ(t, 1);
  EXPECT_EQ(fresh, 1);
  ::unsetenv("QZ_ARGV_T");
}

}  // namespace
