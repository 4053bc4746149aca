// Authentication of connections handed a transport token: the deadline, the frame cap, the transport
// token, a collaboration link's token and its scope, the account road; and that no token reaches a log line.

#include "daemon/account/admission.hpp"
#include "daemon/engine/base/link_tokens.hpp"
#include "daemon/server/auth.hpp"
#include "daemon/server/conn_fixture.hpp"

namespace qz::server::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Both tokens contain the word `secret`, which the log test at the end of the AuthTest cases
// searches for.
const std::string kToken = "transport-secret-0123456789abcdef";
const std::string kLinkToken = "link-secret-fedcba9876543210";

// Gives the same answer to each call and counts the calls, so a test can check that one auth frame
// asks exactly once.
class FakeAdmission : public account::ConnAdmission {
 public:
  explicit FakeAdmission(account::Admission a) : answer_(std::move(a)) {}
  rt::awaitable<account::Admission> admit() override {
    ++asked;
    co_return answer_;
  }
  int asked = 0;

 private:
  account::Admission answer_;
};

// Runs each test against an engine that already knows one link, for machine m-2. That is why the
// scope tests below expect m-2 in their messages.
class AuthTest : public ConnTest {
 protected:
  AuthTest() { engine->peers()->set_links({{"m-2", kLinkToken}}); }

  // A long deadline that no passing test reaches.
  Served serve_p2p(std::shared_ptr<account::ConnAdmission> admission = nullptr,
                   std::chrono::milliseconds deadline = 10s) {
    // Starts from the fixture's options and changes only the deadline. A null admission stands for
    // a daemon without an account handle.
    auto o = options();
    o.auth_deadline = deadline;
    return serve(ConnAuth{kToken, std::move(admission)}, o);
  }
};

// Covers the transport token from the first frame to ordinary calls. The reply reads `ok` just as
// it does for a link token, so the scope shows only in what later calls may do.
TEST_F(AuthTest, TheTransportTokenOpensFullScope) {
  auto s = serve_p2p();
  // Blank lines first, then a frame without an id: the reply's id is 0.
  ASSERT_TRUE(s.client.send("\n  \n"
                            R"({"method":"auth","params":{"token":")" +
                            kToken + "\"}}\n"));
  EXPECT_EQ(s.client.reply(), (Value{{"id", 0}, {"result", {{"ok", true}}}}));
  // A second auth is an ordinary method, and any method may be called.
  ASSERT_TRUE(s.client.send(R"({"id":2,"method":"auth","params":{"token":"x"}})"
                            "\n"
                            R"({"id":3,"method":"echo","params":{"session_id":"s-1"}})"
                            "\n"));
  // Once authenticated, `auth` goes to the method table like any other name and is unknown there.
  // The connection survives that error, as the echo reply after it shows.
  EXPECT_EQ(s.client.reply(), error_reply(2, -32601, "unknown method: auth"));
  EXPECT_EQ(s.client.reply(), (Value{{"id", 3}, {"result", {{"session_id", "s-1"}}}}));
}

TEST_F(AuthTest, RefusedFramesAreAnsweredAndClose) {
  const std::string pad_head = R"({"id":4,"method":"auth","params":{"token":"nope"},"pad":")";
  // Pads a frame to exactly `n` bytes without its newline. The 2 taken off is for the closing
  // quote and brace added at the end.
  auto sized = [&](std::size_t n) { return pad_head + std::string(n - pad_head.size() - 2, 'p') + "\"}"; };
  struct Case {
    const char* name;
    std::string bytes;
    Value reply;  // null: nothing is answered
    const char* log = nullptr;
  };
  // The error id tells how far the frame got: a parsed frame has its own id echoed, while one that
  // is not read as JSON, or carries no id, gets null. So 4097 bytes gives null with -32700, but
  // 4096 bytes is parsed and refused for its token with id 4. A frame with both a wrong token and
  // `account` is refused as a wrong token, without taking the account road.
  const std::vector<Case> cases = {
      {"not auth",
       R"({"id":7,"method":"session.list"})"
       "\n",
       error_reply(7, -32001, "authentication required"), "auth failed, closing"},
      {"wrong token",
       R"({"id":3,"method":"auth","params":{"token":"wrong"}})"
       "\n",
       error_reply(3, -32001, "authentication required"), "auth failed, closing"},
      {"wrong token and account",
       R"({"method":"auth","params":{"token":"wrong","account":true}})"
       "\n",
       error_reply(nullptr, -32001, "authentication required")},
      {"token as a number",
       R"({"id":2,"method":"auth","params":{"token":5}})"
       "\n",
       error_reply(2, -32001, "authentication required")},
      {"not JSON", "auth please\n", error_reply(nullptr, -32700, "parse error in auth frame")},
      {"over 4096 bytes", sized(4097) + "\n", error_reply(nullptr, -32700, "invalid auth frame"),
       "rejected auth frame: NDJSON frame exceeds 4096 byte limit"},
      {"exactly 4096 bytes is read", sized(4096) + "\n", error_reply(4, -32001, "authentication required")},
      {"not UTF-8", "{\"a\":\"\xff\"}\n", error_reply(nullptr, -32700, "invalid auth frame")},
      {"end of stream", "", Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, since several cases expect the same log text and each must find it
    // exactly once.
    rt::testing::LogCapture::get().clear();
    auto s = serve_p2p();
    ASSERT_TRUE(s.client.send(c.bytes));
    // Ends the client's sending side. The last case sends no bytes at all, so this end of stream
    // is the only thing the server sees from it.
    s.client.shutdown_write();
    if (!c.reply.is_null()) { EXPECT_EQ(s.client.reply(), c.reply); }
    EXPECT_TRUE(s.client.ends());
    // Joined before the log is counted, so that the connection has finished writing to it.
    join(s);
    if (c.log) { EXPECT_EQ(rt::testing::LogCapture::get().count({c.log, "conn "}), 1u); }
  }
}

TEST_F(AuthTest, AnEmptyTokenOpensNothing) {
  // Even a daemon handed an empty transport token, or a link with an empty token, lets no one in with "".
  engine->peers()->set_links({{"m-3", ""}});
  // This connection is still asked to authenticate, while the `{}` that the deadline test passes
  // for its local connection skips that step.
  auto s = serve(ConnAuth{std::string(), nullptr}, options());
  ASSERT_TRUE(s.client.send(R"({"id":1,"method":"auth","params":{"token":""}})"
                            "\n"));
  EXPECT_EQ(s.client.reply(), error_reply(1, -32001, "authentication required"));
  EXPECT_TRUE(s.client.ends());
  join(s);
}

TEST_F(AuthTest, TheDeadlineClosesASilentConnectionButNotALocalOne) {
  auto s = serve_p2p(nullptr, 50ms);
  ASSERT_TRUE(s.client.send("\n"));  // a blank line does not stop the clock
  // No frame was read before the deadline, so there is no id to echo and the reply carries null.
  EXPECT_EQ(s.client.reply(), error_reply(nullptr, -32001, "authentication required"));
  EXPECT_TRUE(s.client.ends());
  join(s);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"authentication deadline expired, closing"}), 1u);

  // The local socket's connections are never asked: the first frame is served as it is.
  auto o = options();
  o.auth_deadline = 50ms;
  auto local = serve({}, o);
  // Waits past the 50 ms deadline, so a deadline wrongly applied to the local connection would
  // already have closed it.
  run([]() -> rt::awaitable<void> { co_await rt::sleep_for(80ms); });
  ASSERT_TRUE(local.client.send(R"({"id":1,"method":"echo","params":1})"
                                "\n"));
  EXPECT_EQ(local.client.reply(), (Value{{"id", 1}, {"result", 1}}));
}

// All the calls run on one connection, which shows that a refusal at this scope answers the
// request and leaves the connection open, unlike a failed authentication.
TEST_F(AuthTest, ALinkTokenHoldsThePeerToItsScope) {
  auto s = serve_p2p();
  ASSERT_TRUE(s.client.send(R"({"id":1,"method":"auth","params":{"token":")" + kLinkToken + "\"}}\n"));
  EXPECT_EQ(s.client.reply(), (Value{{"id", 1}, {"result", {{"ok", true}}}}));
  const std::string local = "a collaboration peer can't call as a local chat: use `via`";
  struct Case {
    std::string line;
    Value reply;
  };
  // Refusals come in three kinds: a method outside the scope, a call that names its caller in the
  // local way or by position, and a `via` on another machine. The last case passes all three, and
  // its -32030 comes from the method itself, not from the scope.
  const std::vector<Case> cases = {
      {R"({"id":2,"method":"session.list"})",
       error_reply(2, -32001, "session.list isn't available to a collaboration peer")},
      {R"({"id":3,"method":"pty.open","params":{"cols":1,"rows":1}})",
       error_reply(3, -32001, "pty.open isn't available to a collaboration peer")},
      {R"({"id":4,"method":"collab.read","params":{"session_id":"s-1"}})", error_reply(4, -32001, local)},
      {R"({"id":5,"method":"collab.send","params":{"token":"t"}})", error_reply(5, -32001, local)},
      // The positional form could carry a caller too.
      {R"({"id":6,"method":"collab.read","params":["t","s-1"]})", error_reply(6, -32001, local)},
      {R"([7,"collab.send",["t"]])", error_reply(7, -32001, local)},
      {R"({"id":8,"method":"collab.send","params":{"via":{"handle":"m-3/s-1"}}})",
       error_reply(8, -32001, "`via` must be a chat on m-2, the machine this link was minted for")},
      // Allowed calls reach the method table: this engine has no collaboration state.
      {R"({"id":9,"method":"collab.send","params":{"via":{"handle":"m-2/s-1"}}})",
       error_reply(9, -32030, "collaboration is off in Options")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(s.client.send(c.line + "\n"));
    EXPECT_EQ(s.client.reply(), c.reply);
  }
  // `hello` is among the methods a collaboration peer may call.
  ASSERT_TRUE(s.client.send(R"({"id":10,"method":"hello"})"
                            "\n"));
  Value hello = s.client.reply();
  EXPECT_EQ(hello["id"], 10);
  EXPECT_EQ(hello["result"]["protocol"], 1) << hello.dump();
  EXPECT_EQ(rt::testing::LogCapture::get().count({"collaboration peer m-2"}), 1u);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"refused session.list at collaboration scope"}), 1u);
}

TEST_F(AuthTest, TheAccountRoadAsksTheAdmission) {
  struct Case {
    const char* name;
    // An empty optional becomes a null pointer below, which is a different path from a handle that
    // answers `not_linked`, though both must give the same reply.
    std::optional<account::Admission> admission;  // none: no admission handle
    Value reply;
    bool stays;
  };
  // -32002 means the account was turned down or there is none to check against, while -32003 means
  // the check could not be made and carries its reason in brackets. Only `admitted` keeps the
  // connection open.
  const std::vector<Case> cases = {
      {"no handle", std::nullopt, error_reply(6, -32002, "this machine isn't linked to a Quillory account"), false},
      {"not linked", account::Admission::not_linked(),
       error_reply(6, -32002, "this machine isn't linked to a Quillory account"), false},
      {"refused", account::Admission::refused(),
       error_reply(6, -32002, "not admitted: sign in to the Quillory account this machine is linked to"), false},
      {"unchecked", account::Admission::unchecked("site unreachable"),
       error_reply(6, -32003, "couldn't check your account (site unreachable)"), false},
      {"admitted", account::Admission::admitted(), Value{{"id", 6}, {"result", {{"ok", true}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = c.admission ? std::make_shared<FakeAdmission>(*c.admission) : nullptr;
    auto s = serve_p2p(fake);
    ASSERT_TRUE(s.client.send(R"({"id":6,"method":"auth","params":{"account":true}})"
                              "\n"));
    EXPECT_EQ(s.client.reply(), c.reply);
    // The admission is asked once per auth frame, whether it admits or not.
    if (fake) { EXPECT_EQ(fake->asked, 1); }
    if (c.stays) {
      ASSERT_TRUE(s.client.send(R"({"id":7,"method":"echo","params":2})"
                                "\n"));
      EXPECT_EQ(s.client.reply(), (Value{{"id", 7}, {"result", 2}}));
    } else {
      EXPECT_TRUE(s.client.ends());
    }
  }
  // The log is not cleared between these cases, so a count of one also proves that none of the
  // four refusals logged an admission.
  EXPECT_EQ(rt::testing::LogCapture::get().count({"account device admitted"}), 1u);
}

TEST_F(AuthTest, NoTokenReachesALogLine) {
  {
    auto s = serve_p2p();
    ASSERT_TRUE(s.client.send(R"({"id":1,"method":"auth","params":{"token":")" + kToken + "\"}}\n"));
    s.client.reply();
    // Requests that carry the token and are logged because they are malformed or slow.
    ASSERT_TRUE(s.client.send("{" + kToken + "\n"));
    ASSERT_TRUE(s.client.send(R"({"id":"x","method":"auth","params":{"token":")" + kToken + "\"}}\n"));
    ASSERT_TRUE(s.client.send(R"({"id":2,"method":"throw","params":{"token":")" + kToken + "\"}}\n"));
    // Each of the three bad requests is answered, and reading the replies makes sure they were
    // handled before the connection goes away.
    for (int i = 0; i < 3; ++i) s.client.reply();
  }
  {
    auto s = serve_p2p();
    ASSERT_TRUE(s.client.send(R"({"id":1,"method":"auth","params":{"token":")" + kLinkToken + "\"}}\n"));
    s.client.reply();
    // Refused at collaboration scope because it names its caller by `token`, so the refusal path
    // is tried with a secret in the params.
    ASSERT_TRUE(s.client.send(R"({"id":2,"method":"collab.read","params":{"token":")" + kLinkToken + "\"}}\n"));
    s.client.reply();
  }
  // Each wrong token contains a real one in full, so logging a rejected token would also be caught
  // by the counts below.
  for (const auto& wrong : {kToken + "x", std::string("wrong-") + kLinkToken}) {
    auto s = serve_p2p();
    ASSERT_TRUE(s.client.send(R"({"id":1,"method":"auth","params":{"token":")" + wrong + "\"}}\n"));
    s.client.reply();
    EXPECT_TRUE(s.client.ends());
  }
  {
    auto s = serve_p2p();
    // Longer than the 4096 byte cap with the token near the front, so that logging even the start
    // of an oversized frame would show it.
    ASSERT_TRUE(s.client.send(R"({"method":"auth","params":{"token":")" + kToken + std::string(4096, 'z') + "\"}}\n"));
    s.client.reply();
  }
  auto& log = rt::testing::LogCapture::get();
  // Guards the zero counts that follow, which would pass for nothing if the log had captured no
  // lines.
  EXPECT_GE(log.count({"conn "}), 5u);  // the session did log
  EXPECT_EQ(log.count({kToken}), 0u);
  EXPECT_EQ(log.count({kLinkToken}), 0u);
  // Catches a token logged only in part, which the whole-token counts above would miss.
  EXPECT_EQ(log.count({"secret"}), 0u);
}

// Checks the scope rule directly, without a connection, so that many shapes of params can be tried
// cheaply.
TEST(AuthScopeTest, RefuseHoldsACollaborationPeerToItsMethodsAndMachine) {
  const auto peer = AuthScope::collab_peer("m-2");
  const std::string local = "a collaboration peer can't call as a local chat: use `via`";
  const std::string via = "`via` must be a chat on m-2, the machine this link was minted for";
  struct Case {
    const char* method;
    const char* params;
    // Holds the message of the refusal; none means the call is allowed.
    std::optional<std::string> refusal;
  };
  // The mere presence of a `token` key counts as a local caller, even when it is null, and so do
  // params that are not an object. In `via`, `machine` wins over `handle` when both are given.
  // Otherwise the machine is the part of the handle before the first slash: `m-2/s/t` is on m-2,
  // `m-22/s` is not, and `s-1` names no machine and is refused. Method names are matched with
  // their case, so `Hello` is refused.
  const std::vector<Case> cases = {
      {"collab.status", "null", std::nullopt},
      {"collab.delivery_update", "{}", std::nullopt},
      {"collab.chats", R"({"limit":3})", std::nullopt},
      {"collab.tools", "{}", "collab.tools isn't available to a collaboration peer"},
      {"auth", "{}", "auth isn't available to a collaboration peer"},
      {"net.connect", R"({"port":80})", "net.connect isn't available to a collaboration peer"},
      {"Hello", "{}", "Hello isn't available to a collaboration peer"},
      {"collab.read", R"({"runtime":{"secret":"x"}})", local},
      {"collab.read", R"({"token":null})", local},
      {"collab.read", R"(["t"])", local},
      {"collab.read", R"("s-1")", local},
      {"collab.read", "7", local},
      {"collab.send", R"({"via":{"machine":"m-2","handle":"m-3/s"}})", std::nullopt},
      {"collab.send", R"({"via":{"machine":"m-3","handle":"m-2/s"}})", via},
      {"collab.send", R"({"via":{"handle":"m-2/s/t"}})", std::nullopt},
      {"collab.send", R"({"via":{"handle":"s-1"}})", via},
      {"collab.send", R"({"via":{"handle":"m-22/s"}})", via},
      {"collab.send", R"({"via":"m-2/s"})", via},
      {"collab.send", R"({"via":null})", via},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    EXPECT_EQ(peer.refuse(c.method, Value::parse(c.params)), c.refusal);
    // The full scope must let through the same calls, including those refused to the peer.
    EXPECT_EQ(AuthScope::full().refuse(c.method, Value::parse(c.params)), std::nullopt);
  }
}

TEST(PeersTest, MachineForTokenMatchesAWholeToken) {
  engine::LinkTokens peers;
  // With no links set, a lookup finds nothing.
  EXPECT_EQ(peers.machine_for_token("a"), std::nullopt);
  peers.set_links({{"m-1", "tok-1"}, {"m-2", "tok-2"}});
  EXPECT_EQ(peers.machine_for_token("tok-2"), "m-2");
  // A token that is a prefix of a stored one, or that extends it as `tok-22` does, must not match.
  EXPECT_EQ(peers.machine_for_token("tok-"), std::nullopt);
  EXPECT_EQ(peers.machine_for_token("tok-22"), std::nullopt);
  EXPECT_EQ(peers.machine_for_token(""), std::nullopt);
  EXPECT_TRUE(peers.has_link("m-1"));
  EXPECT_FALSE(peers.has_link("m-3"));
}

}  // namespace
}  // namespace qz::server::testing
