// The collaboration plugin the adapter writes, loaded by the real OpenCode: it proves the server with the
// secret from its file (and deletes the file), registers the tools and instructions the daemon lists,
// and forwards a tool call of the model to the daemon, whose answer reaches the model.

#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

#include "opencode_cli/fixture.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"

namespace qz::adapters::agents::opencode::testing {
namespace {

// A stand-in of the daemon's socket for the plugin: hello, collab.tools, collab.call and collab.ack.
class FakeDaemon {
 public:
  explicit FakeDaemon(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("fake daemon: cannot listen");
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard l(m_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard l(m_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  std::vector<json::Value> calls() {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  void serve(int c) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      auto n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        auto req = json::parse(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        if (!req.ok()) continue;
        json::Value reply = json::Value::object();
        reply["jsonrpc"] = "2.0";
        reply["id"] = req.value()["id"];
        const std::string method = req.value()["method"];
        {
          std::lock_guard l(m_);
          calls_.push_back(req.value());
        }
        if (method == "collab.tools") {
          reply["result"] =
              json::parse(
                  R"({"tools":[{"id":"quillory_send","name":"send","description":"Send a message to another chat","inputSchema":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]},"idempotent":true}],"instructions":"Reach other chats with the quillory tools."})")
                  .value();
        } else if (method == "collab.call") {
          reply["result"] = json::parse(R"({"text":"delivered to the peer","is_error":false,"ack":null})").value();
        } else {
          reply["result"] = json::Value::object();
        }
        std::string line = json::dump(reply) + "\n";
        ::send(c, line.data(), line.size(), MSG_NOSIGNAL);
      }
    }
  }

  fs::path path_;
  int fd_ = -1;
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<json::Value> calls_;
};

TEST_F(OpencodeServerTest, PluginForwardsToolCallsToTheDaemon) {
  if (std::getenv("QZ_TEST_DEBUG"))
    log::install_for_test("debug", false,
                          [](std::string_view l) { fprintf(stderr, "%.*s\n", (int)l.size(), l.data()); });
  fs::path data = dir.path() / "data";
  fs::create_directories(data);
  FakeDaemon daemon(data / "qz.sock");
  const std::string secret = "c0ffee" + std::string(58, 'a');
  // The plugin's configuration is built on the daemon's own (the provider stand-in): one in the runtime's
  // environment pairs gives way to it.
  ::setenv("OPENCODE_CONFIG_CONTENT", model.opencode_config().c_str(), 1);
  adapter = start_server("", RuntimeCollab{secret, (data / "qz.sock").string(), data.string()});
  ::unsetenv("OPENCODE_CONFIG_CONTENT");
  ASSERT_TRUE(adapter);
  model.script({.tool = "quillory_send", .tool_args = R"({"text":"hello peer"})"});
  model.script({.text = {"sent"}});
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  EXPECT_TRUE(adapter->capabilities(*h).collab);
  prompt(h, "tell the other chat");
  auto seen = log->until(runtime, "\"turn_completed\"", 90s);
  auto all = EventLog::joined(seen);
  EXPECT_GE(count_with(seen, "delivered to the peer"), 1u) << all;

  // The secret file is gone: read once by the plugin.
  for (const auto& e : fs::directory_iterator(data / "runtime")) EXPECT_NE(e.path().extension(), ".secret") << e.path();
  auto calls = daemon.calls();
  std::string methods;
  for (const auto& c : calls) methods += c["method"].get<std::string>() + " ";
  const json::Value* tools = nullptr;
  const json::Value* call = nullptr;
  for (const auto& c : calls) {
    if (c["method"] == "collab.tools" && !tools) tools = &c;
    if (c["method"] == "collab.call") call = &c;
  }
  ASSERT_TRUE(tools) << methods;
  EXPECT_EQ(calls.front()["method"], "hello") << methods;
  EXPECT_EQ((*tools)["params"]["runtime"]["secret"], secret);
  ASSERT_TRUE(call) << methods;
  EXPECT_EQ((*call)["params"]["tool"], "send");
  EXPECT_EQ((*call)["params"]["arguments"], json::parse(R"({"text":"hello peer"})").value());
  EXPECT_EQ((*call)["params"]["runtime"]["session"], *adapter->harness_session_id(*h));
  EXPECT_TRUE((*call)["params"]["request_id"].is_string());
  // The model saw the tool and the instructions, and then the daemon's answer.
  auto turns = model.turns();
  ASSERT_GE(turns.size(), 2u);
  EXPECT_NE(turns.front().body.find("quillory_send"), std::string::npos);
  EXPECT_NE(turns.front().body.find("Reach other chats with the quillory tools."), std::string::npos);
  EXPECT_NE(turns[1].body.find("delivered to the peer"), std::string::npos);
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::testing
