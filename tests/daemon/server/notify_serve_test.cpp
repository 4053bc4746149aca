// The push and Slack methods through a running daemon's socket, its push relay a stand-in on 127.0.0.1
// (QZ_PUSH_ENDPOINT) that checks the sealed payload opens with the phone's key.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "common/http_stub.hpp"
#include "common/temp_dir.hpp"
#include "daemon/push/phone.hpp"
#include "daemon/server/serve_process.hpp"
#include "support/json/json.hpp"

namespace qz {
namespace {

using testing::connect_unix;
using testing::exchange_line;
using testing::HttpStub;
using testing::ServeProcess;
using testing::StubReply;
using testing::StubRequest;
using testing::TempDir;

TEST(NotifyServe, PushAndSlackMethodsAnswerOverTheSocket) {
  TempDir dir;
  const auto data = dir.path() / "data";
  HttpStub relay;
  relay.route("POST", "/send", [](const StubRequest&) { return StubReply::json(200, R"({"ok":true})"); });
  ServeProcess daemon(data, {}, std::nullopt, {"QZ_PUSH_ENDPOINT=" + relay.origin() + "/send"});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  int fd = connect_unix(data / "qz.sock");
  ASSERT_GE(fd, 0);

  push::testing::Phone phone;
  auto reply = json::Value::parse(exchange_line(
      fd,
      R"({"id":1,"method":"push.register","params":{"device_id":"d1","platform":"ios","grant":"g1","device_pubkey":")" +
          phone.key_base64() + R"(","label":"Pixel","host_id":"h1"}})"));
  EXPECT_EQ(reply["result"]["devices"][0]["device_id"], "d1");
  reply = json::Value::parse(exchange_line(fd, R"({"id":2,"method":"push.test"})"));
  EXPECT_EQ(reply["result"]["outcomes"], json::Value::parse(R"([{"device_id":"d1","ok":true,"gone":false}])"));
  ASSERT_EQ(relay.requests().size(), 1u);
  auto sealed = json::Value::parse(relay.requests()[0].body)["sealed"].get<std::string>();
  auto opened = phone.open(sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(json::Value::parse(*opened)["kind"], "test");

  EXPECT_EQ(exchange_line(fd, R"({"id":3,"method":"slack.status"})"),
            R"({"id":3,"result":{"configured":false,"team":null,"user_id":null,"machine":null,"set_at_ms":null}})");
  reply = json::Value::parse(exchange_line(
      fd,
      R"({"id":4,"method":"slack.set","params":{"bot_token":"xoxb-1111-secret","user_id":"U1","team":"acme","machine":"box"}})"));
  EXPECT_EQ(reply["result"]["configured"], true);
  EXPECT_TRUE(std::filesystem::exists(data / "slack.json"));
  EXPECT_EQ(exchange_line(fd, R"({"id":5,"method":"slack.clear"})"),
            R"({"id":5,"result":{"configured":false,"team":null,"user_id":null,"machine":null,"set_at_ms":null}})");
  EXPECT_FALSE(std::filesystem::exists(data / "slack.json"));
  EXPECT_EQ(exchange_line(fd, R"({"id":6,"method":"push.foo"})"),
            R"({"id":6,"error":{"code":-32601,"message":"unknown method: push.foo"}})");
  ::close(fd);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  EXPECT_EQ(daemon.err().find("xoxb-1111-secret"), std::string::npos);
}

}  // namespace
}  // namespace qz
