// A daemon killed while it creates a chat in a worktree: the next start removes the worktree, the branch
// and the chat folder that creation made, and nothing of the user's. A creation whose harness cannot start
// leaves no folder either. A daemon killed while `worktree.create` checks out the new worktree: the next
// start removes the branch that call made, never one the user had. A daemon killed in a chat's delete once
// its rows went: the next start finishes the delete.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/daemon_killing_git.hpp"
#include "common/temp_dir.hpp"
#include "core/git/git_fixture.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/stored_chat.hpp"
#include "core/db/sessions.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using testing::connect_unix;
using testing::exchange_line;
using testing::ServeProcess;
using testing::sh;
using testing::sh_trim;
using testing::TempDir;

// A `claude` that kills the daemon that starts it: the creation dies after making the chat's worktree and
// before the chat has a row.
void write_killing_claude(const fs::path& bin) {
  testing::write(bin / "claude", R"sh(#!/bin/sh
p=$PPID
while [ "$p" -gt 1 ]; do
  if [ "$(cat /proc/$p/comm)" = "qz" ]; then kill -9 "$p"; exit 1; fi
  p=$(awk '/^PPid:/ {print $2}' /proc/$p/status)
done
exit 1
)sh");
  fs::permissions(bin / "claude", fs::perms::owner_all);
}

// The chat folders holding the harness's MCP configuration.
std::size_t mcp_configs(const fs::path& data) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(data / "sessions", ec), end; !ec && it != end; it.increment(ec))
    n += fs::exists(it->path() / "claude-mcp.json") ? 1 : 0;
  return n;
}

TEST(UnfinishedCreateServe, TheNextStartRemovesWhatAKilledCreationMade) {
  testing::isolate_git();
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  fs::create_directories(repo);
  sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  // The user's own: a branch, and a worktree on another branch.
  sh(repo, "git branch theirs && git worktree add -q -b mine ../mine");
  write_killing_claude(tmp / "bin");
  const char* path = std::getenv("PATH");
  const std::string killing_path = "PATH=" + (tmp / "bin").string() + (path ? std::string(":") + path : "");

  for (const char* branch : {"feature", "theirs"}) {
    SCOPED_TRACE(branch);
    ServeProcess daemon(data, {}, std::nullopt, {killing_path});
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    int fd = connect_unix(data / "qz.sock");
    ASSERT_GE(fd, 0);
    const std::string create = R"({"id":1,"method":"session.create","params":{"agent_id":"claude","workspace_path":")" +
                               repo.string() + R"(","worktree":{"branch":")" + branch + R"("}}})";
    EXPECT_EQ(exchange_line(fd, create), "");
    ::close(fd);
    EXPECT_EQ(daemon.wait(), 128 + SIGKILL) << daemon.err();
    // Killed half-way: the worktree is there, of a chat that does not exist, and so is the chat's folder
    // with the collaboration server's configuration the harness's start wrote (the earlier kill's went at
    // this daemon's start).
    EXPECT_NE(sh(repo, "git worktree list --porcelain").find("branch refs/heads/" + std::string(branch)),
              std::string::npos);
    EXPECT_EQ(mcp_configs(data), 1u);
  }

  ServeProcess daemon(data);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  int fd = connect_unix(data / "qz.sock");
  ASSERT_GE(fd, 0);
  const std::string listed = exchange_line(fd, R"({"id":2,"method":"session.list","params":{}})");
  EXPECT_NE(listed.find(R"("sessions":[])"), std::string::npos) << listed;
  // Nothing is left for the user to clean up by hand: only the user's own worktree is unattached.
  const std::string added =
      exchange_line(fd, R"({"id":3,"method":"workspace.add","params":{"path":")" + repo.string() + R"("}})");
  EXPECT_NE(added.find(R"("result")"), std::string::npos) << added;
  const std::string unattached = exchange_line(
      fd, R"({"id":4,"method":"worktree.unattached","params":{"workspace_path":")" + repo.string() + R"("}})");
  EXPECT_EQ(
      unattached.rfind(R"({"id":4,"result":{"worktrees":[{"id":")" + (repo.parent_path() / "mine").string() + "\"", 0),
      0u)
      << unattached;
  EXPECT_EQ(unattached.find(R"("branch":"feature")"), std::string::npos) << unattached;
  EXPECT_EQ(unattached.find(R"("branch":"theirs")"), std::string::npos) << unattached;
  EXPECT_EQ(unattached.find("},{"), std::string::npos) << unattached;
  ::close(fd);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();

  const std::string worktrees = sh(repo, "git worktree list --porcelain");
  EXPECT_EQ(worktrees.find("refs/heads/feature"), std::string::npos) << worktrees;
  EXPECT_EQ(worktrees.find("refs/heads/theirs"), std::string::npos) << worktrees;
  EXPECT_NE(worktrees.find("refs/heads/mine"), std::string::npos) << worktrees;
  EXPECT_EQ(sh_trim(repo, "git branch --list feature"), "");
  EXPECT_NE(sh_trim(repo, "git branch --list theirs"), "");
  EXPECT_TRUE(fs::is_empty(data / "provisional"));
  EXPECT_FALSE(fs::exists(data / "sessions") && !fs::is_empty(data / "sessions"));
}

// A content filter of the repository that kills the daemon whose git runs it, waits until it is gone and
// fails: a required filter's failure fails git's checkout, which takes its half-made worktree away. (Left to
// find the daemon's pipes closed instead, git may well finish: it ignores a failed write to a pipe.)
void add_killing_filter(const fs::path& repo, const fs::path& bin) {
  testing::write(bin / "kill-qz", R"sh(#!/bin/sh
p=$PPID
while [ "$p" -gt 1 ]; do
  if [ "$(cat /proc/$p/comm)" = "qz" ]; then
    kill -9 "$p"
    while grep -q '^State:[^a-zA-Z]*[RSDT]' /proc/$p/status 2>/dev/null ||
          [ "$(ls /proc/$p/task 2>/dev/null | wc -l)" -gt 1 ]; do sleep 0.01; done
    exit 1
  fi
  p=$(awk '/^PPid:/ {print $2}' /proc/$p/status)
done
exec cat
)sh");
  fs::permissions(bin / "kill-qz", fs::perms::owner_all);
  sh(repo, "echo 'a.txt filter=kill' > .gitattributes && git add .gitattributes && git commit -qm attributes && "
           "git config filter.kill.smudge '" +
               (bin / "kill-qz").string() + "' && git config filter.kill.required true");
}

// Whether git's worktree of `branch` is gone, waiting for the git that outlived the daemon to end (a minute
// at most).
bool worktree_gone(const fs::path& repo, const std::string& branch) {
  for (int i = 0; i < 6000; ++i) {
    if (sh(repo, "git worktree list --porcelain").find("branch refs/heads/" + branch + "\n") == std::string::npos)
      return true;
    ::usleep(10000);
  }
  return false;
}

TEST(UnfinishedCreateServe, TheNextStartRemovesTheBranchOfAKilledWorktreeCreate) {
  testing::isolate_git();
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  fs::create_directories(repo);
  sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  add_killing_filter(repo, tmp / "bin");
  sh(repo, "git branch theirs");
  {
    ServeProcess daemon(data);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    int fd = connect_unix(data / "qz.sock");
    ASSERT_GE(fd, 0);
    const std::string added =
        exchange_line(fd, R"({"id":1,"method":"workspace.add","params":{"path":")" + repo.string() + R"("}})");
    EXPECT_NE(added.find(R"("result")"), std::string::npos) << added;
    ::close(fd);
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(), 0) << daemon.err();
  }
  for (const char* branch : {"feature", "theirs"}) {
    SCOPED_TRACE(branch);
    ServeProcess daemon(data);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    int fd = connect_unix(data / "qz.sock");
    ASSERT_GE(fd, 0);
    const std::string create = R"({"id":2,"method":"worktree.create","params":{"workspace_path":")" + repo.string() +
                               R"(","branch":")" + branch + R"("}})";
    // An answer means the daemon was not killed: it would never end by itself.
    ASSERT_EQ(exchange_line(fd, create), "");
    ::close(fd);
    EXPECT_EQ(daemon.wait(), 128 + SIGKILL) << daemon.err();
    // git goes on without the daemon, fails, and takes its half-made worktree away; the branch stays.
    EXPECT_TRUE(worktree_gone(repo, branch));
    EXPECT_NE(sh_trim(repo, "git branch --list " + std::string(branch)), "");
  }

  ServeProcess daemon(data);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  EXPECT_EQ(sh_trim(repo, "git branch --list feature"), "");
  EXPECT_NE(sh_trim(repo, "git branch --list theirs"), "");
  EXPECT_EQ(sh_trim(repo, "git worktree list --porcelain | grep -c '^worktree'"), "1");
  EXPECT_FALSE(fs::exists(data / "provisional") && !fs::is_empty(data / "provisional"));
}

TEST(UnfinishedCreateServe, AHarnessThatCannotStartLeavesNoChatFolder) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(tmp / "bin");
  // No `claude` on this PATH: the start fails after it has written the MCP configuration.
  ServeProcess daemon(data, {}, std::nullopt, {"PATH=" + (tmp / "bin").string() + ":/usr/bin:/bin"});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  int fd = connect_unix(data / "qz.sock");
  ASSERT_GE(fd, 0);
  const std::string created =
      exchange_line(fd, R"({"id":1,"method":"session.create","params":{"agent_id":"claude","workspace_path":")" +
                            tmp.path().string() + R"("}})");
  EXPECT_NE(created.find("adapter start failed"), std::string::npos) << created;
  ::close(fd);
  EXPECT_FALSE(fs::exists(data / "sessions") && !fs::is_empty(data / "sessions"));
  EXPECT_TRUE(fs::is_empty(data / "provisional"));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST(UnfinishedCreateServe, TheNextStartFinishesADeleteKilledAfterTheRowsWent) {
  testing::isolate_git();
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  const std::string id = "s-6a1f0c3e-2b7d-4e9a-8c5f-1d3b7e9a0c24";
  testing::seed_stored_chat(data, id, repo);
  sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  {
    auto db = core::db::Db::open(data / "qz.sqlite3");
    ASSERT_TRUE(db.ok());
    auto meta = core::db::SessionStore(*db).get_session(id);
    ASSERT_TRUE(meta.ok() && *meta);
    (*meta)->branch = "feature";
    ASSERT_TRUE(core::db::SessionStore(*db).upsert_session(**meta).ok());
  }
  // The chat's own worktree, where the daemon makes those of a chat's branch.
  const fs::path own = data / "worktrees" / "repo" / "feature";
  sh(repo, "git worktree add -q -b feature " + own.string());
  const fs::path armed = tmp / "armed";
  testing::write_daemon_killing_git(tmp / "bin", armed, "remove", false);
  testing::put_first_on_login_path(tmp / "home", tmp / "bin");
  const std::vector<std::string> env{"HOME=" + (tmp / "home").string()};
  {
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
    int fd = connect_unix(data / "qz.sock");
    ASSERT_GE(fd, 0);
    testing::write(armed, "");
    // An answer means the daemon was not killed.
    const std::string answer =
        exchange_line(fd, R"({"id":1,"method":"session.delete","params":{"session_id":")" + id + R"("}})");
    ::close(fd);
    ASSERT_EQ(answer, "");
    EXPECT_EQ(daemon.wait(), 128 + SIGKILL) << daemon.err();
  }
  // Killed half-way: the rows are gone, the folder and the worktree are not.
  {
    auto db = core::db::Db::open(data / "qz.sqlite3");
    ASSERT_TRUE(db.ok());
    auto row = core::db::SessionStore(*db).get_session(id);
    ASSERT_TRUE(row.ok());
    EXPECT_FALSE(*row);
  }
  ASSERT_TRUE(fs::exists(data / "sessions" / id));
  ASSERT_TRUE(fs::exists(own));

  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  EXPECT_FALSE(fs::exists(data / "sessions" / id));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(sh(repo, "git worktree list --porcelain").find("refs/heads/feature"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(data / "provisional"));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
