/*
 * Checks that a non-empty HOME comes first among the home folder candidates, followed by the
 * account's own home, and that an empty HOME adds no entry.
 */
#include "sys/user.hpp"

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"

namespace {

using qz::testing::ScopedEnv;

TEST(User, HomeCandidatesListEnvThenAccountWithoutDeduplication) {
  auto acc = qz::sys::account();
  ASSERT_TRUE(acc.home.has_value());  // the test user has a password entry
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(qz::sys::home_dir_candidates(), std::vector<std::filesystem::path>{*acc.home});
  }
  {
    ScopedEnv home("HOME", acc.home->c_str());
    // Two sources naming one folder give two equal entries.
    EXPECT_EQ(qz::sys::home_dir_candidates(), (std::vector<std::filesystem::path>{*acc.home, *acc.home}));
  }
  {
    ScopedEnv home("HOME", "/elsewhere");
    EXPECT_EQ(qz::sys::home_dir_candidates().front(), "/elsewhere");
  }
}

}  // namespace
