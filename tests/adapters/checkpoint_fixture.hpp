#pragma once
// Shared by the checkpoint tests: a workspace and a store path in a temp dir, a runtime, the store's
// operations run to completion, and reads of what a snapshot left in the repository (through a plain git
// with no user configuration).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/checkpoint/checkpoints.hpp"
#include "adapters/checkpoint/git.hpp"
#include "adapters/child.hpp"
#include "support/rt/rt.hpp"
#include "support/rt_fixture.hpp"
#include "sys/command.hpp"
#include "sys/program_path.hpp"

namespace qz::adapters::checkpoint::testing {

namespace fs = std::filesystem;
using qz::testing::read_file;
using qz::testing::write_file;

// A fresh folder, removed with everything in it (the adapters tests' own, as a path).
class ScratchDir {
 public:
  const fs::path& path() const { return path_; }

 private:
  qz::testing::ScratchDir dir_;
  fs::path path_{dir_.path()};
};

// Sets (or, given null, unsets) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};
using rt::testing::LogCapture;

// Runs a shell script; its stdout, or a test failure with stderr.
inline std::string sh(const fs::path& dir, const std::string& script) {
  sys::Command cmd{"bash", {"-c", script}, dir, {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}}};
  auto done = sys::run_command(cmd);
  EXPECT_TRUE(done.ok());
  if (!done.ok()) return {};
  EXPECT_EQ(done->exit_code, 0) << script << "\n" << done->err;
  return done->out;
}

// Everything below `root` (links not followed): each path with its type, mode and content or target, so
// that two equal fingerprints mean no byte, mode or entry changed.
inline std::string fingerprint(const fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string line = fs::relative(it->path(), root).native() + " mode=" + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode) && ::access(it->path().c_str(), R_OK) == 0) line += " data=" + read_file(it->path());
    if (S_ISLNK(st.st_mode)) line += " link=" + fs::read_symlink(it->path()).native();
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// An empty file last modified `seconds` ago.
inline void aged_file(const fs::path& path, int seconds) {
  write_file(path, "");
  const timespec t{::time(nullptr) - seconds, 0};
  const timespec times[2] = {t, t};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Writes `content` over the file and puts its modification time back: only its change time tells.
inline void rewrite_keeping_mtime(const fs::path& path, const std::string& content) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  write_file(path, content);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

inline void make_file(const fs::path& path, const std::string& content = "x\n") {
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

// A `git` first on PATH that notes the subcommand of each run, then runs the real git: which git commands
// an operation ran. For one scope.
class GitRuns {
 public:
  explicit GitRuns(const fs::path& dir) : log_(dir / "git-runs") {
    const auto real = sys::program_on_path("git");
    EXPECT_TRUE(real);
    const fs::path bin = dir / "git-runs-bin";
    fs::create_directories(bin);
    // The first argument that is no option of git's own (-c, --git-dir and --work-tree take one more).
    write_file(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do\n  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
                            "  case \"$a\" in -c|--git-dir|--work-tree) skip=1 ;; -*) ;; *) echo \"$a\" >> '" +
                                log_.native() + "'; break ;; esac\ndone\nexec '" + real.value_or("git") + "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    path_.emplace("PATH", (bin.native() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
  }
  // The subcommands run since the last call, in order.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(log_);
    return out;
  }

 private:
  fs::path log_;
  std::optional<EnvVar> path_;
};

class CheckpointTest : public ::testing::Test {
 public:
  CheckpointTest() { LogCapture::get().clear(); }

  void SetUp() override { fs::create_directories(work); }

  Checkpoints open_store() {
    auto opened = rt::block_on(runtime, Checkpoints::open(store_path, work));
    if (!opened.ok()) ADD_FAILURE() << opened.error().to_string();
    return opened.ok() ? *opened : Checkpoints{};
  }
  Result<void> snapshot(const Checkpoints& cp, const std::string& label) {
    return rt::block_on(runtime, cp.snapshot(label));
  }
  Result<void> restore(const Checkpoints& cp, const std::string& label) {
    return rt::block_on(runtime, cp.restore(label));
  }

  // git on the store with a plain environment; stdout.
  std::string store_git(const std::string& args) {
    return sh(tmp.path(), "git --git-dir='" + store_path.native() + "' " + args);
  }
  std::set<std::string> files_at(const std::string& rev) {
    std::set<std::string> out;
    for (auto& p : split_z(store_git("ls-tree -r -z --name-only " + rev))) out.insert(p);
    return out;
  }
  std::string blob_at(const std::string& rev, const std::string& path) {
    return store_git("cat-file blob '" + rev + ":" + path + "'");
  }
  std::vector<std::string> record_of(const std::string& label) {
    return split_z(store_git("cat-file blob refs/qz/uncovered/" + label));
  }
  std::string checkpoint_commit(const std::string& label) {
    return trimmed(store_git("rev-parse refs/qz/checkpoints/" + label));
  }

  ScratchDir tmp;
  fs::path work = tmp.path() / "ws";
  fs::path store_path = tmp.path() / "data" / "sessions" / "s-1" / "checkpoints.git";
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

}  // namespace qz::adapters::checkpoint::testing
