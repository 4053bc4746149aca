// The `skills.*` methods over the socket of a real `qz serve`, with the real git and a home folder laid
// out like Claude Code's and Codex's: fetch, install, list with link states, adopt, export, stage, commit,
// remove, and the MCP methods, plus the parameter and method-name refusals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "daemon/server/serve_process.hpp"
#include "daemon/skills/world.hpp"
#include "daemon/ssh/ssh_fixture.hpp"

namespace qz::skills::testing {
namespace {

using nlohmann::json;

class Client {
 public:
  explicit Client(const fs::path& socket) : fd_(qz::testing::connect_unix(socket)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  json call(const std::string& method, const std::optional<json>& params = std::nullopt) {
    json req = {{"id", ++id_}, {"method", method}};
    if (params) req["params"] = *params;
    if (!qz::testing::send_all(fd_, req.dump() + "\n")) return {};
    auto line = qz::testing::read_line(fd_);
    return line ? json::parse(*line) : json();
  }
  json result(const std::string& method, const std::optional<json>& params = std::nullopt) {
    json r = call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r.value("result", json());
  }

 private:
  int fd_;
  int id_ = 0;
};

json link_states(const json& list, const std::string& name) {
  for (const auto& s : list["skills"])
    if (s["name"] == name) return s["links"];
  return json();
}

TEST(SkillsRpc, TheWholePathOverTheSocket) {
  World w;
  w.install_harness(".claude");
  w.install_harness(".codex");
  w.serve_git();
  w.repo("acme/tools", {{"pdf/SKILL.md", skill_md("pdf", "reads PDFs")}, {"pdf/run.sh", "echo"}});
  qz::testing::ServeProcess serve(w.data());
  ASSERT_TRUE(serve.wait_listening()) << serve.err();
  Client c(w.data() / "qz.sock");

  json list = c.result("skills.list", json::array({1}));
  EXPECT_EQ(list["targets"], json::parse(R"([{"dir":"~/.agents/skills","agents":["codex"]},
                                             {"dir":"~/.claude/skills","agents":["claude"]}])"));
  EXPECT_EQ(list["unsupported"], json::array());

  json started = c.result("skills.fetch", json::array({"acme/tools"}));
  const std::string id = started["job"]["id"];
  EXPECT_EQ(started["job"]["state"], "running");
  json job;
  for (int i = 0; i < 6000; ++i) {
    job = c.result("skills.fetch_status")["jobs"][0];
    if (job["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(job["state"], "succeeded") << job.dump();
  EXPECT_EQ(job["found"][0]["path"], "pdf");

  list = c.result("skills.install", json{{"job_id", id}, {"paths", {"pdf"}}});
  EXPECT_EQ(link_states(list, "pdf"), json::parse(R"([{"dir":"~/.agents/skills","status":"linked"},
                                                       {"dir":"~/.claude/skills","status":"linked"}])"));
  EXPECT_EQ(fs::read_symlink(w.claude_dir() / "pdf"), w.store() / "pdf");

  // Export, then bring the skill back under another name as a second machine would.
  json bundle = c.result("skills.export", json{{"name", "pdf"}});
  EXPECT_EQ(bundle["files"].size(), 2u);
  w.make_skill(w.agents_dir() / "mine", "mine");
  list = c.result("skills.adopt", json{{"name", "mine"}, {"dir", "~/.agents/skills"}});
  EXPECT_EQ(link_states(list, "mine")[0]["status"], "linked");
  json removed = c.result("skills.remove", json{{"name", "pdf"}});
  EXPECT_EQ(removed, json::parse(R"({"applied":true})"));
  EXPECT_FALSE(fs::is_symlink(w.claude_dir() / "pdf"));
  EXPECT_EQ(c.result("skills.stage", json{{"name", "pdf"}, {"hash", bundle["hash"]}, {"files", bundle["files"]}}),
            json::object());
  EXPECT_EQ(c.result("skills.commit", json{{"name", "pdf"}, {"hash", bundle["hash"]}, {"updated_at", 1}}),
            json::parse(R"({"applied":false})"));

  // MCP: added once, present in each harness's file, linked off per harness, removed.
  json mcp =
      c.result("skills.mcp_add", json::parse(R"({"name":"docs","server":{"transport":"stdio","command":"true"}})"));
  EXPECT_EQ(mcp["servers"][0]["links"], json::parse(R"([{"agent":"codex","status":"linked"},
                                                        {"agent":"claude","status":"linked"}])"));
  EXPECT_NE(qz::testing::read_file(w.home() / ".codex/config.toml").find("[mcp_servers.docs]"), std::string::npos);
  mcp = c.result("skills.mcp_link", json{{"name", "docs"}, {"agent", "codex"}, {"on", false}});
  EXPECT_EQ(mcp["servers"][0]["links"][0]["status"], "off");
  EXPECT_EQ(c.result("skills.mcp_list")["agents"].size(), 6u);
  EXPECT_EQ(c.result("skills.mcp_remove", json{{"name", "docs"}}), json::parse(R"({"applied":true})"));
}

TEST(SkillsRpc, RefusalsOfParamsAndNames) {
  World w;
  qz::testing::ServeProcess serve(w.data());
  ASSERT_TRUE(serve.wait_listening()) << serve.err();
  Client c(w.data() / "qz.sock");
  struct Case {
    std::string method;
    std::optional<json> params;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"skills.fetch", std::nullopt, -32602, "invalid params: missing field `source`"},
      {"skills.fetch", json{{"source", "acme/tools"}, {"extra", 1}}, -32602, ""},
      {"skills.fetch", json{{"source", "https://evil.example/x/y"}}, -32602,
       "paste an https link on github.com or gitlab.com, a GitHub owner/repo or …/tree/<branch>/<folder> link, or a "
       "folder path"},
      {"skills.remove", json{{"name", "x"}, {"deleted_at", -1}}, -32602, ""},
      {"skills.mcp_link", json{{"name", "x"}, {"agent", "claude"}}, -32602, "invalid params: missing field `on`"},
      {"skills.export", json{{"name", "nope"}}, -32602, "no skill named nope"},
      {"skills.List", std::nullopt, -32601, "unknown method: skills.List"},
      {"skills.list ", std::nullopt, -32601, "unknown method: skills.list "},
  };
  for (const auto& k : cases) {
    json r = c.call(k.method, k.params);
    ASSERT_TRUE(r.contains("error")) << k.method << " " << r.dump();
    EXPECT_EQ(r["error"]["code"], k.code) << k.method;
    if (!k.message.empty()) { EXPECT_EQ(r["error"]["message"], k.message) << k.method; }
  }
}

}  // namespace
}  // namespace qz::skills::testing
