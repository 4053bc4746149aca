// `qz mcp` driven by the MCP SDK's own client (Client over StdioClientTransport, tests/mcp_sdk/client.mjs):
// the version it negotiates, the tools it lists (every input schema compiled by the SDK's validator), and a
// call of each tool, checked against the exact requests a scripted daemon socket receives.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/temp_dir.hpp"
#include "daemon/mcp/stand_in_daemon.hpp"
#include "daemon/run_qz.hpp"

namespace qz::mcp {
namespace {

using testing::Reply;
using testing::StandInDaemon;
namespace fs = std::filesystem;

// Goes to `qz` through the environment in `chat_env` and must come back in the params of the tool
// calls. The expected texts below spell it out, so a change here means changing them too.
constexpr const char* kToken = "chat-t0ken";

// Unwraps the parse with no check of its own, so it is meant for the literals of these tests, not
// for text a program wrote.
json::Value obj(const char* text) { return json::parse(text).value(); }

// A test starts a scripted daemon on a socket in `dir`, hands `drive` a plan, then checks two
// sides: the steps the client printed and the requests the daemon saw.
struct SdkClient : ::testing::Test {
  void SetUp() override {
    if (!fs::exists(std::string(QZ_MCP_SDK) + "/package.json"))
      GTEST_SKIP() << "the MCP SDK is not installed at " << QZ_MCP_SDK << " (scripts/setup.sh)";
  }

  // Runs the client with `plan`; its output lines by step ("initialize", "tools", "call"...).
  std::vector<json::Value> drive(json::Value plan) {
    // The plan travels as a file. The unnamed stream is destroyed at the end of its statement, so
    // the text is flushed and closed before the client starts.
    auto file = dir / "plan.json";
    std::ofstream(file) << json::dump(plan);
    qz::testing::RunSpec spec;
    // `env` looks `node` up on the PATH, so the program itself can be a fixed absolute path.
    spec.program = "/usr/bin/env";
    spec.args = {"node", QZ_MCP_CLIENT, QZ_EXECUTABLE, file.string()};
    spec.env = {{"QZ_MCP_SDK", QZ_MCP_SDK}};
    auto ran = qz::testing::run_program(spec);
    // EXPECT rather than ASSERT, which can't be used in a function that returns a value. After a
    // bad exit the lines printed so far still reach the test.
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::vector<json::Value> out;
    std::istringstream lines(ran.out);
    // A line that isn't JSON is dropped without a failure here; a step lost that way shows up in
    // the tests' checks of what `steps` returns.
    for (std::string l; std::getline(lines, l);)
      if (auto v = json::parse(l); v.ok()) out.push_back(std::move(*v));
    return out;
  }
  // Keeps the order of printing, which the tests rely on to pair results with calls. The result is
  // empty when the step never came, so `.at(0)` on it throws and fails the test.
  static std::vector<json::Value> steps(const std::vector<json::Value>& out, const std::string& step) {
    std::vector<json::Value> r;
    for (auto& o : out)
      if (o.at("step") == step) r.push_back(o);
    return r;
  }
  // The socket name must be the one the test gives its `StandInDaemon`, or the two never meet.
  json::Value chat_env() const {
    return json::Value::object({{"QUILLORY_SESSION_TOKEN", kToken}, {"QUILLORY_SOCKET", (dir / "qz.sock").string()}});
  }

  qz::testing::TempDir dir;
};

// A request's params as compact text, a fresh request id shown as "<uuid>".
std::string shown(json::Value params) {
  // Lowercase version 4 form: the third group starts with 4, the fourth with 8, 9, a or b. An id
  // of another form stays as it is, so the comparison with "<uuid>" fails.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  if (params.is_object() && params.contains("request_id") &&
      std::regex_match(params["request_id"].get<std::string>(), uuid))
    params["request_id"] = "<uuid>";
  // Members keep their order in the text, so comparing it pins the order of the params as well as
  // their values.
  return json::dump(params);
}

TEST_F(SdkClient, ChatCallsEveryTool) {
  StandInDaemon d(dir / "qz.sock", [](const std::string& m, const json::Value& params) {
    // Two machines are offered while the call asks for "Mini". The expected request carries just
    // the token and the expected answer just m1, so the filtering has to happen in `qz`, not in
    // the daemon.
    if (m == "collab.agents")
      return Reply::ok(obj(R"({"agents":[{"harness":"codex","machine":"m1","machine_name":"Mini"},
                                         {"harness":"claude","machine":"m2","machine_name":"Studio"}],"unreachable":[]})"));
    if (m == "collab.wait") return Reply::ok(obj(R"({"events":[],"cursor":"wc1.X"})"));
    // A refusal by the daemon must reach the client as a normal tool result with `isError` set and
    // this message as its text, not as a protocol error.
    if (m == "collab.cancel") return Reply::refuse(-32021, "you don't control `h1`");
    if (m == "collab.send") return Reply::ok(obj(R"({"message_id":"m-1","state":"queued"})"));
    return StandInDaemon::defaults(m, params);
  });
  // Same order as the rows of `want` below, which are matched to the results by index.
  const char* calls = R"([
    {"name":"agents_list","arguments":{"machine":"Mini"}},
    {"name":"chats_list","arguments":{"query":"fix","limit":5}},
    {"name":"dispatch","arguments":{"agent":"codex","prompt":"do it","workspace":"worktree"}},
    {"name":"send","arguments":{"to":"parent","text":"done","reply_to":"m-9"}},
    {"name":"wait","arguments":{"watch":["h1"],"timeout_s":5}},
    {"name":"read","arguments":{"handle":"h1","view":"messages","limit":10}},
    {"name":"cancel","arguments":{"handle":"h1"}}])";
  auto out = drive(json::Value::object({{"env", chat_env()}, {"calls", obj(calls)}}));

  auto init = steps(out, "initialize");
  ASSERT_EQ(init.size(), 1u) << json::dump(out);
  // The client asks for a newer protocol version than the server answers with, and the session
  // goes on with the server's.
  EXPECT_EQ(init[0].at("asked"), "2025-11-25");
  EXPECT_EQ(init[0].at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(init[0].at("server").at("name"), "quillory");
  // The exact length in bytes stands in for the whole text, so an edit to the instructions must
  // update this number. The other two tests expect 221 and 870 for their own kinds of caller.
  EXPECT_EQ(init[0].at("instructions").get<std::string>().size(), 848u);
  auto tools = steps(out, "tools");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(json::dump(tools[0].at("names")),
            R"(["agents_list","chats_list","dispatch","send","wait","read","cancel"])");
  EXPECT_EQ(steps(out, "closed").at(0).at("refused"), true);

  // A row is the tool, the daemon method it maps to, the params sent and the text returned. Names
  // and units change on the way: `agent` becomes `agent_id`, and `timeout_s` 5 becomes
  // `timeout_ms` 5000. `dispatch` and `send` also gain a fresh request id.
  const struct {
    std::string tool, method, params, text;
    bool error = false;
  } want[] = {
      {"agents_list", "collab.agents", R"({"token":"chat-t0ken"})",
       "{\n  \"agents\": [\n    {\n      \"harness\": \"codex\",\n      \"machine\": \"m1\",\n      \"machine_name\": "
       "\"Mini\"\n"
       "    }\n  ],\n  \"unreachable\": []\n}"},
      {"chats_list", "collab.chats", R"({"query":"fix","limit":5,"token":"chat-t0ken"})", "{}"},
      {"dispatch", "collab.dispatch",
       R"({"agent_id":"codex","prompt":"do it","workspace":"worktree","request_id":"<uuid>","token":"chat-t0ken"})",
       "{}"},
      {"send", "collab.send",
       R"({"to":"parent","text":"done","reply_to":"m-9","request_id":"<uuid>","token":"chat-t0ken"})",
       "{\n  \"message_id\": \"m-1\",\n  \"state\": \"queued\"\n}"},
      {"wait", "collab.wait", R"({"watch":["h1"],"timeout_ms":5000,"token":"chat-t0ken"})",
       "{\n  \"events\": [],\n  \"cursor\": \"wc1.X\"\n}"},
      {"read", "collab.read", R"({"handle":"h1","view":"messages","limit":10,"token":"chat-t0ken"})", "{}"},
      {"cancel", "collab.cancel", R"({"handle":"h1","token":"chat-t0ken"})", "you don't control `h1`", true},
  };
  auto results = steps(out, "call");
  // Must stop the test on a mismatch, since the loop indexes `results` by the rows of `want`.
  ASSERT_EQ(results.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& w = want[i];
    const auto& r = results[i];
    EXPECT_EQ(r.at("name"), w.tool);
    EXPECT_EQ(r.at("valid"), true) << w.tool << ": the arguments fit the listed schema";
    ASSERT_TRUE(r.contains("result")) << json::dump(r);
    EXPECT_EQ(r.at("result").at("content").at(0).at("text"), w.text) << w.tool;
    // A result without `isError` counts as a success.
    EXPECT_EQ(r.at("result").value("isError", false), w.error) << w.tool;
    auto seen = d.seen(w.method);
    ASSERT_EQ(seen.size(), 1u) << w.method;
    EXPECT_EQ(shown(seen[0].params), w.params) << w.tool;
  }
  // No call in the plan asks for this: `qz` itself acknowledges the cursor that the `wait` reply
  // carried.
  ASSERT_EQ(d.seen("collab.ack").size(), 1u);
  EXPECT_EQ(json::dump(d.seen("collab.ack")[0].params), R"({"cursor":"wc1.X","token":"chat-t0ken"})");
  // One greeting and one connection serve all seven calls.
  EXPECT_EQ(d.seen("hello").size(), 1u);
  EXPECT_EQ(d.connections(), 1);
  EXPECT_EQ(steps(out, "stderr").at(0).at("text"), "");
}

// A chat dispatched by another, on a daemon of the older contract: five tools, the older request forms.
TEST_F(SdkClient, OlderContractForADispatchedChat) {
  // Methods other than `collab.whoami` get the same wait-shaped reply, cursor included; this test
  // looks at the requests, not at the reply texts.
  StandInDaemon d(dir / "qz.sock", [](const std::string& m, const json::Value&) {
    if (m == "collab.whoami") return Reply::ok(obj(R"({"contract":1,"is_child":true})"));
    return Reply::ok(obj(R"({"events":[],"cursor":"wc1.X"})"));
  });
  const char* calls = R"([
    {"name":"dispatch","arguments":{"agent":"codex","prompt":"p"}},
    {"name":"read","arguments":{"handle":"h1","view":"messages"}},
    {"name":"wait","arguments":{"watch":["h1"]}},
    {"name":"send","arguments":{"to":"parent","text":"t"}}])";
  auto out = drive(json::Value::object({{"env", chat_env()}, {"calls", obj(calls)}}));
  auto init = steps(out, "initialize");
  ASSERT_EQ(init.size(), 1u) << json::dump(out);
  EXPECT_EQ(init[0].at("instructions").get<std::string>().size(), 221u);
  EXPECT_EQ(json::dump(steps(out, "tools").at(0).at("names")), R"(["agents_list","send","wait","read","cancel"])");
  auto results = steps(out, "call");
  ASSERT_EQ(results.size(), 4u);
  // An unlisted tool is a protocol error under `error`, unlike the refused `cancel` above, and the
  // call must not reach the daemon.
  EXPECT_EQ(results[0].at("error").at("code"), -32602);
  EXPECT_NE(results[0].at("error").at("message").get<std::string>().find("unknown tool: dispatch"), std::string::npos);
  EXPECT_TRUE(d.seen("collab.dispatch").empty());
  // The older forms: `view` "messages" becomes `transcript` true, `watch` becomes `handles`, and
  // `send` goes without a request id.
  EXPECT_EQ(json::dump(d.seen("collab.read").at(0).params),
            R"({"handle":"h1","transcript":true,"token":"chat-t0ken"})");
  EXPECT_EQ(json::dump(d.seen("collab.wait").at(0).params), R"({"handles":["h1"],"token":"chat-t0ken"})");
  EXPECT_EQ(json::dump(d.seen("collab.send").at(0).params), R"({"to":"parent","text":"t","token":"chat-t0ken"})");
  // The reply to `wait` had a cursor here too, but under contract 1 it is not acknowledged.
  EXPECT_TRUE(d.seen("collab.ack").empty());
}

// An agent outside the daemon's chats: it attaches under its name and the calls carry the token it got.
TEST_F(SdkClient, OutsideAgentAttaches) {
  StandInDaemon d(dir / "qz.sock", [](const std::string& m, const json::Value& params) {
    if (m == "collab.attach") return Reply::ok(obj(R"({"token":"pa-token"})"));
    return StandInDaemon::defaults(m, params);
  });
  // The environment holds neither token nor socket, so `qz` has to find `qz.sock` through the data
  // folder and get its token by attaching.
  auto out = drive(json::Value::object(
      {{"args", json::Value::array({"mcp", "--as", "assistant", "--data-dir", dir.path().string()})},
       {"env", json::Value::object()},
       {"calls", obj(R"([{"name":"chats_list","arguments":{}}])")}}));
  auto init = steps(out, "initialize");
  ASSERT_EQ(init.size(), 1u) << json::dump(out);
  EXPECT_EQ(init[0].at("instructions").get<std::string>().size(), 870u);
  EXPECT_EQ(json::dump(d.seen("collab.attach").at(0).params), R"({"name":"assistant","title":null})");
  // Carries the token from the attach reply, so attaching has to come before this request.
  EXPECT_EQ(json::dump(d.seen("collab.whoami").at(0).params), R"({"token":"pa-token"})");
  EXPECT_EQ(json::dump(d.seen("collab.chats").at(0).params), R"({"token":"pa-token"})");
}

}  // namespace
}  // namespace qz::mcp
