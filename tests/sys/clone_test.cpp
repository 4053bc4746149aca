/*
 * Checks how a directory tree is cloned through cp and how the git program is chosen, mostly with
 * runner functions passed in by the tests. A runner gets the program and its arguments and returns
 * either the captured exit code and output or an error for a program that did not start; the tests
 * then check the resulting message, path or files. This makes outcomes such as a failing cp or an
 * answering xcrun available on any machine. Only the first part of the failure test runs the real
 * cp directly, and it accepts either outcome where the file system decides.
 */
#include "sys/clone.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"

namespace {

using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;
namespace fsys = std::filesystem;

TEST(CloneTree, CpArgumentsAndSuccessThroughAnInjectedClone) {
  TempDir dir;
  fsys::create_directories(dir / "-src" / "node_modules");
  write_file(dir / "-src" / "node_modules" / "a.js", "x");
  std::vector<std::string> seen;
  // Stands in for a copy-on-write volume: the same cp arguments without the clone demand.
  qz::sys::Runner fake = [&](const std::string& program, const std::vector<std::string>& args) {
    seen = args;
    seen.insert(seen.begin(), program);
    // Drops the first argument, the clone demand, so that the copy also succeeds on a file system
    // without clones.
    std::vector<std::string> plain(args.begin() + 1, args.end());
    return qz::sys::run_captured(program, plain);
  };
  ASSERT_TRUE(qz::sys::clone_tree("-src", dir / "dst", [&](auto& p, auto& a) {
                // Run inside the temp dir so the source path really begins with "-".
                std::vector<std::string> args = a;
                // Index 3 is the source, after the clone flag, -R and the double dash. It is
                // replaced before the fake runner records the call, which is why the expected list
                // below holds the full path.
                args[3] = (dir / "-src").native();
                return fake(p, args);
              }).ok());
  // The double dash ends the options, so a source name starting with a hyphen is not taken for
  // one.
  EXPECT_EQ(seen, (std::vector<std::string>{"cp", "--reflink=always", "-R", "--", (dir / "-src").native(),
                                            (dir / "dst").native()}));
  EXPECT_EQ(read_file(dir / "dst" / "node_modules" / "a.js"), "x");
}

TEST(CloneTree, RealCpFailuresUseTheNotAvailableForm) {
  TempDir dir;
  auto missing = qz::sys::clone_tree(dir / "none", dir / "dst");
  ASSERT_FALSE(missing.ok());
  const std::string& m = missing.error().message();
  EXPECT_EQ(m.rfind("copy-on-write clone not available here (cp: ", 0), 0u) << m;
  EXPECT_EQ(m.back(), ')');
  EXPECT_EQ(m.find('\n'), std::string::npos);

  // On a file system without clone support (ext4, tmpfs, overlay) a real source fails the same way;
  // where clones work, the copy exists.
  fsys::create_directories(dir / "src");
  write_file(dir / "src" / "f", "data");
  auto r = qz::sys::clone_tree(dir / "src", dir / "out");
  if (r.ok()) {
    EXPECT_EQ(read_file(dir / "out" / "f"), "data");
  } else {
    EXPECT_EQ(r.error().message().rfind("copy-on-write clone not available here (", 0), 0u);
  }

  // When the program cannot even be started, its own error comes through without the "not
  // available" wording, since nothing was learned about clones.
  auto unstartable = qz::sys::clone_tree(
      "a", "b", [](auto&, auto&) -> qz::Result<qz::sys::Captured> { return qz::Error::from_errno("cp", ENOENT); });
  EXPECT_EQ(unstartable.error().message(), "cp: No such file or directory");
  auto multiline = qz::sys::clone_tree("a", "b", [](auto&, auto&) -> qz::Result<qz::sys::Captured> {
    // Only the first line of the error output is used, without its indentation, trailing spaces
    // and carriage return.
    return qz::sys::Captured{1, "", "  cp: failed to clone 'x': Operation not supported  \r\nsecond\n"};
  });
  EXPECT_EQ(multiline.error().message(),
            "copy-on-write clone not available here (cp: failed to clone 'x': Operation not supported)");
  auto silent = qz::sys::clone_tree("a", "b", [](auto&, auto&) -> qz::Result<qz::sys::Captured> {
    return qz::sys::Captured{1, "", ""};
  });
  EXPECT_EQ(silent.error().message(), "copy-on-write clone not available here ()");
}

TEST(GitProgram, PathScanAndTheXcrunBranch) {
  TempDir dir;
  fsys::create_directories(dir / "own");
  write_file(dir / "own" / "git", "");
  write_file(dir / "devgit", "");
  int xcrun_runs = 0;
  auto xcrun = [&](std::string out, int code) {
    // The output and code are captured by value because the runner is called after the outer call
    // has returned; the counter is shared by reference.
    return [&xcrun_runs, out, code](const std::string& p,
                                    const std::vector<std::string>& a) -> qz::Result<qz::sys::Captured> {
      ++xcrun_runs;
      EXPECT_EQ(p, "/usr/bin/xcrun");
      EXPECT_EQ(a, (std::vector<std::string>{"--find", "git"}));
      return qz::sys::Captured{code, out, ""};
    };
  };
  const std::string own_first = (dir / "own").native() + ":/usr/bin";
  // The first directory in the path with a git decides. Here that is not /usr/bin, so xcrun is not
  // asked.
  EXPECT_EQ(qz::sys::find_git_program(own_first, true, xcrun("/x\n", 0)), "git");
  EXPECT_EQ(xcrun_runs, 0);
  EXPECT_EQ(qz::sys::find_git_program(std::nullopt, true, xcrun("/x\n", 0)), "git");
  EXPECT_EQ(qz::sys::find_git_program((dir / "none").native(), true, xcrun("/x\n", 0)), "git");
  EXPECT_EQ(xcrun_runs, 0);

  // The cases below depend on a real file there; the ones above have already been checked when the
  // test is skipped.
  if (!fsys::is_regular_file("/usr/bin/git")) GTEST_SKIP() << "no /usr/bin/git on this machine";
  const std::string devgit = (dir / "devgit").native();
  // The directory is recognised despite the doubled and trailing slashes, and the newline is taken
  // off the answer.
  EXPECT_EQ(qz::sys::find_git_program("/usr//bin/", true, xcrun(devgit + "\n", 0)), devgit);
  // A non-zero exit code discards the answer even though it names an existing file. The next three
  // fall back as well: an empty answer, a relative one and a path that does not exist.
  EXPECT_EQ(qz::sys::find_git_program("::/usr/bin", true, xcrun(devgit, 1)), "git");
  EXPECT_EQ(qz::sys::find_git_program("/usr/bin", true, xcrun("", 0)), "git");
  EXPECT_EQ(qz::sys::find_git_program("/usr/bin", true, xcrun("devgit", 0)), "git");
  EXPECT_EQ(qz::sys::find_git_program("/usr/bin", true, xcrun("/no/such/git", 0)), "git");
  int before = xcrun_runs;
  EXPECT_EQ(qz::sys::find_git_program("/usr/bin", false, xcrun(devgit, 0)), "git");  // xcrun only on Apple
  EXPECT_EQ(xcrun_runs, before);
  EXPECT_EQ(qz::sys::git_program(), "git");
  // Comparing addresses shows that repeated calls return a reference to one and the same string.
  EXPECT_EQ(&qz::sys::git_program(), &qz::sys::git_program());
}

}  // namespace
