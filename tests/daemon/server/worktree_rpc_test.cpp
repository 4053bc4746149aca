// The worktree methods through a running daemon's socket, against a real repository.

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "core/git/git_fixture.hpp"
#include "protocol/ids.hpp"
#include "daemon/server/serve_process.hpp"
#include "support/json/json.hpp"
#include "core/db/workspaces.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::testing;

// Drives the worktree methods through one Unix socket of a daemon in its own process, and checks
// the replies against what git and the file system show. SetUp works in a fixed order: a
// repository with one commit, its row in the database file, the daemon over that data folder, then
// the connection. The tests send requests through call(), which result() and error() wrap for the
// two possible outcomes. They share fd and the id counter, and each reply is read before the next
// request goes out.
class WorktreeRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_git();
    // Resolved first, because the tests compare paths in the replies as text; if the temporary
    // folder were reached through a symlink, the same folder could have two spellings.
    root = fs::canonical(tmp.path());
    repo = root / "repo";
    fs::create_directories(repo);
    // The commit matters: it makes `main` a real ref to branch from and diff against, and gives
    // a.txt a common ancestor for the conflict further down.
    sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
    data = root / "data";
    fs::create_directories(data);
    {
      // The inner block ends the life of this database handle before the daemon starts on the same
      // data folder.
      auto db = qz::core::db::Db::open(data / "qz.sqlite3");
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(
          qz::core::db::WorkspaceStore(*db)
              .upsert_workspace(qz::protocol::ids::workspace_key("local", repo.string()), "local", repo.string())
              .ok());
    }
    daemon.emplace(data);
    // Connecting earlier could find no listener. An ASSERT here leaves SetUp at once, with fd
    // still -1.
    ASSERT_TRUE(daemon->wait_listening()) << daemon->out() << daemon->err();
    fd = connect_unix(data / "qz.sock");
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    // fd is -1 when SetUp stopped early or a test closed the socket itself.
    if (fd >= 0) ::close(fd);
  }

  // The reply to one request, parsed; `params` is JSON text.
  qz::json::Value call(const std::string& method, const std::string& params) {
    // `params` is spliced in unescaped, so it must be valid JSON already. The first call of a test
    // with "{}" sends {"id":1,"method":"worktree.list","params":{}}.
    std::string reply = exchange_line(
        fd, R"({"id":)" + std::to_string(++id) + R"(,"method":")" + method + R"(","params":)" + params + "}");
    return qz::json::Value::parse(reply);
  }
  qz::json::Value result(const std::string& method, const std::string& params) {
    auto r = call(method, params);
    // An unexpected error is recorded with the full reply, and the test goes on with a default
    // Value.
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"] : qz::json::Value();
  }
  std::string error(const std::string& method, const std::string& params) {
    auto r = call(method, params);
    EXPECT_TRUE(r.contains("error")) << r.dump();
    if (!r.contains("error")) return {};
    // Code and message become one string, such as "-32602 invalid params: …", so a single
    // comparison checks both.
    return std::to_string(r["error"]["code"].get<int>()) + " " + r["error"]["message"].get<std::string>();
  }
  // A bare member without braces, so callers can add fields: "{" + ws() + "}" is complete, and a
  // `,"branch":"feat"` fits in before the brace.
  std::string ws() const { return R"("workspace_path":")" + repo.string() + R"(")"; }

  // Members are destroyed in reverse order, so the daemon goes before the folder that holds its
  // database and socket.
  TempDir tmp;
  fs::path root, repo, data;
  std::optional<ServeProcess> daemon;
  int fd = -1;
  int id = 0;
};

TEST_F(WorktreeRpc, RefusalsNameTheProblem) {
  // Never created, yet the answer is about registration and not about a missing folder; a.txt,
  // inside the workspace, gets "is not a directory" instead.
  const std::string outside = (root / "elsewhere").string();
  struct Case {
    std::string method, params, answer;
  };
  const Case cases[] = {
      {"worktree.list", "{}", "-32602 invalid params: missing field `workspace_path`"},
      {"worktree.list", "{" + ws() + R"(,"extra":1})",
       "-32602 invalid params: unknown field `extra`, expected `workspace_path`"},
      {"worktree.create", "{" + ws() + "}", "-32602 invalid params: missing field `branch`"},
      {"worktree.list", R"({"workspace_path":")" + outside + R"("})",
       "-32602 workspace_path `" + outside + "` is not inside a registered workspace"},
      {"worktree.unattached", R"({"workspace_path":")" + outside + R"("})",
       "-32602 workspace_path `" + outside + "` is not inside a registered workspace"},
      {"worktree.diff", R"({"worktree_path":")" + outside + R"(","base_ref":"main"})",
       "-32602 worktree_path `" + outside + "` is not inside a registered workspace or a gateway worktree"},
      {"worktree.list", R"({"workspace_path":")" + (repo / "a.txt").string() + R"("})",
       "-32602 workspace_path `" + (repo / "a.txt").string() + "` is not a directory"},
      {"worktree.remove", "{" + ws() + R"(,"path":")" + repo.string() + R"("})",
       "-32602 worktree is used by a visible or running conversation, is the primary checkout, or no longer belongs to "
       "this project"},
      {"worktree.create", "{" + ws() + R"(,"branch":"-x"})", ""},
      {"worktree.renamed", "{}", "-32601 unknown method: worktree.renamed"},
      // A NUL byte would name the folder before it to the system, which the checks would then approve.
      {"worktree.create", "{" + ws().substr(0, ws().size() - 1) + R"(\u0000/../x","branch":"feat"})",
       "-32602 workspace_path `" + repo.string() + std::string("\0", 1) + "/../x` is not a valid path"},
  };
  for (const auto& c : cases) {
    // The cases share one connection, so a refusal must also leave it usable for the next request.
    std::string got = error(c.method, c.params);
    if (c.answer.empty()) EXPECT_TRUE(got.starts_with("-32000 ")) << got;  // a branch git would take as an option
    else EXPECT_EQ(got, c.answer) << c.method << " " << c.params;
  }
  // Git keeps its records of linked worktrees here, so a missing folder shows that no refused
  // create left one behind.
  EXPECT_FALSE(fs::exists(repo / ".git" / "worktrees"));
}

// The steps depend on each other: feat has to be listed alone before clash exists, and the last
// list is empty only because both were removed.
TEST_F(WorktreeRpc, CreateListDiffMergeAndRemove) {
  EXPECT_EQ(result("worktree.choice", "{" + ws() + "}").dump(), R"({"git":true,"mode":"folder"})");
  EXPECT_EQ(result("worktree.hidden", "{" + ws() + "}").dump(), R"({"worktrees":[]})");

  auto made = result("worktree.create", "{" + ws() + R"(,"branch":"feat"})")["worktree"];
  ASSERT_TRUE(made.is_object());
  const fs::path feat = made["path"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(feat));
  EXPECT_EQ(made["branch"], "feat");
  EXPECT_EQ(made["status"], "active");
  // Joined in iteration order, so the string fixes the field names, their number and their order;
  // one more field would fail it.
  std::string keys;
  for (auto it = made.begin(); it != made.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "id repo_root branch path base_ref status ");
  // Asked again, the branch's worktree is answered, not a second one.
  EXPECT_EQ(result("worktree.create", "{" + ws() + R"(,"branch":"feat","base_ref":"main"})")["worktree"]["path"],
            feat.string());

  // Committed on feat alone, so the diff against main holds b.txt as added and leaves out a.txt,
  // which is the same on both sides.
  sh(feat, "echo two > b.txt && git add b.txt && git commit -qm two");
  auto diff = result("worktree.diff", R"({"worktree_path":")" + feat.string() + R"(","base_ref":"main"})")["files"];
  ASSERT_EQ(diff.size(), 1u) << diff.dump();
  EXPECT_EQ(diff[0]["path"], "b.txt");
  EXPECT_EQ(diff[0]["status"], "A");

  auto listed = result("worktree.list", "{" + ws() + "}")["worktrees"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], feat.string());
  EXPECT_EQ(result("worktree.unattached", "{" + ws() + "}")["worktrees"].size(), 1u);

  auto merged = result("worktree.merge", "{" + ws() + R"(,"branch":"feat","base_ref":"main"})")["outcome"];
  EXPECT_EQ(merged["type"], "merged") << merged.dump();
  EXPECT_EQ(merged["commit"].get<std::string>(), sh_trim(repo, "git rev-parse main"));

  // A conflicting change on each side: the merge answers the files and changes nothing.
  auto other = result("worktree.create", "{" + ws() + R"(,"branch":"clash"})")["worktree"];
  const fs::path clash = other["path"].get<std::string>();
  // At the common ancestor a.txt reads "one"; here it becomes "theirs" and on main "ours", so the
  // same line differs on both sides and git can't merge it.
  sh(clash, "echo theirs > a.txt && git commit -qam theirs");
  sh(repo, "echo ours > a.txt && git commit -qam ours");
  // Read after the "ours" commit, which itself moves main; an earlier value would differ even if
  // the merge changed nothing.
  const std::string main_before = sh_trim(repo, "git rev-parse main");
  auto conflicts = result("worktree.merge", "{" + ws() + R"(,"branch":"clash","base_ref":"main"})");
  EXPECT_EQ(conflicts.dump(), R"({"outcome":{"type":"conflicts","files":["a.txt"]}})");
  EXPECT_EQ(sh_trim(repo, "git rev-parse main"), main_before);

  // Uncommitted work keeps a worktree unless forced.
  sh(clash, "echo scratch > notes.txt");
  // Left without its closing brace so that the same parameters can end plainly or with `force`.
  const std::string remove = "{" + ws() + R"(,"path":")" + clash.string() + R"(")";
  // notes.txt is merely untracked, and that is enough to count as uncommitted.
  EXPECT_EQ(error("worktree.remove", remove + "}"), "-32602 worktree has uncommitted changes; skipped");
  EXPECT_TRUE(fs::exists(clash / "notes.txt"));
  EXPECT_EQ(result("worktree.remove", remove + R"(,"force":true})").dump(), "{}");
  EXPECT_FALSE(fs::exists(clash));
  // No force is needed for feat, whose one change was committed.
  EXPECT_EQ(result("worktree.remove", "{" + ws() + R"(,"path":")" + feat.string() + R"("})").dump(), "{}");
  EXPECT_EQ(result("worktree.list", "{" + ws() + "}").dump(), R"({"worktrees":[]})");
}

// The user's project folder may itself be a linked worktree they made: it is their checkout, never offered
// for removal nor removed.
TEST_F(WorktreeRpc, AProjectThatIsALinkedWorktreeIsNotRemovable) {
  const fs::path own = root / "own";
  sh(repo, "git worktree add -q -b mine '" + own.string() + "'");
  // Added through the running daemon, unlike the row SetUp writes before the start. The reply is
  // kept to explain a failure below.
  const std::string added = result("workspace.add", R"({"path":")" + own.string() + R"("})").dump();
  const std::string at = R"({"workspace_path":")" + own.string() + R"(")";
  auto unattached = result("worktree.unattached", at + "}");
  for (const auto& w : unattached["worktrees"]) EXPECT_NE(w["path"].get<std::string>(), own.string()) << added;
  // This message covers three reasons at once, so the check that a.txt still exists is what shows
  // the checkout was left alone.
  EXPECT_EQ(
      error("worktree.remove", at + R"(,"path":")" + own.string() + R"("})"),
      "-32602 worktree is used by a visible or running conversation, is the primary checkout, or no longer belongs "
      "to this project");
  EXPECT_TRUE(fs::exists(own / "a.txt"));
}

TEST_F(WorktreeRpc, ProjectOutsideAnyRepositoryHasNoWorktrees) {
  // A registered folder that is not a repository: a fresh daemon over a second workspace.
  const fs::path plain = root / "plain";
  fs::create_directories(plain);
  ::close(fd);
  // Reset right after the close, so that TearDown doesn't close the same number again if an ASSERT
  // below ends the test early.
  fd = -1;
  daemon->signal(SIGTERM);
  // The process must have ended, with exit code 0, before the database is opened here.
  ASSERT_EQ(daemon->wait(), 0) << daemon->err();
  daemon.reset();
  {
    auto db = qz::core::db::Db::open(data / "qz.sqlite3");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        qz::core::db::WorkspaceStore(*db)
            .upsert_workspace(qz::protocol::ids::workspace_key("local", plain.string()), "local", plain.string())
            .ok());
  }
  // Same data folder as before, so the new daemon finds both workspaces registered.
  daemon.emplace(data);
  ASSERT_TRUE(daemon->wait_listening()) << daemon->err();
  fd = connect_unix(data / "qz.sock");
  ASSERT_GE(fd, 0);
  const std::string p = R"({"workspace_path":")" + plain.string() + R"("})";
  // A folder without git gets empty lists and not errors; just `choice` tells it apart, with
  // "git":false.
  EXPECT_EQ(result("worktree.hidden", p).dump(), R"({"worktrees":[]})");
  EXPECT_EQ(result("worktree.unattached", p).dump(), R"({"worktrees":[]})");
  EXPECT_EQ(result("worktree.choice", p).dump(), R"({"git":false,"mode":"folder"})");
}

}  // namespace
