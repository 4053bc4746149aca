// The workspace methods through the method table: the stored rows, the engine's list, the session-list version,
// the parameter forms and every refusal.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/sql_beside.hpp"
#include "core/paths.hpp"
#include "rpc_fixture.hpp"
#include "core/db/workspaces.hpp"
#include "daemon/app/stores.hpp"

namespace qz::rpc::testing {
namespace {

namespace fs = std::filesystem;

// Points HOME at a folder inside the test's directory, so paths starting with "~" resolve to known
// places. The environment is shared by the whole process, so these tests must not run beside other
// threads that use HOME.
class WorkspaceRpcTest : public RpcTest {
 protected:
  WorkspaceRpcTest() {
    // Replies carry canonical paths. If the temporary directory is reached through a symlink,
    // expected text built from the raw path would not match.
    root = fs::canonical(dir.path());
    fs::create_directories(root / "home" / "src" / "app");
    fs::create_directories(root / "web");
    std::ofstream(root / "file.txt") << "x";
    // Copied into a string before setenv runs, since the pointer from getenv may not survive the
    // change.
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", (root / "home").c_str(), 1);
  }
  // An empty optional means HOME was not set at all, which is restored by unsetting it and not by
  // setting it to an empty value.
  ~WorkspaceRpcTest() override {
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    else ::unsetenv("HOME");
  }

  // Folds success and failure into one string, so a single comparison covers both. A refusal reads
  // like "error -32601 unknown method: workspace.remove", and a success is the compact JSON of the
  // result.
  std::string result(const std::string& method, const std::string& params = "") {
    auto r = call(method, params);
    if (r.error) return "error " + std::to_string(r.error->code) + " " + r.error->message;
    return json::Value(*r.result).dump();
  }
  // One workspace's JSON form, and the reply that carries it.
  static std::string entry(const fs::path& p, const std::string& extra = "") {
    // The id is the path behind a fixed prefix, and host_id is "local" whatever the caller sent.
    // The extra text must begin with its own comma, as in ,"label":"Web". Paths are not escaped,
    // so they must hold no quotes or backslashes.
    return R"({"id":"ws:local:)" + p.string() + R"(","host_id":"local","path":")" + p.string() + "\"" + extra + "}";
  }
  static std::string record(const fs::path& p, const std::string& extra = "") {
    return R"({"workspace":)" + entry(p, extra) + "}";
  }
  // Tests compare this with an earlier reading, so only the difference matters and not the
  // starting value.
  std::uint64_t version() { return engine->subs()->list_version(); }
  // Reads the rows through the store and not the engine's list, so a test can check that both
  // agree.
  std::vector<engine::WorkspaceInfo> stored() {
    auto rows = core::db::WorkspaceStore(db).list_workspaces();
    EXPECT_TRUE(rows.ok());
    std::vector<engine::WorkspaceInfo> out;
    for (auto& r : *rows) {
      std::optional<std::uint64_t> h;
      // The column is signed. The methods refuse -1 and times above 9223372036854775807, so a time
      // they stored keeps its value in this cast.
      if (r.hidden_at) h = static_cast<std::uint64_t>(*r.hidden_at);
      out.push_back({r.id, r.host_id, r.path, r.label, h});
    }
    return out;
  }

  fs::path root;
  std::optional<std::string> old_home;
};

TEST_F(WorkspaceRpcTest, AddStoresTheCanonicalFolderAndMovesItToTheEnd) {
  const fs::path app = root / "home" / "src" / "app";
  const std::uint64_t v0 = version();
  EXPECT_EQ(result("workspace.add", R"({"path":"~/src/app"})"), record(app));
  // The host "box" is accepted but the record still says local. add keeps an empty label as given,
  // whereas set_label clears a blank one.
  EXPECT_EQ(result("workspace.add", R"({"path":")" + (root / "web").string() + R"(","label":"","host_id":"box"})"),
            record(root / "web", R"(,"label":"")"));
  EXPECT_EQ(version(), v0 + 2);

  // Hidden and labelled, then added again without a label: both stay, and it moves to the end.
  EXPECT_EQ(result("workspace.set_label", R"({"path":"~/src/app","label":"  Web  "})"),
            record(app, R"(,"label":"Web")"));
  EXPECT_EQ(result("workspace.set_hidden", R"({"path":")" + app.string() + R"(","hidden":true,"hidden_at":5})"),
            record(app, R"(,"label":"Web","hidden_at":5)"));
  EXPECT_EQ(result("workspace.add", R"({"path":")" + (root / "web").string() + R"("})"),
            record(root / "web", R"(,"label":"")"));
  // Positional order for add is path, host_id, label. The path with ".." resolves to the same
  // folder, so the existing workspace is updated and no second one appears; its hidden time of 5
  // stays.
  EXPECT_EQ(result("workspace.add", R"(["~/src/app/../app", null, "App"])"),
            record(app, R"(,"label":"App","hidden_at":5)"));
  // Four adds, one label change and one hide make six: each successful change raises the version
  // by one.
  EXPECT_EQ(version(), v0 + 6);
  EXPECT_EQ(result("workspace.list", "42"), R"({"workspaces":[)" + entry(root / "web", R"(,"label":"")") + "," +
                                                entry(app, R"(,"label":"App","hidden_at":5)") + "]}");
  auto list = engine->workspaces().list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, (root / "web").string());
  EXPECT_EQ(list[1].path, app.string());
  EXPECT_EQ(version(), v0 + 6);  // listing changes nothing
  ASSERT_EQ(stored().size(), 2u);
  // The store returns app first while the engine's list has it last, so an index into one order
  // does not fit the other.
  EXPECT_EQ(stored()[0].label, std::optional<std::string>("App"));
}

// Unlike add, the setters do not require the directory to exist, so a workspace whose folder is
// gone can still be labelled or hidden.
TEST_F(WorkspaceRpcTest, TheSettersCreateMissingWorkspacesAndClearWhatIsBlank) {
  const std::string gone = (root / "not-there").string();
  const std::uint64_t v0 = version();
  EXPECT_EQ(result("workspace.set_label", R"({"host_id":"box","path":")" + gone + R"(","label":"Later"})"),
            record(gone, R"(,"label":"Later")"));
  EXPECT_EQ(result("workspace.set_label", R"({"path":")" + gone + R"(","label":" \t "})"), record(gone));
  // The setters take host_id first and path second, the reverse of add. The label is left out
  // here, which clears it just as a blank one does.
  EXPECT_EQ(result("workspace.set_label", R"([null, ")" + gone + R"("])"), record(gone));

  const std::uint64_t before = core::now_ms();
  // Without hidden_at the gateway uses its own clock, so the time is checked against readings
  // taken before and after the call.
  auto hidden = call("workspace.set_hidden", R"(["any", ")" + gone + R"(", true])");
  ASSERT_TRUE(hidden.result) << hidden.error->message;
  const auto at = (*hidden.result)["workspace"]["hidden_at"].get<std::uint64_t>();
  EXPECT_GE(at, before);
  EXPECT_LE(at, core::now_ms());
  // The row must hold the very time that was answered; reading the clock separately for each could
  // make them differ.
  EXPECT_EQ(stored()[0].hidden_at, std::optional<std::uint64_t>(at));
  EXPECT_EQ(result("workspace.set_hidden", R"({"path":")" + gone + R"(","hidden":false})"), record(gone));
  EXPECT_EQ(stored()[0].hidden_at, std::nullopt);
  // Three label calls and two hide calls. The third label call counts too, although the label was
  // already clear.
  EXPECT_EQ(version(), v0 + 5);
  EXPECT_EQ(engine->workspaces().list().size(), 1u);
}

TEST_F(WorkspaceRpcTest, RefusalsChangeNothing) {
  const std::string file = (root / "file.txt").string();
  const std::string app = (root / "home" / "src" / "app").string();
  // Gives the refusals a known state to leave alone: one workspace, hidden at 7.
  ASSERT_EQ(result("workspace.set_hidden", R"({"path":")" + app + R"(","hidden":true,"hidden_at":7})"),
            record(app, R"(,"hidden_at":7)"));
  const std::uint64_t v0 = version();
  // An empty answer means that only the start of the error is checked, as for the negative time,
  // whose full wording is left open.
  struct Case {
    const char* method;
    std::string params;
    std::string answer;
  };
  // For "~/nothing" the message shows the expanded path, so the caller sees which folder was
  // looked for.
  const Case cases[] = {
      {"workspace.add", R"({"path":")" + file + R"("})",
       "error -32602 workspace path `" + file + "` is not a directory"},
      {"workspace.add", R"({"path":"~/nothing"})",
       "error -32602 workspace path `" + (root / "home" / "nothing").string() + "` is not a directory"},
      {"workspace.add", "", "error -32602 invalid params: missing field `path`"},
      {"workspace.add", R"({"path":")" + app + R"(","hidden":true})",
       "error -32602 invalid params: unknown field `hidden`, expected one of `path`, `host_id`, `label`"},
      {"workspace.set_label", R"({"label":"x"})", "error -32602 invalid params: missing field `path`"},
      {"workspace.set_hidden", R"({"path":")" + app + R"("})", "error -32602 invalid params: missing field `hidden`"},
      {"workspace.set_hidden", R"({"path":")" + app + R"(","hidden":false,"hidden_at":5})",
       "error -32602 hidden_at is only meaningful with hidden: true"},
      {"workspace.set_hidden", R"({"path":")" + app + R"(","hidden":true,"hidden_at":-1})", ""},
      // The column holds signed 64-bit integers: a larger time is refused, not wrapped.
      {"workspace.set_hidden", R"({"path":")" + app + R"(","hidden":true,"hidden_at":9223372036854775808})",
       "error -32602 invalid params: hidden_at 9223372036854775808 is out of range (at most 9223372036854775807)"},
      {"workspace.remove", R"({"path":")" + app + R"("})", "error -32601 unknown method: workspace.remove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    std::string got = result(c.method, c.params);
    if (c.answer.empty()) EXPECT_TRUE(got.starts_with("error -32602 invalid params: ")) << got;
    else EXPECT_EQ(got, c.answer);
  }
  EXPECT_EQ(version(), v0);
  ASSERT_EQ(stored().size(), 1u);
  // Still 7, although refused calls carried 5, -1 and 9223372036854775808.
  EXPECT_EQ(stored()[0].hidden_at, std::optional<std::uint64_t>(7));
  EXPECT_EQ(engine->workspaces().list().size(), 1u);
  // The largest signed time is taken.
  EXPECT_EQ(
      result("workspace.set_hidden", R"({"path":")" + app + R"(","hidden":true,"hidden_at":9223372036854775807})"),
      record(app, R"(,"hidden_at":9223372036854775807)"));
}

TEST_F(WorkspaceRpcTest, DatabaseFailuresAnswerTheirChainAndLeaveTheListAlone) {
  const std::string app = (root / "home" / "src" / "app").string();
  ASSERT_EQ(result("workspace.add", R"({"path":")" + app + R"("})"), record(app));
  // Dropped after the add, so the engine already lists the workspace while each later write fails.
  ASSERT_TRUE(qz::testing::sql_beside(dir.path() / "qz.sqlite3", "DROP TABLE workspace"));
  const std::uint64_t v0 = version();
  for (const char* method : {"workspace.add", "workspace.set_label", "workspace.set_hidden"}) {
    SCOPED_TRACE(method);
    std::string params = R"({"path":")" + app + R"(","label":"x"})";
    // set_hidden requires `hidden`; without it the call would end as a -32602 parse error and
    // never reach the database.
    if (std::string_view(method) == "workspace.set_hidden") params = R"({"path":")" + app + R"(","hidden":true})";
    EXPECT_TRUE(result(method, params).starts_with("error -32000 persisting workspace: ")) << result(method, params);
  }
  EXPECT_EQ(version(), v0);
  auto list = engine->workspaces().list();
  ASSERT_EQ(list.size(), 1u);
  // The failed calls carried label "x" and hidden true. Neither may show in the list, so the row
  // has to be written before the list is changed.
  EXPECT_EQ(list[0].label, std::nullopt);
  EXPECT_EQ(list[0].hidden_at, std::nullopt);
}

TEST_F(WorkspaceRpcTest, ChangesSurviveARestart) {
  const std::string app = (root / "home" / "src" / "app").string();
  ASSERT_EQ(result("workspace.add", R"({"path":"~/src/app","label":"App"})"), record(app, R"(,"label":"App")"));
  ASSERT_EQ(result("workspace.set_hidden", R"({"path":"~/src/app","hidden":true,"hidden_at":99})"),
            record(app, R"(,"label":"App","hidden_at":99)"));

  // Opens the database file anew and builds a second engine on it, so the label and the hidden
  // time have to come back from the stored rows.
  auto opened = core::db::Db::open(dir.path() / "qz.sqlite3");
  ASSERT_TRUE(opened.ok());
  db = *opened;
  auto again = engine::Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->chats().table().rehydrate().ok());
  // The fixture's engine is replaced before the last call, because version() and the list checks
  // work through this member.
  engine = *again;
  use_power(engine::KeepAwakeMode::while_agents_run);
  EXPECT_EQ(result("workspace.list"), R"({"workspaces":[)" + entry(app, R"(,"label":"App","hidden_at":99)") + "]}");
}

}  // namespace
}  // namespace qz::rpc::testing
