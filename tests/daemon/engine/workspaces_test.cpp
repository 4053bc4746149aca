// Workspaces: the list seeded from chats and stored rows, its survival across a restart, the key a client's
// folder is registered under, and the folders a chat's file references are checked against.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/sql_beside.hpp"
#include "core/git/git_fixture.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

namespace fs = std::filesystem;
using rt::testing::LogCapture;

// HOME pointed at a folder for one test, restored afterwards.
class HomeAt {
 public:
  explicit HomeAt(const fs::path& home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeAt() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

class WorkspacesTest : public EngineTest {
 protected:
  WorkspacesTest() { qz::testing::isolate_git(); }

  // A second engine over the same data dir and database file: what the next daemon run sees.
  EnginePtr restarted() {
    auto db = core::db::Db::open(dir.path() / "qz.sqlite3");
    EXPECT_TRUE(db.ok());
    auto e = Engine::create(ex(), dir.path(), app::engine_stores(*db), app::engine_ports(ports));
    EXPECT_TRUE(e.ok());
    EXPECT_TRUE((*e)->chats().table().rehydrate().ok());
    return *e;
  }

  static std::string json_of(const WorkspaceInfo& w) { return json::to_text(w); }
};

TEST_F(WorkspacesTest, SeedingKeepsOneRecordPerKeyAndTakesTheStoredLabel) {
  const std::string folder = (dir.path() / "proj").string();
  // A row with a label and a hide time from an earlier run, not loaded into this engine yet.
  ASSERT_TRUE(core::db::WorkspaceStore(db).upsert_workspace(workspace_key("local", folder), "local", folder).ok());
  ASSERT_TRUE(core::db::WorkspaceStore(db).set_workspace_label(workspace_key("local", folder), "Proj").ok());
  ASSERT_TRUE(core::db::WorkspaceStore(db).set_workspace_hidden_at(workspace_key("local", folder), 42).ok());

  engine->workspaces().seed("local", folder);
  // Once listed, a key is never upserted again: a later row change is not read back.
  ASSERT_TRUE(core::db::WorkspaceStore(db).set_workspace_label(workspace_key("local", folder), "Changed").ok());
  engine->workspaces().seed("local", folder);
  engine->workspaces().seed("box", "~/src/app");

  auto list = engine->workspaces().list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(json_of(list[0]), R"({"id":"ws:local:)" + folder + R"(","host_id":"local","path":")" + folder +
                                  R"(","label":"Proj","hidden_at":42})");
  // The folder text is used unchanged: no "~" expansion.
  EXPECT_EQ(json_of(list[1]), R"({"id":"ws:box:~/src/app","host_id":"box","path":"~/src/app"})");

  protocol::session::SessionMeta meta;
  meta.host_id = "box";
  meta.workspace_path = "~/src/app";
  EXPECT_EQ(engine->workspaces().of_chat(meta)->id, "ws:box:~/src/app");
  meta.workspace_path = "~/src/app/";
  EXPECT_FALSE(engine->workspaces().of_chat(meta));
  auto index = engine->workspaces().index();
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at(workspace_key("local", folder)).label, std::optional<std::string>("Proj"));
}

TEST_F(WorkspacesTest, LabelsAndHiddenStateSurviveARestart) {
  auto s = load("s-1");
  const std::string folder = s->meta_copy().workspace_path;
  engine->workspaces().seed("local", folder);
  ASSERT_TRUE(core::db::WorkspaceStore(db).set_workspace_label(workspace_key("local", folder), "Web").ok());
  ASSERT_TRUE(core::db::WorkspaceStore(db).set_workspace_hidden_at(workspace_key("local", folder), 1700000000000).ok());
  engine->workspaces().seed("local", "/b/other");

  auto again = restarted();
  auto list = again->workspaces().list();
  // Stored rows come ordered by path.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/b/other");
  EXPECT_EQ(list[1].id, "ws:local:" + folder);
  EXPECT_EQ(list[1].label, std::optional<std::string>("Web"));
  EXPECT_EQ(list[1].hidden_at, std::optional<std::uint64_t>(1700000000000));
  // The loaded chat's workspace is the stored one: seeding it again changes nothing.
  auto meta = again->chats().table().get_session("s-1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(again->workspaces().of_chat(*meta)->label, std::optional<std::string>("Web"));
  EXPECT_EQ(again->workspaces().list().size(), 2u);
}

TEST_F(WorkspacesTest, AFailingDatabaseKeepsTheWorkspaceInMemoryOnly) {
  EXPECT_TRUE(qz::testing::sql_beside(dir.path() / "qz.sqlite3", "DROP TABLE workspace"));
  engine->workspaces().seed("local", "/p/q");
  auto list = engine->workspaces().list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json_of(list[0]), R"({"id":"ws:local:/p/q","host_id":"local","path":"/p/q"})");
  EXPECT_EQ(
      LogCapture::get().count({"WARN", "persisting workspace failed; its label/hidden state won't survive a restart",
                               "workspace=ws:local:/p/q", "error="}),
      1u);
  // Loading the rows fails too: the list stays as it was.
  EXPECT_FALSE(engine->workspaces().load().ok());
  EXPECT_EQ(engine->workspaces().list().size(), 1u);
}

TEST_F(WorkspacesTest, ClientFoldersResolveToTheirKeys) {
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "home" / "src" / "app");
  fs::create_directory_symlink(root / "home" / "src" / "app", root / "link");
  fs::create_directory_symlink(root / "home" / "src" / "app", root / "listed-link");
  HomeAt home(root / "home");
  const std::string app = (root / "home" / "src" / "app").string();
  engine->workspaces().seed("local", (root / "listed-link").string());
  engine->workspaces().seed("local", "~/src/app");

  struct Case {
    std::string given;
    std::string path;  // the key is "ws:local:" + path
  };
  const Case cases[] = {
      // "~/…" is expanded and canonicalised; the unexpanded key seeded above does not match it.
      {"~/src/app", app},
      {"~", (root / "home").string()},
      {"~other/x", "~other/x"},
      // A folder that does not exist keeps its expanded text.
      {"~/missing/../x", (root / "home" / "missing" / ".." / "x").string()},
      // A link resolves to its target, unless the link's own form is already listed.
      {(root / "link").string(), app},
      {(root / "listed-link").string(), (root / "listed-link").string()},
      {(root / "home" / "src" / "app" / "").string(), app},
      {std::string("/tmp\0/x", 7), std::string("/tmp\0/x", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto [key, path] = engine->workspaces().resolve_key(c.given);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(key, "ws:local:" + c.path);
  }
  EXPECT_EQ(engine->workspaces().list().size(), 2u);  // resolving adds nothing
}

class SessionWorkspaceTest : public WorkspacesTest {
 protected:
  SessionWorkspaceTest() {
    repo = fs::canonical(dir.path()) / "repo";
    fs::create_directories(repo);
    qz::testing::sh(repo, "git init -q -b main && git commit -q --allow-empty -m init");
  }
  SessionPtr chat_on(const std::string& workspace, std::optional<std::string> branch) {
    auto s = load("s-1");
    s->update_meta([&](auto& m) {
      m.workspace_path = workspace;
      m.branch = std::move(branch);
    });
    return s;
  }
  fs::path store() { return fs::canonical(engine->worktrees().root()) / "repo"; }
  fs::path repo;
};

TEST_F(SessionWorkspaceTest, AChatOnABranchIsCheckedAgainstItsWorktreeInTheStore) {
  fs::create_directories(store());
  qz::testing::sh(repo, "git worktree add -q -b feat " + (store() / "feat").string() +
                            " && git worktree add -q -b outside ../outside" + " && git worktree add -q --detach " +
                            (store() / "detached").string());

  auto s = chat_on(repo.string(), "feat");
  auto ws = engine->workspaces().resolved_for(s);
  ASSERT_TRUE(ws.ok()) << ws.error().to_string();
  EXPECT_EQ(ws->root, store() / "feat");
  EXPECT_EQ(ws->alternate, std::optional<fs::path>(repo));

  struct Case {
    std::optional<std::string> branch;
    std::string workspace;
    std::int64_t code;
    std::string message;
  };
  const std::string missing_dir = (dir.path() / "gone").string();
  const Case cases[] = {
      // Listed by git, but outside the store's folder for the repository.
      {"outside", repo.string(), -32602, "session s-1 worktree for branch `outside` is missing"},
      {"nothing", repo.string(), -32602, "session s-1 worktree for branch `nothing` is missing"},
      // A detached worktree has no branch line: it never matches.
      {"detached", repo.string(), -32602, "session s-1 worktree for branch `detached` is missing"},
      {"feat", missing_dir, -32602, "workspace_path `" + missing_dir + "`: No such file or directory"},
      {"feat", fs::canonical(dir.path()).string(), -32000,
       "listing git worktrees for `" + fs::canonical(dir.path()).string() + "` failed: fatal: not a git repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace + " " + c.branch.value_or("-"));
    s->update_meta([&](auto& m) {
      m.workspace_path = c.workspace;
      m.branch = c.branch;
    });
    auto r = engine->workspaces().resolved_for(s);
    ASSERT_FALSE(r.ok());
    auto rpc = wire::into_rpc_error(r.error());
    EXPECT_EQ(rpc.code, c.code);
    EXPECT_TRUE(rpc.message.starts_with(c.message)) << rpc.message;
  }
}

TEST_F(SessionWorkspaceTest, WithoutABranchTheFolderItselfAndALiveChatItsHarnessFolder) {
  fs::create_directories(dir.path() / "home" / "repo");
  HomeAt home(dir.path() / "home");
  auto s = chat_on("~/repo", std::nullopt);
  auto ws = engine->workspaces().resolved_for(s);
  ASSERT_TRUE(ws.ok()) << ws.error().to_string();
  EXPECT_EQ(ws->root, fs::canonical(dir.path() / "home" / "repo"));
  EXPECT_FALSE(ws->alternate);

  // A live chat uses its harness's folder, even when its branch has no worktree any more.
  s->update_meta([&](auto& m) {
    m.workspace_path = repo.string();
    m.branch = "gone";
  });
  EXPECT_FALSE(engine->workspaces().resolved_for(s).ok());
  go_live("s-1", s, "hang\n");
  s->with_live([&](auto& slot) { slot->cwd = repo.string(); });
  ws = engine->workspaces().resolved_for(s);
  ASSERT_TRUE(ws.ok()) << ws.error().to_string();
  EXPECT_EQ(ws->root, repo);

  // A live chat in a worktree still takes references that name its repository folder, as it did before its
  // harness started.
  fs::create_directories(store());
  qz::testing::sh(repo, "git worktree add -q -b wt " + (store() / "wt").string());
  s->with_live([&](auto& slot) {
    slot->cwd = (store() / "wt").string();
    slot->repo_root = repo.string();
  });
  ws = engine->workspaces().resolved_for(s);
  ASSERT_TRUE(ws.ok()) << ws.error().to_string();
  EXPECT_EQ(ws->root, store() / "wt");
  EXPECT_EQ(ws->alternate, std::optional<fs::path>(repo));
}

}  // namespace
}  // namespace qz::engine::testing
