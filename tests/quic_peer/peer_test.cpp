// `qz serve --p2p` reached by a QUIC client of another implementation (@matrixai/quic: quiche with
// BoringSSL, tests/quic_peer/client.mjs) straight over loopback UDP. The client pins the endpoint id from
// the server's certificate, opens streams and speaks the daemon's protocol on them: with the token it is
// answered; with a wrong token the request is refused and the stream ends; offering another application
// protocol, or expecting another endpoint id, the handshake fails. The daemon serves on throughout.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/temp_dir.hpp"
#include "daemon/run_qz.hpp"
#include "daemon/server/serve_process.hpp"
#include "support/json/json.hpp"
#include "support/rt_fixture.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using json::Value;

class QuicPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(std::string(QZ_QUIC_PEER) + "/node_modules/@matrixai/quic/package.json")) return;
    tmp_ = new testing::TempDir();
    daemon_ = new testing::ServeProcess(*tmp_ / "data", {"--p2p", "--relay-url", "https://relay.test.invalid"});
    if (!daemon_->wait_listening()) return;
    const std::regex listening(R"(P2P transport listening.*endpoint=([0-9a-f]{64}).*port=([0-9]+))");
    std::smatch m;
    std::string out;
    if (!rt::testing::eventually([&] {
          out = daemon_->out();
          return std::regex_search(out, m, listening);
        }))
      return;
    endpoint_id_ = m[1].str();
    port_ = std::stoi(m[2].str());
    std::ifstream in(*tmp_ / "data" / "qz.token");
    std::getline(in, token_);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete tmp_;
    daemon_ = nullptr;
    tmp_ = nullptr;
  }
  void SetUp() override {
    if (!fs::exists(std::string(QZ_QUIC_PEER) + "/node_modules/@matrixai/quic/package.json"))
      GTEST_SKIP() << "@matrixai/quic is not installed in " << QZ_QUIC_PEER << " (scripts/setup.sh)";
    ASSERT_FALSE(endpoint_id_.empty()) << "the daemon did not log its P2P endpoint: " << daemon_->out()
                                       << daemon_->err();
    ASSERT_FALSE(token_.empty());
  }

  // Runs the other stack's client with `plan` (host and port filled in); its output lines.
  std::vector<Value> drive(Value plan) {
    plan["host"] = "127.0.0.1";
    plan["port"] = port_;
    if (!plan.contains("endpoint_id")) plan["endpoint_id"] = endpoint_id_;
    if (!plan.contains("alpn")) plan["alpn"] = "quillory-qz/1";
    if (!plan.contains("streams")) plan["streams"] = Value::array();
    testing::TempDir dir;
    const fs::path file = dir / "plan.json";
    std::ofstream(file) << plan.dump();
    testing::RunSpec spec;
    spec.program = "/usr/bin/env";
    spec.args = {"node", QZ_QUIC_CLIENT, file.string()};
    spec.env = {{"QZ_QUIC_PEER", QZ_QUIC_PEER}};
    auto ran = testing::run_program(spec);
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::vector<Value> lines;
    std::istringstream in(ran.out);
    for (std::string l; std::getline(in, l);) lines.push_back(Value::parse(l));
    if (lines.empty()) ADD_FAILURE() << "no output: " << ran.err;
    return lines;
  }

  static std::string auth(const std::string& token) {
    return Value{{"id", 1}, {"method", "auth"}, {"params", {{"token", token}}}}.dump();
  }

  static inline testing::TempDir* tmp_ = nullptr;
  static inline testing::ServeProcess* daemon_ = nullptr;
  static inline std::string endpoint_id_;
  static inline int port_ = 0;
  static inline std::string token_;
};

TEST_F(QuicPeer, PinsTheEndpointIdAndIsServedWithTheToken) {
  Value plan;
  plan["streams"] = Value::array({Value{{"lines", Value::array({auth(token_), R"({"id":2,"method":"hello"})"})}},
                                  Value{{"lines", Value::array({auth("not-the-token")})}, {"until_end", true}}});
  auto out = drive(plan);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["step"], "connect");
  ASSERT_EQ(out[0]["ok"], true) << out[0].dump();
  // The key the client read from the certificate is the id the daemon logged.
  EXPECT_EQ(out[0]["peer_key"], endpoint_id_);

  const Value& served = out[1]["replies"];
  ASSERT_EQ(served.size(), 2u) << out[1].dump();
  EXPECT_EQ(served[0], (Value{{"id", 1}, {"result", {{"ok", true}}}}));
  EXPECT_EQ(served[1]["id"], 2);
  EXPECT_EQ(served[1]["result"]["protocol"], 1) << served[1].dump();
  EXPECT_TRUE(served[1]["result"].contains("host")) << served[1].dump();

  // A wrong token on another stream of the same connection: refused, and that stream ends.
  const Value& refused = out[2]["replies"];
  ASSERT_EQ(refused.size(), 1u) << out[2].dump();
  EXPECT_EQ(refused[0]["error"]["code"], -32001);
  EXPECT_EQ(refused[0]["error"]["message"], "authentication required");
  EXPECT_EQ(out[2]["ended"], true);
}

TEST_F(QuicPeer, TheHandshakeFailsOnAnotherProtocolOrAnotherEndpointId) {
  std::string other_id = endpoint_id_;
  other_id[0] = other_id[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    Value plan;
    bool saw_our_key;  // whether the client got as far as reading the daemon's certificate
    const char* error;
  };
  const std::vector<Case> cases = {
      // The daemon's TLS alert no_application_protocol (120), as a QUIC crypto error.
      {"another application protocol", Value{{"alpn", "h3"}}, false, "Peer closed with transport code 376"},
      {"another endpoint id", Value{{"endpoint_id", other_id}}, true, "custom TLS verification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = drive(c.plan);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["step"], "connect");
    EXPECT_EQ(out[0]["ok"], false) << out[0].dump();
    EXPECT_NE(out[0].value("error", "").find(c.error), std::string::npos) << out[0].dump();
    if (c.saw_our_key) { EXPECT_EQ(out[0]["peer_key"], endpoint_id_); }
  }
  // The daemon is unaffected: the next client is served.
  Value plan;
  plan["streams"] = Value::array({Value{{"lines", Value::array({auth(token_)})}}});
  auto out = drive(plan);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["replies"][0], (Value{{"id", 1}, {"result", {{"ok", true}}}}));
}

}  // namespace
}  // namespace qz
