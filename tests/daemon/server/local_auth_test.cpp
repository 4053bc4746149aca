// Connections of the local socket, which need no authentication: a first request that is an auth frame
// with a token is judged by the links' tokens, as a peer-to-peer connection's would be (another daemon on
// this machine reaching this one as a linked machine); every other connection keeps its full scope.

#include "daemon/engine/base/link_tokens.hpp"
#include "daemon/server/conn_fixture.hpp"

namespace qz::server::testing {
namespace {

using json::Value;

const std::string kLocalLinkToken = "link-secret-fedcba9876543210";

class LocalAuthTest : public ConnTest {
 protected:
  LocalAuthTest() { engine->peers()->set_links({{"m-2", kLocalLinkToken}, {"m-3", ""}}); }
};

std::string auth_line(const std::string& token, int id = 1) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"auth","params":{"token":)" + wire::json_string(token) + "}}\n";
}

TEST_F(LocalAuthTest, TheFirstRequestDecidesTheScope) {
  const Value ok = Value{{"id", 1}, {"result", {{"ok", true}}}};
  const Value refused = error_reply(1, -32001, "authentication required");
  const Value peer_scope = error_reply(2, -32001, "session.list isn't available to a collaboration peer");
  struct Case {
    const char* name;
    std::string first;   // bytes before the probe
    Value first_reply;   // null: nothing is answered before the probe
    Value probe_reply;   // the answer to session.list with id 2; null: the connection has closed
  };
  const std::vector<Case> cases = {
      {"a link token opens the peer scope only", "\n" + auth_line(kLocalLinkToken), ok, peer_scope},
      {"a wrong token is refused and closes", auth_line("wrong"), refused, Value()},
      {"an empty token opens nothing, even for a link minted empty", auth_line(""), refused, Value()},
      {"a token differing in its last character", auth_line(kLocalLinkToken.substr(0, kLocalLinkToken.size() - 1) + "1"),
       refused, Value()},
      {"no auth: full scope as before", "", Value(), Value{{"id", 2}, {"result", {{"sessions", Value::array()}}}}},
      {"auth without a token is an ordinary method", R"({"id":1,"method":"auth","params":{"account":true}})" "\n",
       error_reply(1, -32601, "unknown method: auth"), Value{{"id", 2}, {"result", {{"sessions", Value::array()}}}}},
      {"auth after another request is an ordinary method",
       R"({"id":0,"method":"echo","params":0})" "\n" + auth_line(kLocalLinkToken),
       error_reply(1, -32601, "unknown method: auth"), Value{{"id", 2}, {"result", {{"sessions", Value::array()}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = serve();
    ASSERT_TRUE(s.client.send(c.first));
    if (c.first.find("echo") != std::string::npos) {
      EXPECT_EQ(s.client.reply(), (Value{{"id", 0}, {"result", 0}}));
    }
    if (!c.first_reply.is_null()) {
      EXPECT_EQ(s.client.reply(), c.first_reply);
    }
    if (c.probe_reply.is_null()) {
      EXPECT_TRUE(s.client.ends());
      join(s);
      continue;
    }
    ASSERT_TRUE(s.client.send(R"({"id":2,"method":"session.list","params":{}})" "\n"));
    Value probe = s.client.reply();
    if (c.probe_reply.contains("result")) {
      EXPECT_EQ(probe["id"], 2);
      EXPECT_TRUE(probe.contains("result")) << probe.dump();
    } else {
      EXPECT_EQ(probe, c.probe_reply);
    }
  }
  EXPECT_EQ(rt::testing::LogCapture::get().count({kLocalLinkToken}), 0u);
}

TEST_F(LocalAuthTest, APeerAdmittedOnTheLocalSocketIsHeldToItsMachine) {
  auto s = serve();
  ASSERT_TRUE(s.client.send(auth_line(kLocalLinkToken)));
  EXPECT_EQ(s.client.reply(), (Value{{"id", 1}, {"result", {{"ok", true}}}}));
  ASSERT_TRUE(s.client.send(R"({"id":2,"method":"collab.send","params":{"via":{"handle":"m-3/s-1"}}})" "\n"
                            R"({"id":3,"method":"collab.read","params":{"session_id":"s-1"}})" "\n"
                            R"({"id":4,"method":"hello"})" "\n"));
  EXPECT_EQ(s.client.reply(), error_reply(2, -32001, "`via` must be a chat on m-2, the machine this link was minted for"));
  EXPECT_EQ(s.client.reply(), error_reply(3, -32001, "a collaboration peer can't call as a local chat: use `via`"));
  Value hello = s.client.reply();
  EXPECT_EQ(hello["result"]["protocol"], 1) << hello.dump();
  EXPECT_EQ(rt::testing::LogCapture::get().count({"collaboration peer m-2"}), 1u);
}

}  // namespace
}  // namespace qz::server::testing
