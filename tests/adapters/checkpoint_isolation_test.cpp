// A hostile user configuration and the daemon's own GIT_ variables change nothing in a chat's checkpoints:
// no hook, file-system monitor, filter, alias, conversion, ignore list or foreign repository takes part.
// Nor do filter drivers written into the store's own configuration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "checkpoint_fixture.hpp"

namespace qz::adapters::checkpoint::testing {
namespace {

// Plants programs that append to a marker file when they run, then takes and restores snapshots
// around them. A test passes when the marker never appears and both the stored blobs and the
// restored files hold the exact bytes. The first test attacks from outside, through user
// configuration and GIT_ variables; the other two write drivers into the store after it has been
// opened. The planted filters end in cat and hand content through unchanged, so comparing content
// alone would not reveal that they ran.
TEST_F(CheckpointTest, AHostileUserConfigurationChangesNothing) {
  const fs::path t = tmp.path();
  const fs::path marker = t / "ran";  // every hostile program writes here
  auto script = [&](const std::string& name) {
    const auto path = t / "bin" / name;
    make_file(path, "#!/bin/sh\necho " + name + " >> '" + marker.native() + "'\ncat\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.native();
  };
  for (const char* hook : {"pre-commit", "post-commit", "post-index-change", "reference-transaction", "post-checkout"})
    make_file(t / "hooks" / hook, "#!/bin/sh\necho hook >> '" + marker.native() + "'\n");
  // git skips a hook that is not executable, so without this step the hooks would prove nothing.
  for (const auto& entry : fs::directory_iterator(t / "hooks")) fs::permissions(entry.path(), fs::perms::owner_all);
  make_file(t / "template" / "hooks" / "post-commit", "#!/bin/sh\necho template >> '" + marker.native() + "'\n");
  make_file(t / "user-ignore", "*.txt\n");
  make_file(t / "user-attributes", "* filter=evil\n");
  // Several settings would show without the marker: autocrlf would change the stored bytes, the
  // ignore list would hide a.txt, and gpgSign would make commits ask for a signing key.
  const std::string hostile =
      "[core]\n\tautocrlf = true\n\tsafecrlf = true\n\thooksPath = " + (t / "hooks").native() +
      "\n\tfsmonitor = " + script("fsmonitor") + "\n\texcludesFile = " + (t / "user-ignore").native() +
      "\n\tattributesFile = " + (t / "user-attributes").native() + "\n[filter \"evil\"]\n\tclean = " + script("clean") +
      "\n\tsmudge = " + script("smudge") + "\n\trequired = true\n[alias]\n\tupdate-index = !" + script("alias") +
      "\n\twrite-tree = !" + script("alias") + "\n[init]\n\ttemplateDir = " + (t / "template").native() +
      "\n[commit]\n\tgpgSign = true\n[gc]\n\tauto = 1\n";
  // The same text sits in two places because the variables below point to both: HOME and
  // GIT_CONFIG_GLOBAL to this one, XDG_CONFIG_HOME and GIT_CONFIG_SYSTEM to the next.
  make_file(t / "home" / ".gitconfig", hostile);
  make_file(t / "xdg" / "git" / "config", hostile);
  sh(t, "git init -q other && cd other && echo o > o.txt && git add o.txt && "
        "git -c user.name=a -c user.email=a@b commit -qm o");
  // Taken before GIT_DIR and its companions name this repository. An object, index or ref written
  // here by mistake would change it.
  const auto other_before = fingerprint(t / "other");

  // One line ends in CRLF and one in LF, so normalising in either direction alters the file.
  make_file(work / "a.txt", "line one\r\nline two\n");
  make_file(work / "b.dat", std::string("\x00\r\n\xfe", 4));
  // The workspace's own attributes ask for conversion as well: obeyed, they would store LF and
  // write back CRLF on both lines.
  make_file(work / ".gitattributes", "*.txt text eol=crlf\n");
  {
    // The variables last only to the end of this block. The checks after it run git through sh,
    // which overrides just two variables itself, so a leftover GIT_OBJECT_DIRECTORY would send
    // them to the other repository.
    EnvVar home("HOME", (t / "home").c_str());
    EnvVar xdg("XDG_CONFIG_HOME", (t / "xdg").c_str());
    EnvVar global("GIT_CONFIG_GLOBAL", (t / "home" / ".gitconfig").c_str());
    EnvVar system("GIT_CONFIG_SYSTEM", (t / "xdg" / "git" / "config").c_str());
    EnvVar params("GIT_CONFIG_PARAMETERS", "'core.autocrlf'='true'");
    EnvVar git_dir("GIT_DIR", (t / "other" / ".git").c_str());
    EnvVar work_tree("GIT_WORK_TREE", (t / "other").c_str());
    EnvVar index("GIT_INDEX_FILE", (t / "other" / ".git" / "index").c_str());
    EnvVar objects("GIT_OBJECT_DIRECTORY", (t / "other" / ".git" / "objects").c_str());
    auto cp = open_store();
    ASSERT_TRUE(snapshot(cp, "t-1").ok());
    // One file is changed and one removed, so the restore has to write both, which is where a
    // smudge filter would run.
    make_file(work / "a.txt", "changed\n");
    fs::remove(work / "b.dat");
    auto r = restore(cp, "t-1");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
  EXPECT_EQ(fingerprint(t / "other"), other_before);
  // A template is copied when a repository is created, so a hooks folder in the store would mean
  // templateDir had been obeyed.
  EXPECT_FALSE(fs::exists(store_path / "hooks"));
  EXPECT_EQ(files_at("refs/qz/checkpoints/t-1"), (std::set<std::string>{".gitattributes", "a.txt", "b.dat"}));
  EXPECT_EQ(blob_at("refs/qz/checkpoints/t-1", "a.txt"), "line one\r\nline two\n");
  EXPECT_EQ(read_file(work / "a.txt"), "line one\r\nline two\n");
  EXPECT_EQ(read_file(work / "b.dat"), std::string("\x00\r\n\xfe", 4));
}

// git reads the store's own configuration for every command on that store, so a clean environment
// does not keep these drivers out.
TEST_F(CheckpointTest, FilterDriversInTheStoresOwnConfigurationNeverRun) {
  const fs::path t = tmp.path();
  const fs::path marker = t / "ran";
  auto script = [&](const std::string& name) {
    const auto path = t / "bin" / name;
    make_file(path, "#!/bin/sh\necho " + name + " >> '" + marker.native() + "'\ncat\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.native();
  };
  make_file(work / "a.txt", "one\n");
  make_file(work / "b.txt", "one\n");
  make_file(work / "c.txt", "one\n");
  make_file(work / "d.txt", "one\n");
  auto cp = open_store();
  // Taken while no driver exists, so t-1 holds plain content to go back to.
  ASSERT_TRUE(snapshot(cp, "t-1").ok());

  // After the opening, which rewrites the store's attributes: every file gets a driver, of every form a
  // name can take (dots, an equals sign, empty), one of them from an included file.
  make_file(t / "included", "[filter \"inc\"]\n\tclean = " + script("inc-clean") +
                                "\n\tsmudge = " + script("inc-smudge") + "\n\trequired = true\n");
  // The stream is a temporary that closes at the end of this statement, so the whole configuration
  // is on disk before the next snapshot reads it.
  std::ofstream(store_path / "config", std::ios::app)
      << "[filter \"evil\"]\n\tclean = " << script("clean") << "\n\tsmudge = " << script("smudge")
      << "\n\tprocess = " << script("process") << "\n\trequired = true\n"
      << "[filter \"a.b=c\"]\n\tclean = " << script("dotted-clean") << "\n\tsmudge = " << script("dotted-smudge")
      << "\n[filter \"\"]\n\tsmudge = " << script("empty-smudge")
      << "\n[include]\n\tpath = " << (t / "included").native() << "\n";
  // Each file gets one driver; "filter=" with nothing after it selects the driver with the empty
  // name.
  write_file(store_path / "info" / "attributes",
             "a.txt filter=evil\nb.txt filter=a.b=c\nc.txt filter=inc\nd.txt filter=\n");
  // New content makes the snapshot read every file again, the clean side, and makes the restore
  // write every file, the smudge side.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) make_file(work / name, "two\n");
  auto taken = snapshot(cp, "t-2");
  // Success matters in itself: with required = true, git fails when a driver has no working
  // command, so emptying the commands alone would not be enough.
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  auto r = restore(cp, "t-1");
  ASSERT_TRUE(r.ok()) << r.error().to_string();

  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    EXPECT_EQ(blob_at("refs/qz/checkpoints/t-2", name), "two\n") << name;
    EXPECT_EQ(read_file(work / name), "one\n") << name;
  }
}

// The store's configuration file may name no filter itself: a driver from a file it includes, from
// config.worktree, or in a section written in capitals is switched off all the same.
TEST_F(CheckpointTest, FilterDriversTheConfigurationOnlyPointsToNeverRun) {
  const fs::path t = tmp.path();
  const fs::path marker = t / "ran";
  // Writes the two scripts and returns the configuration section that names them. The section word
  // is a parameter because git ignores its case, which the FILTER case uses.
  auto driver = [&](const std::string& section, const std::string& name) {
    std::string out = "[" + section + " \"" + name + "\"]\n\trequired = true\n";
    for (const char* key : {"clean", "smudge"}) {
      const auto path = t / "bin" / (name + "-" + key);
      make_file(path, "#!/bin/sh\necho " + name + " >> '" + marker.native() + "'\ncat\n");
      fs::permissions(path, fs::perms::owner_all);
      out += std::string("\t") + key + " = " + path.native() + "\n";
    }
    return out;
  };
  make_file(work / "a.txt", "one\n");
  auto cp = open_store();
  ASSERT_TRUE(snapshot(cp, "t-0").ok());
  const std::string base = read_file(store_path / "config");
  // Guards the premise: if the plain configuration already mentioned a filter, the cases would no
  // longer test drivers that are hard to find.
  ASSERT_EQ(base.find("filter"), std::string::npos) << base;
  make_file(t / "included", driver("filter", "inc"));
  std::string versioned = base;
  // 27 is the length of the text replaced. Were it absent, find would return npos and replace
  // would throw, so the test cannot go on with an unchanged version.
  versioned.replace(versioned.find("repositoryformatversion = 0"), 27, "repositoryformatversion = 1");
  struct Case {
    std::string config, worktree_config, driver;
  } cases[] = {
      {base + "[include]\n\tpath = " + (t / "included").native() + "\n", "", "inc"},
      {versioned + "[extensions]\n\tworktreeConfig = true\n", driver("filter", "wt"), "wt"},
      {base + driver("FILTER", "up"), "", "up"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    fs::remove(marker);
    // Both files are written whole in each round, so nothing from the previous case stays behind.
    write_file(store_path / "config", c.config);
    write_file(store_path / "config.worktree", c.worktree_config);
    write_file(store_path / "info" / "attributes", "a.txt filter=" + c.driver + "\n");
    // The content differs in each round and from t-0, so the snapshot has to store it and the
    // restore has to write the file. That restore also puts "one" back for the next round.
    make_file(work / "a.txt", "v" + std::to_string(n) + "\n");
    const std::string label = "t-" + std::to_string(n);
    auto taken = snapshot(cp, label);
    ASSERT_TRUE(taken.ok()) << c.driver << ": " << taken.error().to_string();
    auto r = restore(cp, "t-0");
    ASSERT_TRUE(r.ok()) << c.driver << ": " << r.error().to_string();
    EXPECT_FALSE(fs::exists(marker)) << c.driver << ": " << read_file(marker);
    EXPECT_EQ(blob_at("refs/qz/checkpoints/" + label, "a.txt"), "v" + std::to_string(n) + "\n") << c.driver;
    EXPECT_EQ(read_file(work / "a.txt"), "one\n") << c.driver;
  }
}

}  // namespace
}  // namespace qz::adapters::checkpoint::testing
