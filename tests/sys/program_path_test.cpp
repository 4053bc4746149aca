// Programs named without a "/" are found along PATH once and started from that file; found again when PATH
// changes or the file goes; left to posix_spawnp's own search where a relative PATH folder comes first.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.hpp"
#include "sys/command.hpp"
#include "sys/program_path.hpp"
#include "sys/run.hpp"

namespace qz::sys {
namespace {

namespace fs = std::filesystem;
using qz::testing::ScopedEnv;
using qz::testing::TempDir;

// A script named `name` in `dir` that prints `says`.
fs::path script(const fs::path& dir, const std::string& name, const std::string& says) {
  fs::create_directories(dir);
  const fs::path file = dir / name;
  std::ofstream(file) << "#!/bin/sh\necho " << says << "\n";
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

std::string output_of(const std::string& program) {
  auto done = run_command(Command{program, {}});
  if (!done.ok()) return "failed: " + done.error().to_string();
  return done->out;
}

std::string captured_of(const std::string& program) {
  auto done = run_captured(program, {}, {.capture_out = true, .capture_err = false});
  if (!done.ok()) return "failed: " + done.error().to_string();
  return done->out;
}

TEST(ProgramPath, FoundOnceKeptUntilItGoesAndFoundAgainWhenPathChanges) {
  TempDir tmp;
  const std::string name = "qz-probe-kept";
  const std::string path = (tmp / "a").native() + ":" + (tmp / "b").native() + ":/usr/bin:/bin";
  ScopedEnv env("PATH", path.c_str());
  const fs::path in_b = script(tmp / "b", name, "b");
  EXPECT_EQ(output_of(name), "b\n");
  EXPECT_EQ(program_on_path(name), in_b.native());

  // A file put into an earlier folder later is not looked for: the kept one still starts.
  script(tmp / "a", name, "a");
  EXPECT_EQ(output_of(name), "b\n");
  EXPECT_EQ(captured_of(name), "b\n");

  // The kept file gone: the start falls back to the search, which finds the other one, kept from then on.
  fs::remove(in_b);
  EXPECT_EQ(output_of(name), "a\n");
  EXPECT_EQ(program_on_path(name), (tmp / "a" / name).native());
  fs::remove(tmp / "a" / name);
  EXPECT_EQ(captured_of(name).rfind("failed: ", 0), 0u);
  EXPECT_EQ(program_on_path(name), std::nullopt);

  // Another PATH: searched along it.
  const fs::path in_c = script(tmp / "c", name, "c");
  const std::string other = (tmp / "c").native() + "/:/usr/bin:/bin";
  ScopedEnv changed("PATH", other.c_str());
  EXPECT_EQ(program_on_path(name), in_c.native());
  EXPECT_EQ(output_of(name), "c\n");
}

TEST(ProgramPath, PassesOverWhatExecWouldRefuseAndLeavesRelativeSearchesToTheSpawn) {
  TempDir tmp;
  const std::string name = "qz-probe-search";
  script(tmp / "bin", name, "found");
  fs::create_directories(tmp / "plain");
  std::ofstream(tmp / "plain" / name) << "#!/bin/sh\necho not executable\n";
  fs::create_directories(tmp / "folder" / name);
  const std::string bin = (tmp / "bin").native();
  const std::string skipped =
      (tmp / "missing").native() + ":" + (tmp / "plain").native() + ":" + (tmp / "folder").native();

  struct Case {
    std::string path;
    std::optional<std::string> found;
  } cases[] = {
      {skipped + ":" + bin + ":/usr/bin:/bin", bin + "/" + name},
      // Empty and relative folders name places relative to the child's working directory.
      {":" + bin + ":/usr/bin:/bin", std::nullopt},
      {"relative:" + bin + ":/usr/bin:/bin", std::nullopt},
      {bin + ":relative:/usr/bin:/bin", bin + "/" + name},
  };
  for (const auto& c : cases) {
    ScopedEnv env("PATH", c.path.c_str());
    EXPECT_EQ(program_on_path(name), c.found) << c.path;
    EXPECT_EQ(output_of(name), "found\n") << c.path;
  }
  ScopedEnv unset("PATH", nullptr);
  EXPECT_EQ(program_on_path(name), std::nullopt);
  EXPECT_EQ(program_on_path(bin + "/" + name), std::nullopt);
  EXPECT_EQ(program_on_path(""), std::nullopt);
}

}  // namespace
}  // namespace qz::sys
