#include "core/paths.hpp"

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"

namespace {

using qz::testing::ScopedEnv;

TEST(DataDir, EnvironmentTable) {
  {
    ScopedEnv d("QZ_DATA_DIR", "/tmp/x");
    ScopedEnv h("HOME", "/Users/a");
    EXPECT_EQ(qz::core::data_dir(), "/tmp/x");
  }
  {
    ScopedEnv d("QZ_DATA_DIR", "");
    EXPECT_EQ(qz::core::data_dir(), "");
  }
  {
    ScopedEnv d("QZ_DATA_DIR", nullptr);
    ScopedEnv h("HOME", "/Users/a");
    EXPECT_EQ(qz::core::data_dir(), "/Users/a/Library/Application Support/velmar-row");
  }
  {
    ScopedEnv d("QZ_DATA_DIR", nullptr);
    ScopedEnv h("HOME", nullptr);
    EXPECT_EQ(qz::core::data_dir(), "./Library/Application Support/velmar-row");
  }
  {
    ScopedEnv d("QZ_DATA_DIR", "/bad/\xff");  // not UTF-8: ignored
    ScopedEnv h("HOME", "");
    EXPECT_EQ(qz::core::data_dir(), "Library/Application Support/velmar-row");
  }
}

TEST(ModuleDataDir, FollowsTheEnvironmentUntilHandedOverThenKeepsTheFirst) {
  qz::core::ModuleDataDir dir;
  {
    ScopedEnv d("QZ_DATA_DIR", "/tmp/before");
    EXPECT_EQ(dir.get(), "/tmp/before");
  }
  dir.set("/srv/first");
  dir.set("/srv/second");
  ScopedEnv d("QZ_DATA_DIR", "/tmp/after");
  EXPECT_EQ(dir.get(), "/srv/first");
}

TEST(SessionDir, PlainIdsJoinAndEscapingIdsAreRefused) {
  EXPECT_EQ(*qz::core::session_dir("/d", "s-1"), "/d/sessions/s-1");
  EXPECT_EQ(*qz::core::session_dir("/d", "..."), "/d/sessions/...");
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                          std::string("/etc"), std::string("a/b"), std::string("a\0b", 3)}) {
    auto r = qz::core::session_dir("/d", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), qz::ErrorKind::invalid_params);
  }
}

TEST(Clock, MillisecondsTruncateAndClampBeforeTheEpoch) {
  EXPECT_EQ(qz::core::ms_from_wall(-5, 999999999), 0u);
  EXPECT_EQ(qz::core::ms_from_wall(1, 999900000), 1999u);
  EXPECT_EQ(qz::core::ms_from_wall(0, 0), 0u);
  auto a = qz::core::now_ms();
  EXPECT_GT(a, 1700000000000u);
  EXPECT_LE(a, qz::core::now_ms());
}

}  // namespace
