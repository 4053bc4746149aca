// Collaboration messages into an ACP chat over a running `qz serve`, while the recipient's agent has stopped
// reading and the batch's `session/prompt` request is larger than its input pipe: the batch becomes
// "delivered" only once the whole request is in the agent's input, fails when the agent dies first, and is
// uncertain, never delivered, after a daemon killed first. A message the chat's own wait took is uncertain
// after a daemon killed before the chat acknowledged it, and not taken again.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.hpp"
#include "daemon/collab/serve_delivery.hpp"
#include "daemon/server/serve_peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace serve_testing;
using testing::connect_unix;
using testing::eventually;
using testing::Peer;
using testing::ServeProcess;
using testing::TempDir;

// What the agent logged: each request or notification it received, and its start with its pid.
std::vector<json::Value> agent_records(const fs::path& log) {
  std::vector<json::Value> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (auto v = json::parse(line); v.ok()) out.push_back(std::move(v).value());
  return out;
}

// The pid of the agent that took the latest prompt, or 0 (a catalog probe logs its own start to the same file).
int agent_pid(const fs::path& log) {
  int pid = 0;
  for (const auto& r : agent_records(log))
    if (r["method"] == "session/prompt") pid = r.value("pid", 0);
  return pid;
}

// The texts of the `session/prompt` requests the agent received.
std::vector<std::string> prompts_received(const fs::path& log) {
  std::vector<std::string> out;
  for (const auto& r : agent_records(log))
    if (r["method"] == "session/prompt") out.push_back(r["params"]["prompt"][0].value("text", std::string()));
  return out;
}

bool received_message(const fs::path& log, const std::string& message) {
  for (const auto& p : prompts_received(log))
    if (p.find("[Message " + message + " ") != std::string::npos) return true;
  return false;
}

class ServeAcpDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(QZ_ACP_SDK))
      GTEST_SKIP() << "the ACP SDK is not installed at " << QZ_ACP_SDK << " (scripts/setup.sh)";
    for (const char* d : {"home", "proj", "data"}) fs::create_directories(tmp / d);
    env = {"HOME=" + (tmp / "home").string(), std::string("QZ_ACP_SDK=") + QZ_ACP_SDK};
  }

  // An ACP chat on the project folder whose agent logs to `log`; its id, or "" (the test has failed).
  std::string create(Peer& c, const ServeProcess& daemon, const fs::path& log, const std::string& flags = "") {
    const std::string agent = std::string("acp:node ") + QZ_ACP_AGENT + flags + " --log=" + log.string();
    auto made = c.call("session.create", "{\"agent_id\":" + wire::json_string(agent) +
                                             ",\"workspace_path\":" + wire::json_string((tmp / "proj").string()) + "}");
    EXPECT_TRUE(made.contains("result")) << made.dump() << daemon.err();
    if (!made.contains("result")) return {};
    return made["result"]["session"]["id"];
  }

  // The recipient's agent runs one turn to its end; then its pid.
  int ready(Peer& c, const std::string& chat, const fs::path& log) {
    auto prompted = c.call("session.prompt", "{\"session_id\":" + wire::json_string(chat) +
                                                 R"(,"content":[{"type":"text","text":"say:ready"}]})");
    EXPECT_TRUE(prompted.contains("result")) << prompted.dump();
    EXPECT_TRUE(eventually([&] { return logged_count(c, chat, "turn_completed") == 1; }));
    return agent_pid(log);
  }

  // Stops the agent, then lets the paused batch go: the drain takes it and the agent accepts the turn,
  // which the recipient's log shows as "submitting".
  void release_to_stopped_agent(Peer& c, const std::string& recipient, int pid, const std::vector<std::string>& ids) {
    ASSERT_TRUE(stopped.stop(pid));
    ASSERT_TRUE(set_reception(c, recipient, false));
    for (const auto& id : ids)
      ASSERT_TRUE(eventually([&] { return settled_after_submitting(logged_states(c, recipient, id)).has_value(); }))
          << id;
  }

  TempDir tmp;
  std::vector<std::string> env;
  StoppedProcess stopped;
};

TEST_F(ServeAcpDelivery, ABatchIsDeliveredOnlyOnceTheAgentHasItAndFailsWhenTheAgentDiesFirst) {
  const fs::path data = tmp / "data";
  const fs::path log = tmp / "recipient.log";
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string sender = create(c, daemon, tmp / "sender.log");
  const std::string recipient = create(c, daemon, log);
  ASSERT_FALSE(sender.empty() || recipient.empty());
  const int pid = ready(c, recipient, log);
  ASSERT_GT(pid, 0);
  const std::string to = collab_handle(c, recipient);
  ASSERT_FALSE(to.empty());

  // The agent reads again: only then is the batch delivered, and it is in the agent's prompt.
  auto first = send_paused_batch(c, sender, to, recipient, "a");
  ASSERT_EQ(first.size(), std::size_t(kBatchMessages));
  release_to_stopped_agent(c, recipient, pid, first);
  for (const auto& id : first) EXPECT_EQ(receipt_of(c, sender, id)["state"], "submitting") << id;
  EXPECT_FALSE(received_message(log, first[0]));
  ASSERT_TRUE(stopped.signal(SIGCONT));
  ASSERT_TRUE(batch_delivered(c, sender, recipient, first)) << daemon.err();
  for (const auto& id : first) EXPECT_TRUE(eventually([&] { return received_message(log, id); })) << id;
  ASSERT_TRUE(eventually([&] { return logged_count(c, recipient, "turn_completed") == 2; }));

  // The agent dies before it read the next batch: the batch fails, it was never delivered.
  auto second = send_paused_batch(c, sender, to, recipient, "b");
  ASSERT_EQ(second.size(), std::size_t(kBatchMessages));
  release_to_stopped_agent(c, recipient, pid, second);
  ASSERT_TRUE(stopped.signal(SIGKILL));
  EXPECT_TRUE(
      batch_failed(c, sender, recipient, second, "the agent didn't accept it: acp: the prompt never reached the agent"))
      << daemon.err();
  for (const auto& id : second) EXPECT_FALSE(received_message(log, id)) << id;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST_F(ServeAcpDelivery, ADaemonKilledBeforeTheAgentHasTheBatchLeavesItUncertain) {
  const fs::path data = tmp / "data";
  const fs::path log = tmp / "recipient.log";
  std::string sender;
  std::vector<std::string> batch;
  {
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    sender = create(c, daemon, tmp / "sender.log");
    const std::string recipient = create(c, daemon, log);
    ASSERT_FALSE(sender.empty() || recipient.empty());
    const int pid = ready(c, recipient, log);
    ASSERT_GT(pid, 0);
    batch = send_paused_batch(c, sender, collab_handle(c, recipient), recipient, "k");
    ASSERT_EQ(batch.size(), std::size_t(kBatchMessages));
    release_to_stopped_agent(c, recipient, pid, batch);
    daemon.signal(SIGKILL);
    EXPECT_EQ(daemon.wait(), 128 + SIGKILL);
    ASSERT_TRUE(stopped.signal(SIGKILL));
  }
  EXPECT_FALSE(received_message(log, batch[0]));

  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  for (const auto& id : batch) {
    auto r = receipt_of(c, sender, id);
    EXPECT_EQ(r["state"], "uncertain") << r.dump();
    EXPECT_EQ(r["reason"], "the daemon restarted during delivery; the agent may or may not have received it")
        << r.dump();
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// The chat's collaboration token, from the latest session request its agent logged.
std::string chat_token(const fs::path& log) {
  std::string token;
  for (const auto& r : agent_records(log)) {
    if (r["method"] != "session/new" && r["method"] != "session/load") continue;
    for (const auto& server : r["params"].value("mcpServers", json::Value::array()))
      for (const auto& e : server.value("env", json::Value::array()))
        if (e.value("name", std::string()) == "QUILLORY_SESSION_TOKEN") token = e.value("value", std::string());
  }
  return token;
}

// The ids of the messages one wait of the chat holding `token` answers, as its MCP server would ask.
std::vector<std::string> waited(const fs::path& socket, const std::string& token, int timeout_ms) {
  Peer w(connect_unix(socket));
  auto r = w.call("collab.wait", json::Value{{"token", token}, {"timeout_ms", timeout_ms}}.dump());
  std::vector<std::string> out;
  EXPECT_TRUE(r.contains("result")) << r.dump();
  if (!r.contains("result")) return out;
  for (const auto& e : r["result"]["events"])
    if (e.value("kind", std::string()) == "message") out.push_back(e["message"]["message_id"]);
  return out;
}

// The daemon is killed once a chat's own wait has taken a message and before the chat acknowledged it: the
// chat may have it, so the next daemon settles it uncertain and the chat's next wait does not take it again.
TEST_F(ServeAcpDelivery, AMessageAChatsWaitTookWhenTheDaemonWasKilledIsUncertainAndNotTakenAgain) {
  const fs::path data = tmp / "data";
  const fs::path log = tmp / "recipient.log";
  std::string sender, recipient, id, token;
  {
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    sender = create(c, daemon, tmp / "sender.log");
    recipient = create(c, daemon, log, " --load");
    ASSERT_FALSE(sender.empty() || recipient.empty());
    ASSERT_GT(ready(c, recipient, log), 0);
    token = chat_token(log);
    ASSERT_FALSE(token.empty()) << "the agent was given no collaboration server";
    // Held back from the chat's turns, so that its wait takes it.
    ASSERT_TRUE(set_reception(c, recipient, true));
    auto sent = c.call("collab.send", "{\"session_id\":" + wire::json_string(sender) + ",\"to\":" +
                                          wire::json_string(collab_handle(c, recipient)) + R"(,"text":"pulled"})");
    ASSERT_TRUE(sent.contains("result")) << sent.dump();
    id = sent["result"]["message_id"];
    EXPECT_EQ(waited(data / "qz.sock", token, 5000), std::vector<std::string>{id});
    EXPECT_EQ(receipt_of(c, sender, id)["state"], "delivered");
    daemon.signal(SIGKILL);
    EXPECT_EQ(daemon.wait(), 128 + SIGKILL);
  }

  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  auto r = receipt_of(c, sender, id);
  EXPECT_EQ(r["state"], "uncertain") << r.dump();
  EXPECT_EQ(r["reason"], "the daemon restarted during delivery; the agent may or may not have received it") << r.dump();
  // The chat comes up again with a new server of its own, whose wait finds nothing to take.
  ASSERT_TRUE(set_reception(c, recipient, false));
  auto prompted = c.call("session.prompt", "{\"session_id\":" + wire::json_string(recipient) +
                                               R"(,"content":[{"type":"text","text":"say:again"}]})");
  ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
  ASSERT_TRUE(eventually([&] { return chat_token(log) != token; }));
  EXPECT_EQ(waited(data / "qz.sock", chat_token(log), 0), std::vector<std::string>{});
  EXPECT_FALSE(received_message(log, id));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
