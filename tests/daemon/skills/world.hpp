#pragma once
// A user's machine for the skills tests: a fresh home folder (no harness override variables), a skills
// root of its own, skill folders made on demand, and git's own smart HTTP server on 127.0.0.1 that the
// GitHub and GitLab links are mapped to through the test's global git configuration.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "daemon/skills/store.hpp"
#include "daemon/wire/rpc_error.hpp"

namespace qz::skills::testing {

namespace fs = std::filesystem;
using qz::testing::ScopedEnv;
using qz::testing::TempDir;

inline void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  qz::testing::write_file(p, s);
}

inline std::string skill_md(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n# " + name + "\n";
}

// Runs a shell command line; fails the test when it does not succeed.
inline void sh(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The error an operation of the area ended with, as a client reads it.
template <class F>
wire::RpcError refused(F&& fn) {
  try {
    fn();
  } catch (Refused& r) { return wire::into_rpc_error(r.error); }
  ADD_FAILURE() << "not refused";
  return {};
}

class World {
 public:
  World() : root_(data_.path() / "skills") {}

  const fs::path& home() const { return home_.path(); }
  const fs::path& data() const { return data_.path(); }
  // The skills area over this machine's data dir.
  Skills& skills() { return skills_; }
  fs::path root() const { return data_.path() / "skills"; }
  fs::path store() const { return fs::canonical(root() / "store"); }
  fs::path agents_dir() const { return home() / ".agents/skills"; }
  fs::path claude_dir() const { return home() / ".claude/skills"; }

  // A harness counts as present when its home folder exists.
  void install_harness(const std::string& rel) { fs::create_directories(home() / rel); }

  fs::path make_skill(const fs::path& dir, const std::string& name, const std::string& description = "does things") {
    put(dir / "SKILL.md", skill_md(name, description));
    put(dir / "scripts/run.sh", "#!/bin/sh\necho " + name + "\n");
    fs::permissions(dir / "scripts/run.sh", fs::perms::owner_all, fs::perm_options::add);
    return dir;
  }

  // A bare repository `owner/repo.git` served by the git server, made from the given files.
  void repo(const std::string& owner_repo, const std::vector<std::pair<std::string, std::string>>& files,
            const std::string& branch = "main") {
    const fs::path work = scratch_.path() / owner_repo;
    for (const auto& [path, text] : files) put(work / path, text);
    sh("cd " + q(work) + " && git init -q -b " + branch +
       " . && git add -A && git -c user.name=t -c user.email=t@t commit -qm init");
    sh("git clone -q --bare " + q(work) + " " + q(repos_.path() / (owner_repo + ".git")));
  }

  // A bare repository `owner/repo.git` cloned from a prepared work tree with its own commits.
  void repo_from(const std::string& owner_repo, const fs::path& work) {
    sh("git clone -q --bare " + q(work) + " " + q(repos_.path() / (owner_repo + ".git")));
  }

  // Starts the server and maps both forges to it.
  void serve_git() {
    const std::string script = std::string(QZ_SOURCE_DIR) + "/tests/daemon/skills/git_http.py";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), repos_.path().c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string port;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(out[0]);
    ASSERT_FALSE(port.empty());
    const std::string base = "http://127.0.0.1:" + port + "/";
    put(gitconfig_, "[url \"" + base +
                        "\"]\n\tinsteadOf = https://github.com/\n\tinsteadOf = https://gitlab.com/\n"
                        "[protocol \"http\"]\n\tallow = always\n");
  }

  ~World() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  TempDir home_, data_, repos_, scratch_;
  fs::path root_;
  fs::path gitconfig_ = home_.path() / ".gitconfig";
  Skills skills_{data_.path() / "skills"};
  ScopedEnv e_home_{"HOME", home_.path().c_str()};
  ScopedEnv e_git_{"GIT_CONFIG_GLOBAL", gitconfig_.c_str()};
  ScopedEnv e_nosys_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv e1_{"CLAUDE_CONFIG_DIR", nullptr}, e2_{"CODEX_HOME", nullptr}, e3_{"COPILOT_HOME", nullptr},
      e4_{"KIMI_CODE_HOME", nullptr}, e5_{"QWEN_HOME", nullptr}, e6_{"XDG_CONFIG_HOME", nullptr},
      e7_{"XDG_DATA_HOME", nullptr};
  pid_t pid_ = -1;
};

}  // namespace qz::skills::testing
