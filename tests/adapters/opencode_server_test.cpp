// The start and end of the shared OpenCode server, with small shell programs in its place: the listen
// address among other output, the failures of a start (each leaving no process and no secret behind),
// the collaboration plugin's files, and the configuration it is named in.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "adapters/agents/opencode/plugin.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "adapters/child.hpp"
#include "common/http_stub.hpp"
#include "common/log_capture.hpp"
#include "common/proc_helpers.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"
#include "sys/fs.hpp"

namespace qz::adapters::agents::opencode::adapter {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::qz::testing::HttpStub;
using ::qz::testing::StubReply;
using ::qz::testing::StubRequest;

// Shell scripts play the server program: each records its pid and the configuration it was given,
// then prints an address, stays silent or exits, while an HttpStub answers the health check at the
// printed address. The fixture writes the script, runs start_server on it and later uses the
// recorded pid to see that the whole process group has ended. The last two tests need no process
// and check the configuration merge and the address parser on plain strings. A pid file that is
// absent or unreadable gives 0, which expect_group_gone rejects.
int read_pid(const fs::path& p) {
  std::ifstream in(p);
  int pid = 0;
  in >> pid;
  return pid;
}

// Limits short enough for the failing starts to run into them. The 500 ms of health_limit is also
// part of an expected error text below, so the two have to change together.
Options short_waits() {
  Options o;
  o.listen_line_wait = 2000ms;
  o.health_limit = 500ms;
  o.stop_grace = 1000ms;
  return o;
}

class OpencodeServerStart : public ::testing::Test {
 protected:
  void TearDown() override { runtime.shutdown(); }

  // A program that records its pid and environment, starts a helper in its group, then runs `body`.
  std::string program(const std::string& body) {
    // The counter gives each start a script of its own, but the pid and config files are shared
    // and overwritten, so a group has to be checked before the next start.
    fs::path p = root() / ("fake-opencode-" + std::to_string(++programs));
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before it is run. The helper's output goes to /dev/null so that it does not hold the
    // script's output open after the script exits.
    std::ofstream(p) << "#!/bin/sh\necho $$ > " << (root() / "pid").string()
                     << "\nprintf '%s' \"$OPENCODE_CONFIG_CONTENT\" > " << (root() / "config").string()
                     << "\nsleep 300 >/dev/null 2>&1 &\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  Result<std::shared_ptr<OpencodeServer>> start(const std::string& body,
                                                std::optional<RuntimeCollab> collab = std::nullopt,
                                                session_spec::EnvPairs env = {}) {
    opts.program = program(body);
    return rt::block_on(runtime, start_server(std::move(env), std::move(collab), opts));
  }

  // Signal 0 sends nothing and just asks whether the group exists; the negative pid addresses the
  // group, so a surviving helper is noticed too. The pid must be above 1, since 0 would ask about
  // the test's own group and -1 about every process. It is polled because ended processes remain
  // until they are reaped.
  void expect_group_gone() {
    int pid = read_pid(root() / "pid");
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(::qz::testing::eventually([&] { return ::kill(-pid, 0) != 0; }, 10s))
        << "group " << pid << " still there";
  }

  fs::path root() const { return dir.path(); }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  ::qz::testing::ScratchDir dir;  // (the adapters' tests' own, from child.hpp)
  Options opts = short_waits();
  int programs = 0;
};

TEST_F(OpencodeServerStart, ReadsTheAddressAmongOtherLinesAndStops) {
  HttpStub stub;
  stub.route("GET", "/doc", [](const StubRequest&) { return StubReply::json(200, "{}"); });
  // The stub is the real listener and the script merely prints its origin, after an unrelated line
  // and followed by two blanks and a carriage return that base_url must not keep. `exec` lets
  // sleep take over the shell's pid, so the recorded one stays valid.
  auto server = start("echo 'Warning: unsecured'; printf 'opencode server listening on " + stub.origin() +
                      "  \\r\\n'; exec sleep 300");
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  OpencodeAdapter a(server.value());
  EXPECT_EQ(a.base_url(), stub.origin());
  EXPECT_TRUE(a.alive());
  ASSERT_TRUE(rt::block_on(runtime, a.stop()).ok());
  EXPECT_FALSE(a.alive());
  expect_group_gone();
  // A second stop only finds it ended.
  EXPECT_TRUE(rt::block_on(runtime, a.stop()).ok());
}

TEST_F(OpencodeServerStart, FailedStartsEndTheChildsGroupAndRemoveTheSecret) {
  HttpStub unhealthy;
  unhealthy.route("GET", "/doc", [](const StubRequest&) { return StubReply::json(503, "{}"); });
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // One case for each stage: no address within the wait, an exit before any address, and an
  // address whose /doc keeps answering 503 until health_limit runs out.
  std::vector<Case> cases = {
      {"silent", "exec sleep 300",
       "spawning opencode serve: timed out waiting for `opencode serve` to report its listen address"},
      {"exits first", "echo starting; exit 3",
       "spawning opencode serve: `opencode serve` exited before printing a listen address"},
      {"never healthy", "echo listening on " + unhealthy.origin() + "; exec sleep 300",
       "opencode serve health check: opencode serve at " + unhealthy.origin() + " did not become healthy within 500ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start(c.body, RuntimeCollab{"s3cret", (root() / "qz.sock").string(), root().string()});
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().to_string(), c.error);
    expect_group_gone();
    // The plugin's .js file may stay after a failed start; anything else in the directory, the
    // secret file above all, counts as left behind.
    for (const auto& e : fs::directory_iterator(root() / "runtime"))
      EXPECT_EQ(e.path().extension(), ".js") << "left behind: " << e.path();
  }
  // No program means no process, so there is no group to check. Just the front context is compared
  // here, not the full text as in the cases above.
  auto missing = rt::block_on(runtime, start_server({}, std::nullopt, [&] {
                                auto o = short_waits();
                                o.program = (root() / "nope").string();
                                return o;
                              }()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().contexts().front(), "spawning opencode serve");
}

TEST_F(OpencodeServerStart, CollaborationPluginFilesAreOwnerOnlyAndNamedInTheConfig) {
  HttpStub stub;
  stub.route("GET", "/doc", [](const StubRequest&) { return StubReply::json(200, "{}"); });
  RuntimeCollab collab{"0123abcd", (root() / "qz.sock").string(), root().string()};
  // A configuration among the environment pairs is replaced by the plugin's.
  auto server = start("echo " + stub.origin() + "; exec sleep 300", collab, {{"OPENCODE_CONFIG_CONTENT", "{\"x\":1}"}});
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  fs::path runtime_dir = root() / "runtime";
  // Masking with perms::all leaves the nine read, write and execute bits: 0700 for the directory,
  // 0600 for the files in it.
  EXPECT_EQ(fs::status(runtime_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(runtime_dir / "opencode-quillory.js").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(server.value()->secret_file);
  // Copied so that the path can still be looked up after the stop, which has to delete the file.
  fs::path secret = *server.value()->secret_file;
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(sys::read_file(secret).value(), "0123abcd");
  // The script writes this file before it prints the address, so a successful start means it is
  // complete.
  auto config = json::parse(sys::read_file(root() / "config").value());
  ASSERT_TRUE(config.ok());
  json::Value entry =
      json::Value::array({"file://" + (runtime_dir / "opencode-quillory.js").string(), json::Value::object()});
  entry[1]["socket"] = collab.socket;
  entry[1]["secret_file"] = secret.string();
  EXPECT_EQ(config.value()["plugin"], json::Value::array({entry}));
  // The configuration may name the secret's file but not hold its contents.
  EXPECT_FALSE(json::dump(config.value()).find("0123abcd") != std::string::npos) << "the secret is in the config";
  EXPECT_TRUE(server.value()->collab);
  OpencodeAdapter a(server.value());
  ASSERT_TRUE(rt::block_on(runtime, a.stop()).ok());
  EXPECT_FALSE(fs::exists(secret));
  expect_group_gone();
}

TEST(OpencodePlugin, ConfigGainsThePluginEntry) {
  json::Value options = json::Value::object();
  options["socket"] = "/d/qz.sock";
  options["secret_file"] = "/d/runtime/s.secret";
  // Results are compared as text, so key order counts: `socket` stays ahead of `secret_file`, as
  // inserted. The blank in the path is kept as it is, not percent-encoded.
  const std::string entry =
      R"(["file:///d/runtime/opencode quillory.js",{"socket":"/d/qz.sock","secret_file":"/d/runtime/s.secret"}])";
  struct Case {
    std::optional<std::string> existing;
    std::string result;
  };
  // An absent configuration, invalid JSON and JSON that is no object all start from an empty
  // object. A `plugin` that is no array is replaced in place, between `model` and `z`, while an
  // existing array keeps its entries and gets the new one at the end.
  std::vector<Case> cases = {
      {std::nullopt, R"({"plugin":[)" + entry + "]}"},
      {"not json", R"({"plugin":[)" + entry + "]}"},
      {"[1,2]", R"({"plugin":[)" + entry + "]}"},
      {R"({"model":"a/b","plugin":"x","z":1})", R"({"model":"a/b","plugin":[)" + entry + R"(],"z":1})"},
      {R"({"plugin":["other"]})", R"({"plugin":["other",)" + entry + "]}"},
      {R"({"model":"a/b"})", R"({"model":"a/b","plugin":[)" + entry + "]}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plugin::config_with_plugin(c.existing, "file:///d/runtime/opencode quillory.js", options), c.result);
}

TEST(OpencodePlugin, ListenAddressIsTheTrimmedRestOfTheLine) {
  EXPECT_EQ(parse_listen_url("opencode server listening on http://127.0.0.1:4096"), "http://127.0.0.1:4096");
  EXPECT_EQ(parse_listen_url("x http://127.0.0.1:1 \r"), "http://127.0.0.1:1");
  EXPECT_EQ(parse_listen_url("https://nope"), std::nullopt);
  EXPECT_EQ(parse_listen_url("Warning: unsecured"), std::nullopt);
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::adapter
