/*
 * Checks how the data folder, a session's folder and the clock's milliseconds are derived. The
 * folder tests pin the variables they depend on with ScopedEnv objects, so the answer follows from
 * the test and not from the machine. They go from the plain lookup, through the default choice
 * with its note, to the command form that returns an error, and then to the holder that a module
 * reads. The default choice also depends on which folders exist, so that test works in a temporary
 * home.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "sys/user.hpp"

namespace {

using qz::testing::ScopedEnv;

TEST(DataDir, EnvironmentTable) {
  {
    ScopedEnv d("QZ_DATA_DIR", "/tmp/x");
    ScopedEnv h("HOME", "/Users/a");
    EXPECT_EQ(qz::core::data_dir(), "/tmp/x");
  }
  {
    // A variable that is set but empty is not treated as unset. The lookup hands back an empty
    // path instead of falling through to HOME, and command_data_dir further down turns that case
    // into an error.
    ScopedEnv d("QZ_DATA_DIR", "");
    EXPECT_EQ(qz::core::data_dir(), "");
  }
  {
    ScopedEnv d("QZ_DATA_DIR", nullptr);
    ScopedEnv h("HOME", "/nonexistent/a");
    // XDG_DATA_HOME is consulted before HOME, so it has to be cleared here or a value from the
    // developer's own session would decide the result.
    ScopedEnv x("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(qz::core::data_dir(), "/nonexistent/a/.local/share/velmar-row");
  }
  {
    ScopedEnv d("QZ_DATA_DIR", "/bad/\xff");  // not UTF-8: ignored
    ScopedEnv h("HOME", "/nonexistent/a");
    ScopedEnv x("XDG_DATA_HOME", "/nonexistent/xdg");
    EXPECT_EQ(qz::core::data_dir(), "/nonexistent/xdg/velmar-row");
  }
  {
    ScopedEnv d("QZ_DATA_DIR", nullptr);
    ScopedEnv h("HOME", "/nonexistent/a");
    ScopedEnv x("XDG_DATA_HOME", "relative/xdg");  // only an absolute folder counts
    EXPECT_EQ(qz::core::data_dir(), "/nonexistent/a/.local/share/velmar-row");
  }
}

// A machine that already keeps its data in the older folder goes on using it, and says so once; the new
// folder wins as soon as it exists.
TEST(DataDir, OlderFolderKeptUntilTheNewOneExists) {
  qz::testing::TempDir home;
  ScopedEnv d("QZ_DATA_DIR", nullptr);
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  const auto fresh = home / ".local/share/velmar-row";
  const auto legacy = home / "Library/Application Support/velmar-row";

  // Neither folder exists yet, so the new location is chosen and there is nothing to tell the
  // user.
  auto chosen = qz::core::default_data_dir();
  EXPECT_EQ(chosen.path, fresh);
  EXPECT_TRUE(chosen.note.empty()) << chosen.note;

  std::filesystem::create_directories(legacy);
  chosen = qz::core::default_data_dir();
  EXPECT_EQ(chosen.path, legacy);
  EXPECT_NE(chosen.note.find(legacy.string()), std::string::npos) << chosen.note;

  // The older folder is still in place at this point, so this shows that the new one takes
  // precedence and not merely that it is the one left.
  std::filesystem::create_directories(fresh);
  chosen = qz::core::default_data_dir();
  EXPECT_EQ(chosen.path, fresh);
  EXPECT_TRUE(chosen.note.empty()) << chosen.note;
}

TEST(DataDir, WithoutHomeThePasswordDatabaseNamesIt) {
  auto account = qz::sys::account();
  if (!account.home) GTEST_SKIP() << "this user has no home folder in the password database";
  ScopedEnv d("QZ_DATA_DIR", nullptr);
  ScopedEnv x("XDG_DATA_HOME", nullptr);
  // An unset HOME and an empty one must both lead to the password database. The cast gives both
  // list elements the type const char*, without which the loop's list has no single element type.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv h("HOME", home);
    auto chosen = qz::core::default_data_dir();
    // Just the prefix is compared, because the rest depends on which data folders the real account
    // already has.
    EXPECT_TRUE(chosen.path.string().starts_with(account.home->string())) << chosen.path;
    EXPECT_NE(chosen.note.find("password database"), std::string::npos) << chosen.note;
    EXPECT_NE(chosen.note.find(chosen.path.string()), std::string::npos) << chosen.note;
  }
}

TEST(DataDir, CommandsRefuseAnEmptyName) {
  {
    ScopedEnv d("QZ_DATA_DIR", "/tmp/env");
    EXPECT_EQ(*qz::core::command_data_dir(std::filesystem::path("/tmp/given")), "/tmp/given");
    EXPECT_EQ(*qz::core::command_data_dir(std::nullopt), "/tmp/env");
    // An empty path is still a given flag, unlike nullopt. It is refused even though QZ_DATA_DIR
    // holds a usable value, so there is no silent fall-back.
    auto empty_flag = qz::core::command_data_dir(std::filesystem::path());
    ASSERT_FALSE(empty_flag.ok());
    EXPECT_NE(empty_flag.error().to_string().find("--data-dir is empty"), std::string::npos);
  }
  ScopedEnv d("QZ_DATA_DIR", "");
  auto empty_env = qz::core::command_data_dir(std::nullopt);
  ASSERT_FALSE(empty_env.ok());
  EXPECT_NE(empty_env.error().to_string().find("QZ_DATA_DIR is set but empty"), std::string::npos);
}

TEST(ModuleDataDir, FollowsTheEnvironmentUntilHandedOverThenKeepsTheFirst) {
  qz::core::ModuleDataDir dir;
  {
    ScopedEnv d("QZ_DATA_DIR", "/tmp/before");
    EXPECT_EQ(dir.get(), "/tmp/before");
  }
  dir.set("/srv/first");
  // The second call has no effect: the first folder handed over stays, and later changes to the
  // environment no longer matter.
  dir.set("/srv/second");
  ScopedEnv d("QZ_DATA_DIR", "/tmp/after");
  EXPECT_EQ(dir.get(), "/srv/first");
}

TEST(SessionDir, PlainIdsJoinAndEscapingIdsAreRefused) {
  EXPECT_EQ(*qz::core::session_dir("/d", "s-1"), "/d/sessions/s-1");
  EXPECT_EQ(*qz::core::session_dir("/d", "..."), "/d/sessions/...");
  // Three dots make an ordinary name, but one or two would step to the same or the parent folder.
  // The explicit length 3 keeps the zero byte inside the last id, which a C string would cut to
  // "a".
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                          std::string("/etc"), std::string("a/b"), std::string("a\0b", 3)}) {
    auto r = qz::core::session_dir("/d", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), qz::ErrorKind::invalid_params);
  }
}

TEST(Clock, MillisecondsTruncateAndClampBeforeTheEpoch) {
  EXPECT_EQ(qz::core::ms_from_wall(-5, 999999999), 0u);
  // One second and 999,900,000 ns is 1000 + 999.9 ms, which is cut to 1999 and not rounded to
  // 2000.
  EXPECT_EQ(qz::core::ms_from_wall(1, 999900000), 1999u);
  EXPECT_EQ(qz::core::ms_from_wall(0, 0), 0u);
  auto a = qz::core::now_ms();
  EXPECT_GT(a, 1700000000000u);
  EXPECT_LE(a, qz::core::now_ms());
}

}  // namespace
