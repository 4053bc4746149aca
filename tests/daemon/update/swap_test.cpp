// The install driver with real daemons behind the stand-in service manager: a build that dies at once, or
// that answers with another version, is rolled back and the old daemon runs again.

#include <gtest/gtest.h>

#include "daemon/cli/service/service.hpp"
#include "daemon/update/driver.hpp"
#include "daemon/update/swap.hpp"
#include "daemon/update/world.hpp"

namespace qz::update::testing {
namespace {

// A build that claims `version` and whose daemon does `serve` (a shell line); its installer restarts the
// service the way qz's own does.
std::string broken_build(const std::string& version, const std::string& serve) {
  // The script picks its answer by its first argument: `--version` prints "qz " plus `version`, so
  // the claimed version is the last word of the line. `serve` is spliced in as raw shell text and
  // may hold quotes of its own. An argument with no branch does nothing and exits 0.
  return "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  --version) echo \"qz " +
         version +
         "\" ;;\n"
         "  service) systemctl --user restart dev.velmarrow.qz.service && echo restarted ;;\n"
         "  serve) " +
         serve +
         " ;;\n"
         "esac\n";
}

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    installed = world.install_service();
    // An empty version means no daemon answered within the wait; the fatal assertion then keeps
    // the test body from running.
    ASSERT_FALSE(installed.empty());
  }
  World world;
  // The version the first daemon reported, against which the tests check what runs or was kept
  // afterwards.
  std::string installed;
};

TEST_F(Swap, ANewBuildThatExitsAtOnceIsRolledBack) {
  auto build = world.tmp.path() / "dies" / "qz";
  // Only `serve` fails here: `--version` still answers, so the failure shows up in the health
  // check, after the swap.
  spit(build, broken_build("0.1.2+b9.dies", "exit 1"), true);
  auto out = install_inner(world.context(), build, SourceKind::Artifact, false);
  ASSERT_FALSE(out.ok());
  // The 3s is the health budget set in `World::context()`; changing it there changes this text.
  EXPECT_NE(out.error().to_string().find("update failed and was rolled back: health check failed after 3s"),
            std::string::npos)
      << out.error().to_string();
  EXPECT_EQ(world.wait_version(), installed);
  EXPECT_EQ(service::installed_exe(world.unit_dir()), world.bin() / "qz");
  // After a rollback no previous build is left beside `qz`, while a successful install keeps one.
  EXPECT_FALSE(fsys::exists(world.bin() / "qz.prev"));
}

TEST_F(Swap, ANewBuildThatAnswersAnotherVersionIsRolledBack) {
  auto build = world.tmp.path() / "wrong" / "qz";
  // The script claims b7.wrong but hands `serve` to the real next build, so a working daemon
  // answers with `kNextVersion` and only the version comparison can fail.
  spit(build, broken_build("0.1.2+b7.wrong", "exec '" + kQzNext.native() + "' serve"), true);
  auto out = install_inner(world.context(), build, SourceKind::Artifact, false);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().to_string().find("daemon reports " + kNextVersion + ", expected 0.1.2+b7.wrong"),
            std::string::npos)
      << out.error().to_string();
  EXPECT_EQ(world.wait_version(), installed);
}

TEST_F(Swap, AGivenBuildIsStagedSwappedAndHealthChecked) {
  auto out = install_inner(world.context(), kQzNext, SourceKind::Artifact, false);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(*out, Outcome::Installed);
  EXPECT_EQ(world.wait_version(), kNextVersion);
  EXPECT_EQ(service::installed_exe(world.unit_dir()), world.bin() / "qz");
  // The kept file is run, not just looked for, which proves it is the old build and still starts.
  auto prev = binary_version(world.context(), world.bin() / "qz.prev");
  ASSERT_TRUE(prev.ok());
  EXPECT_EQ(*prev, installed);
}

TEST_F(Swap, TheSameVersionAsTheDaemonIsNothingToDo) {
  // `install_service()` copied this same `kQz`, so the running daemon already reports this build's
  // version.
  auto out = install_inner(world.context(), kQz, SourceKind::FromSelf, false);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(*out, Outcome::UpToDate);
  EXPECT_FALSE(fsys::exists(world.bin() / "qz.staged"));
}

TEST(BinaryVersion, ReadsTheLastWordOfTheFirstLine) {
  World world;
  struct Case {
    std::string script;
    std::string version;  // empty: fails with `error`
    std::string error;
  };
  // In the first case the output is "qz 1.4.0" and then "more": the second line is ignored and
  // 1.4.0 is taken. A bare `echo` succeeds with an empty line, which is a parse error, while a
  // non-zero exit is reported with its status and stderr.
  const Case cases[] = {
      {"echo 'qz 1.4.0'; echo more", "1.4.0", ""},
      {"echo", "", "could not parse a version out of \"\""},
      {"echo oops >&2; exit 2", "", "exited with exit status: 2: oops"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto exe = world.tmp.path() / ("probe" + std::to_string(n++));
    spit(exe, "#!/bin/sh\n" + c.script + "\n", true);
    auto v = binary_version(world.context(), exe);
    if (c.version.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(v.ok()) << v.error().to_string();
      EXPECT_EQ(*v, c.version);
    }
  }
}

TEST(SameFile, ALinkIsTheSameFileAndMissingPathsCompareAsWritten) {
  World world;
  auto a = world.tmp.path() / "a";
  spit(a, "x");
  fsys::create_symlink(a, world.tmp.path() / "link");
  EXPECT_TRUE(same_file(a, world.tmp.path() / "link"));
  // No folder `x` exists, so nothing can be looked up on disk, yet the `.` step makes no
  // difference.
  EXPECT_TRUE(same_file(world.tmp.path() / "x/./y", world.tmp.path() / "x/y"));
  EXPECT_FALSE(same_file(a, world.tmp.path() / "missing"));
}

}  // namespace
}  // namespace qz::update::testing
