// The push and Slack methods through the method table over a real engine, with a stand-in relay and Slack
// on 127.0.0.1.

#include <gtest/gtest.h>

#include <fstream>

#include "common/http_stub.hpp"
#include "core/db/push.hpp"
#include "common/sql_beside.hpp"
#include "daemon/push/deliver.hpp"
#include "daemon/push/phone.hpp"
#include "daemon/push/presence.hpp"
#include "daemon/rpc/rpc_fixture.hpp"
#include "daemon/slack/slack.hpp"
#include "support/text.hpp"

namespace qz::rpc {
namespace {

using push::testing::Phone;
using qz::testing::HttpStub;
using qz::testing::StubReply;
using qz::testing::StubRequest;

// Up before the engine, whose Slack calls the stand-in.
struct Stubs {
  HttpStub api;
  HttpStub relay;
};

class PushSlackRpc : protected Stubs, public testing::RpcTest {
 protected:
  PushSlackRpc()
      : RpcTest([origin = api.origin()](const std::filesystem::path& dir) {
          slack::Options o;
          o.config_path = dir / "slack.json";
          o.api_base = origin + "/api/";
          return areas::Areas::Parts{.slack = std::make_shared<slack::Slack>(o)};
        }) {
    auto r = std::make_shared<push::Relay>();
    r->site_origin = [origin = relay.origin()]() -> Result<std::string> { return origin; };
    previous_relay = push::install_relay(r);
  }
  ~PushSlackRpc() override { push::install_relay(previous_relay); }

  std::string reg(const std::string& id, const std::string& label, const Phone& p,
                  const std::string& platform = "ios") {
    json::Value params = {{"device_id", id},    {"platform", platform},
                          {"grant", "g-" + id}, {"device_pubkey", p.key_base64()},
                          {"label", label},     {"host_id", " h1 "}};
    return line("push.register", params.dump());
  }
  json::Value result(const std::string& method, const std::string& params = "") {
    auto v = json::Value::parse(line(method, params));
    EXPECT_FALSE(v.contains("error")) << method << " " << v.dump();
    return v["result"];
  }

  std::shared_ptr<const push::Relay> previous_relay;
};

TEST_F(PushSlackRpc, RegisterListMuteAndUnregister) {
  EXPECT_EQ(line("push.list", "[1]"), R"({"id":7,"result":{"devices":[],"muted_sessions":[]}})");
  Phone a, b;
  reg(" d1 ", "first", a);
  reg("d2", "", b, "android");
  const std::string after = reg("d1", "second", a);
  auto list = result("push.list", "\"ignored\"");
  ASSERT_EQ(list["devices"].size(), 2u);
  auto d1 = list["devices"][0];
  EXPECT_EQ(d1["device_id"], "d1");
  EXPECT_EQ(d1["label"], "second");
  EXPECT_EQ(d1["host_id"], "h1");
  EXPECT_EQ(d1["via_account"], false);
  EXPECT_FALSE(d1.contains("grant"));
  EXPECT_FALSE(d1.contains("pubkey"));
  EXPECT_EQ(list["devices"][1]["label"], "");
  EXPECT_EQ(after, wire::write_response(call("push.list")));
  std::vector<std::string> keys;
  for (auto it = d1.begin(); it != d1.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "platform", "label", "host_id", "muted", "created_at_ms",
                                            "via_account"}));

  auto muted = result("push.set_device_muted", R"({"device_id":"d2","muted":true})");
  EXPECT_EQ(muted["devices"][1]["muted"], true);
  // Registering again keeps the muted flag and the place in the list.
  reg("d2", "again", b, "android");
  EXPECT_EQ(result("push.list")["devices"][1]["muted"], true);

  EXPECT_EQ(line("push.mute", R"({"session_id":"s-9","muted":true})"),
            R"({"id":7,"result":{"session_id":"s-9","muted":true}})");
  result("push.mute", R"({"session_id":"s-9","muted":true})");
  result("push.mute", R"({"session_id":"s-0","muted":false})");
  EXPECT_EQ(result("push.list")["muted_sessions"], json::Value::parse(R"(["s-9"])"));

  EXPECT_EQ(line("push.unregister", R"({"device_id":" d1 "})"), R"({"id":7,"result":{"removed":false}})");
  EXPECT_EQ(line("push.unregister", R"({"device_id":"d1"})"), R"({"id":7,"result":{"removed":true}})");
  EXPECT_EQ(line("push.set_device_muted", R"({"device_id":"d1","muted":true})"),
            error_line(-32001, "no push device d1"));
}

TEST_F(PushSlackRpc, AnAccountPhoneStaysAsTheAccountGaveIt) {
  Phone p;
  core::db::PushDeviceRow row{"d1", "ios", "g", "from account", "", "account", p.key(), false, 5};
  ASSERT_TRUE(core::db::PushStore(db).sync_account_push_devices({row}).ok());
  auto list = json::Value::parse(reg("d1", "mine", p)).at("result");
  EXPECT_EQ(list["devices"][0]["label"], "from account");
  EXPECT_EQ(list["devices"][0]["via_account"], true);
  EXPECT_EQ(result("push.set_device_muted", R"({"device_id":"d1","muted":true})")["devices"][0]["muted"], true);
}

TEST_F(PushSlackRpc, BadRegistrationsAreRefusedAndStoreNothing) {
  Phone p;
  const std::string key = p.key_base64();
  struct Case {
    std::string params;
    std::string error;
  };
  // clang-format off
  const Case cases[] = {
      {"", "invalid params: missing field `device_id`"},
      {R"({"device_id":"d","platform":"ios","grant":"g","device_pubkey":"k","host_id":""})", "invalid params: missing field `label`"},
      {R"({"device_id":"d","platform":"iOS","grant":"g","device_pubkey":"k","label":"","host_id":""})", "platform must be ios or android"},
      {R"({"device_id":"d","platform":" ios","grant":"","device_pubkey":"k","label":"","host_id":""})", "platform must be ios or android"},
      {R"({"device_id":"  ","platform":"ios","grant":"g","device_pubkey":"k","label":"","host_id":""})", "device_id and grant are required"},
      {R"({"device_id":"d","platform":"ios","grant":"","device_pubkey":"k","label":"","host_id":""})", "device_id and grant are required"},
      {R"({"device_id":"d","platform":"ios","grant":"g","device_pubkey":"k","label":"","host_id":""})", "device_pubkey must be 32 bytes of base64"},
      {R"({"device_id":"d","platform":"ios","grant":"g","device_pubkey":")" + text::base64_encode(std::string(31, 'a')) +
           R"(","label":"","host_id":""})", "device_pubkey must be 32 bytes of base64"},
      {R"({"device_id":"d","platform":"ios","grant":"g","device_pubkey":")" + text::base64_encode(std::string(33, 'a')) +
           R"(","label":"","host_id":""})", "device_pubkey must be 32 bytes of base64"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto r = call("push.register", c.params);
    ASSERT_TRUE(r.error) << c.params;
    EXPECT_EQ(r.error->code, -32602) << c.params;
    EXPECT_EQ(r.error->message, c.error) << c.params;
  }
  EXPECT_EQ(line("push.presence", R"({"session_id":"s"})"),
            error_line(-32602, "invalid params: missing field `foreground`"));
  EXPECT_EQ(line("push.presence", R"({"session_id":"s","foreground":true})"), R"({"id":7,"result":{}})");
  EXPECT_TRUE(push::presence().present("s"));
  result("push.presence", R"({"session_id":"s","foreground":false})");
  EXPECT_FALSE(push::presence().present("s"));
  EXPECT_EQ(result("push.list")["devices"].size(), 0u);
  EXPECT_EQ(line("push.foo"), error_line(-32601, "unknown method: push.foo"));
  EXPECT_EQ(line("slack.reset"), error_line(-32601, "unknown method: slack.reset"));
}

TEST_F(PushSlackRpc, StorageFailuresNameTheOperation) {
  ASSERT_TRUE(qz::testing::sql_beside(dir.path() / "qz.sqlite3", "DROP TABLE push_mute"));
  auto r = call("push.list");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, -32000);
  EXPECT_EQ(r.error->message.rfind("listing push mutes: ", 0), 0u) << r.error->message;
  r = call("push.mute", R"({"session_id":"s","muted":true})");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "muting chat: no such table: push_mute");
  ASSERT_TRUE(qz::testing::sql_beside(dir.path() / "qz.sqlite3", "DROP TABLE push_device"));
  r = call("push.test");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message.rfind("test push: ", 0), 0u) << r.error->message;
}

TEST_F(PushSlackRpc, TestPushReachesEveryPhoneInOrder) {
  EXPECT_EQ(line("push.test"), R"({"id":7,"result":{"outcomes":[]}})");
  Phone a, b;
  reg("d1", "a", a);
  reg("d2", "b", b);
  result("push.set_device_muted", R"({"device_id":"d1","muted":true})");
  relay.route("POST", "/api/push/send", [](const StubRequest& r) {
    if (json::Value::parse(r.body)["grant"] == "g-d2") return StubReply::json(400, R"({"error":"bad grant"})");
    return StubReply::json(200, R"({"ok":true})");
  });
  EXPECT_EQ(
      line("push.test", "[]"),
      R"({"id":7,"result":{"outcomes":[{"device_id":"d1","ok":true,"gone":false},{"device_id":"d2","ok":false,"gone":false,"error":"bad grant"}]}})");
  auto sealed = json::Value::parse(relay.requests()[0].body)["sealed"].get<std::string>();
  auto opened = json::Value::parse(*a.open(sealed));
  EXPECT_EQ(opened["session_id"], "test");
  EXPECT_EQ(opened["kind"], "test");
  EXPECT_EQ(opened["title"], "Test notification");
  EXPECT_EQ(opened["summary"], "Pushes from this machine reach this phone.");
  EXPECT_EQ(opened["host_id"], "h1");
}

TEST_F(PushSlackRpc, SlackSetStatusTestAndClear) {
  const std::string none = R"({"configured":false,"team":null,"user_id":null,"machine":null,"set_at_ms":null})";
  EXPECT_EQ(line("slack.status"), R"({"id":7,"result":)" + none + "}");
  EXPECT_EQ(line("slack.test"), R"({"id":7,"result":{"ok":false,"error":"Slack DMs aren't set up on this machine."}})");
  EXPECT_EQ(line("slack.set"), error_line(-32602, "invalid params: missing field `bot_token`"));
  auto extra = call("slack.set", R"({"bot_token":"xoxb-12345678","user_id":"U1","team":"t","extra":1})");
  ASSERT_TRUE(extra.error);
  EXPECT_EQ(extra.error->code, -32602);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "slack.json"));
  EXPECT_EQ(line("slack.set", R"({"bot_token":"xoxb-1234","user_id":"U1","team":"t"})"),
            error_line(-32602, "bot_token must be a Slack bot token (xoxb-\u2026)."));
  EXPECT_EQ(line("slack.set", R"({"bot_token":"xoxb-12345678","user_id":"U-1","team":"t"})"),
            error_line(-32602, "user_id must be a Slack user id."));

  auto set =
      result("slack.set", R"({"bot_token":" xoxb-1111-secret ","user_id":" U1 ","team":" acme ","machine":" box "})");
  EXPECT_EQ(set["configured"], true);
  EXPECT_EQ(set["team"], "acme");
  EXPECT_EQ(set["user_id"], "U1");
  EXPECT_EQ(set["machine"], "box");
  EXPECT_EQ(set.dump().find("secret"), std::string::npos);
  EXPECT_EQ(result("slack.status"), set);

  api.route("POST", "/api/conversations.open",
            [](const StubRequest&) { return StubReply::json(200, R"({"ok":false,"error":"invalid_auth"})"); });
  EXPECT_EQ(line("slack.test"), R"({"id":7,"result":{"ok":false,"error":"conversations.open: invalid_auth"}})");
  api.route("POST", "/api/conversations.open",
            [](const StubRequest&) { return StubReply::json(200, R"({"ok":true,"channel":{"id":"D1"}})"); });
  api.route("POST", "/api/chat.postMessage", [](const StubRequest&) { return StubReply::json(200, R"({"ok":true})"); });
  EXPECT_EQ(line("slack.test"), R"({"id":7,"result":{"ok":true}})");

  EXPECT_EQ(line("slack.clear"), R"({"id":7,"result":)" + none + "}");
  EXPECT_EQ(line("slack.clear"), R"({"id":7,"result":)" + none + "}");
  EXPECT_EQ(line("slack.status"), R"({"id":7,"result":)" + none + "}");
}

TEST_F(PushSlackRpc, SlackSaveFailureKeepsThePreviousSettings) {
  result("slack.set", R"({"bot_token":"xoxb-1111-secret","user_id":"U1","team":"acme"})");
  // A folder where the file should be: the write fails whoever runs the test.
  std::filesystem::remove(dir.path() / "slack.json");
  std::filesystem::create_directory(dir.path() / "slack.json");
  std::ofstream(dir.path() / "slack.json" / "keep") << "x";
  auto r = call("slack.set", R"({"bot_token":"xoxb-2222-secret","user_id":"U2","team":"other"})");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, -32000);
  EXPECT_EQ(r.error->message.rfind("saving the Slack settings: ", 0), 0u) << r.error->message;
  EXPECT_EQ(r.error->message.find("secret"), std::string::npos);
  EXPECT_EQ(result("slack.status")["user_id"], "U1");
  r = call("slack.clear");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message.rfind("removing the Slack settings: ", 0), 0u) << r.error->message;
  EXPECT_EQ(result("slack.status")["configured"], true);
}

}  // namespace
}  // namespace qz::rpc
