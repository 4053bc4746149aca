// The executable allocates through jemalloc with its own settings: a build that lost them (the library not
// linked, the settings' symbol not exported) still runs, only slower to start and to stream.

#include <gtest/gtest.h>

#include "run_qz.hpp"

namespace qz::testing {
namespace {

TEST(Allocator, TheExecutableRunsWithItsOwnSettings) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds keep the sanitizer's allocator";
#endif
  // jemalloc prints its options at exit when asked to in the environment; other allocators print nothing.
  const Ran ran = run_program({.args = {"--version"}, .env = {{"MALLOC_CONF", "stats_print:true"}}});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string printed = ran.out + ran.err;
  for (const char* option : {"opt.narenas: 1\n", "opt.thp: \"always\"", "opt.background_thread: true"})
    EXPECT_NE(printed.find(option), std::string::npos) << option << " not in:\n" << printed.substr(0, 2000);
}

}  // namespace
}  // namespace qz::testing
