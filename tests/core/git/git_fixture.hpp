#pragma once
// Real git repositories in a temp folder, with an identity and no user or system configuration.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "sys/command.hpp"

namespace qz::testing {

inline void isolate_git() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Test", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "Test", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
}

// Runs `script` with sh in `dir`; fails the test on a non-zero exit. Answers stdout.
inline std::string sh(const std::filesystem::path& dir, const std::string& script) {
  qz::sys::Command c{"sh", {"-c", script}, dir, {}, false};
  auto r = qz::sys::run_command(c);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  EXPECT_EQ(r->exit_code, 0) << script << "\n" << r->err;
  return r->out;
}

inline std::string sh_trim(const std::filesystem::path& dir, const std::string& script) {
  std::string s = sh(dir, script);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A repository "repo" on branch main with one commit holding a.txt.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_git();
    repo = std::filesystem::canonical(tmp.path()) / "repo";
    std::filesystem::create_directories(repo);
    sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  }
  std::string git(const std::string& args, const std::filesystem::path& dir = {}) {
    return sh_trim(dir.empty() ? repo : dir, "git " + args);
  }
  TempDir tmp;
  std::filesystem::path repo;
};

}  // namespace qz::testing
