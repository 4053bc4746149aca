// Connections of the local socket, which need no authentication: an `auth` request there is an unknown
// method whatever it carries, even a collaboration link's token, and the connection keeps its full scope.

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

std::string auth_line(const std::string& params, int id = 1) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"auth","params":)" + params + "}\n";
}

TEST_F(LocalAuthTest, AuthIsAnUnknownMethodAndTheScopeStaysFull) {
  const Value unknown = error_reply(1, -32601, "unknown method: auth");
  struct Case {
    const char* name;
    std::string first;  // bytes sent before the probe
  };
  const std::vector<Case> cases = {
      {"a link token", "\n" + auth_line(R"({"token":")" + kLocalLinkToken + "\"}")},
      {"a wrong token", auth_line(R"({"token":"wrong"})")},
      {"an empty token", auth_line(R"({"token":""})")},
      {"an account device", auth_line(R"({"account":true})")},
      {"no params", R"({"id":1,"method":"auth"})"
                    "\n"},
      {"after another request", R"({"id":0,"method":"echo","params":0})"
                                "\n" +
                                    auth_line(R"({"token":")" + kLocalLinkToken + "\"}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = serve();
    ASSERT_TRUE(s.client.send(c.first));
    if (c.first.find("echo") != std::string::npos) { EXPECT_EQ(s.client.reply(), (Value{{"id", 0}, {"result", 0}})); }
    EXPECT_EQ(s.client.reply(), unknown);
    // Still open, at full scope: a method no collaboration peer may call is served.
    ASSERT_TRUE(s.client.send(R"({"id":2,"method":"session.list","params":{}})"
                              "\n"));
    Value probe = s.client.reply();
    EXPECT_EQ(probe["id"], 2);
    EXPECT_TRUE(probe.contains("result")) << probe.dump();
  }
  EXPECT_EQ(rt::testing::LogCapture::get().count({"collaboration peer"}), 0u);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"auth failed"}), 0u);
  EXPECT_EQ(rt::testing::LogCapture::get().count({kLocalLinkToken}), 0u);
}

}  // namespace
}  // namespace qz::server::testing
