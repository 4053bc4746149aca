// `qz mcp` as its client sees it: the built executable on pipes, a scripted stand-in on the daemon's socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <utility>

#include "common/temp_dir.hpp"
#include "daemon/mcp/call_threads.hpp"
#include "daemon/mcp/mcp_process.hpp"
#include "daemon/mcp/stand_in_daemon.hpp"
#include "daemon/wire/frames.hpp"

namespace qz::mcp {
namespace {

using namespace std::chrono_literals;
using testing::McpProcess;
using testing::Reply;
using testing::StandInDaemon;

constexpr const char* kToken = "tok-5ecret-do-not-show";

struct McpServer : ::testing::Test {
  std::filesystem::path socket() const { return dir / "qz.sock"; }
  std::map<std::string, std::optional<std::string>> chat_env() const {
    return {{"QUILLORY_SESSION_TOKEN", kToken}, {"QUILLORY_SOCKET", socket().string()}, {"QZ_DATA_DIR", std::nullopt}};
  }
  McpProcess chat() const { return McpProcess({"mcp"}, chat_env()); }
  static json::Value obj(const char* text) { return json::parse(text).value(); }

  qz::testing::TempDir dir;
};

TEST_F(McpServer, StdioFrames) {
  StandInDaemon d(socket());
  auto p = chat();
  const std::vector<std::string> input = {
      "   ",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
      R"({"jsonrpc":"2.0","id":2,"result":{}})",
      R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
      R"({"id":null,"method":"ping"})",
      R"({"id":"s","method":"ping"})",
      "{\"id\":{\"k\":[1]},\"method\":\"ping\"}\r",
      R"({"id":9,"method":"resources/list"})",
      R"({"id":10,"method":"tools/call"})",
      R"({"id":11,"method":"tools/call","params":{"name":5}})",
      R"({"id":12,"method":"tools/call","params":{"name":"send","arguments":[]}})",
      R"({"id":13,"method":"tools/call","params":{"name":"nope"}})",
      "not json",
  };
  for (const auto& l : input) p.send(l);
  ASSERT_EQ(p.finish(), 0) << p.err();
  std::vector<std::string> want = {
      R"({"jsonrpc":"2.0","id":7,"result":{}})",
      R"({"jsonrpc":"2.0","id":null,"result":{}})",
      R"({"jsonrpc":"2.0","id":"s","result":{}})",
      R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})",
      R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: resources/list"}})",
      R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"tools/call needs a tool name"}})",
      R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"tools/call needs a tool name"}})",
      R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"arguments must be an object"}})",
      R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"unknown tool: nope"}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: batches are not supported"}})",
  };
  auto lines = p.lines();
  // Tool calls answer from tasks of their own, so only the read loop's answers keep their order.
  ASSERT_EQ(lines.size(), want.size() + 1);
  for (const auto& w : want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](auto& l) {
                            return l.starts_with(
                                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )");
                          }),
            1);
  EXPECT_TRUE(p.err().empty()) << p.err();
  EXPECT_TRUE(d.seen("collab.send").empty());
}

TEST_F(McpServer, InitializeAlwaysAnswersItsOwnVersion) {
  StandInDaemon d(socket());
  auto p = chat();
  for (int id : {1, 2}) {
    p.send_frame(json::Value::object({{"jsonrpc", "2.0"},
                                      {"id", id},
                                      {"method", "initialize"},
                                      {"params", obj(R"({"protocolVersion":"2024-11-05","capabilities":{}})")}}));
    auto a = p.answer(id);
    ASSERT_TRUE(a);
    const auto& r = a->at("result");
    std::vector<std::string> keys;
    for (auto& [k, _] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));
    EXPECT_EQ(r.at("protocolVersion"), "2025-06-18");
    EXPECT_EQ(json::dump(r.at("capabilities")), R"({"tools":{}})");
    EXPECT_EQ(r.at("serverInfo").at("name"), "quillory");
    EXPECT_EQ(r.at("instructions").get<std::string>().size(), 848u);
  }
  EXPECT_EQ(p.finish(), 0);
}

// What the identification answer makes of the catalogue.
TEST_F(McpServer, WhoamiAnswerSelectsTheCatalogue) {
  const struct {
    const char* whoami;
    std::size_t tools;
    bool dispatch;
  } cases[] = {
      {R"({"contract":2,"is_child":true})", 7, true},
      {R"({"contract":4294967298,"is_child":false})", 7, true},  // low 32 bits: 2
      {R"({"contract":1,"is_child":true})", 5, false},
      {R"({"contract":2.5})", 6, true},
      {R"({"contract":-1})", 6, true},
      {R"({"contract":"2","is_child":"yes"})", 6, true},
      {R"([2])", 6, true},
  };
  for (const auto& c : cases) {
    StandInDaemon d(socket(), [&](const std::string& m, const json::Value&) {
      return Reply::ok(m == "collab.whoami" ? obj(c.whoami) : json::Value::object());
    });
    auto p = chat();
    p.send(R"({"id":1,"method":"tools/list"})");
    p.call(2, "dispatch", obj(R"({"agent":"codex","prompt":"p"})"));
    p.call(3, "chats_list");
    auto list = p.answer(1);
    ASSERT_TRUE(list) << c.whoami;
    EXPECT_EQ(list->at("result").at("tools").size(), c.tools) << c.whoami;
    auto dispatched = p.answer(2);
    ASSERT_TRUE(dispatched);
    EXPECT_EQ(dispatched->contains("result"), c.dispatch) << c.whoami << json::dump(*dispatched);
    auto chats = p.answer(3);
    ASSERT_TRUE(chats);
    if (c.tools == 7) {
      EXPECT_TRUE(chats->contains("result")) << c.whoami;
    } else {
      EXPECT_EQ(json::dump(chats->at("error")), R"({"code":-32602,"message":"unknown tool: chats_list"})");
    }
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(d.seen("collab.whoami").size(), 1u);
  }
}

TEST_F(McpServer, WhoamiAsksAgainOnlyWhileTheChatIsLoading) {
  const struct {
    std::string refusal;
    std::size_t asked;
  } cases[] = {
      {"unknown session s-1", 26},
      {"unknown session token (the chat was archived, or the daemon restarted)", 1},
  };
  for (const auto& c : cases) {
    StandInDaemon d(socket(), [&](const std::string& m, const json::Value&) {
      return m == "collab.whoami" ? Reply::refuse(-32001, c.refusal) : Reply{};
    });
    // The asks counted, not the 200 ms between them.
    auto env = chat_env();
    env["QZ_WHOAMI_RETRY_MS"] = "5";
    McpProcess p({"mcp"}, env);
    p.send(R"({"id":1,"method":"tools/list"})");
    auto list = p.answer(1);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at("result").at("tools").size(), 6u);  // the oldest contract
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(d.seen("collab.whoami").size(), c.asked);
    EXPECT_EQ(p.err(), "qz mcp: collab.whoami: " + c.refusal + "\n");
  }
}

TEST_F(McpServer, ToolCallsBecomeRequestsWithTheChatsToken) {
  StandInDaemon d(socket(), [](const std::string& m, const json::Value& params) {
    if (m == "collab.whoami") return StandInDaemon::defaults(m, params);
    if (m == "collab.agents")
      return Reply::ok(obj(R"({"agents":[{"harness":"codex","machine":"m-1","machine_name":"Mini"},
                                         {"harness":"claude","machine":"m-2","machine_name":"Studio"}],"unreachable":[]})"));
    if (m == "collab.cancel") return Reply::refuse(-32021, "you don't control `h`");
    return Reply::ok(obj(R"({"message_id":"m-1","state":"queued"})"));
  });
  auto p = chat();
  p.call(1, "send", obj(R"({"to":"parent","text":"hi","request_id":"mine","token":"forged"})"));
  p.call(2, "send", obj(R"({"to":"parent","text":"hi"})"));
  p.call(3, "agents_list", obj(R"({"machine":"mini"})"));
  p.call(4, "cancel", obj(R"({"handle":"h"})"));
  EXPECT_EQ(p.tool_text(1),
            std::make_pair(std::string("{\n  \"message_id\": \"m-1\",\n  \"state\": \"queued\"\n}"), false));
  p.tool_text(2);
  auto agents = p.tool_text(3);
  EXPECT_FALSE(agents.second);
  EXPECT_NE(agents.first.find("Mini"), std::string::npos);
  EXPECT_EQ(agents.first.find("Studio"), std::string::npos);
  EXPECT_EQ(p.tool_text(4), std::make_pair(std::string("you don't control `h`"), true));
  ASSERT_EQ(p.finish(), 0);

  auto sends = d.seen("collab.send");
  ASSERT_EQ(sends.size(), 2u);
  std::set<std::string> ids;
  for (auto& s : sends) {
    EXPECT_EQ(s.params.at("token"), kToken);
    ids.insert(s.params.at("request_id").get<std::string>());
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_FALSE(ids.count("mine"));
  EXPECT_EQ(json::dump(d.seen("collab.agents").at(0).params), std::string(R"({"token":")") + kToken + "\"}");
  EXPECT_EQ(d.connections(), 1);
  EXPECT_EQ(d.seen("hello").size(), 1u);
}

// Whatever its input is, the lines are read and answered and the end of the input ends the command.
TEST_F(McpServer, EveryKindOfInputIsServed) {
  StandInDaemon d(socket());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send","arguments":{"to":"parent","text":"hi"}}})";
  const std::string file = (dir / "input").string();
  std::ofstream(file) << ping << "\n" << call << "\n";
  using Kind = testing::Stdin::Kind;
  for (auto kind : {Kind::pipe, Kind::nonblocking_pipe, Kind::socket, Kind::file}) {
    SCOPED_TRACE(static_cast<int>(kind));
    McpProcess p({"mcp"}, chat_env(), testing::Stdin{kind, file});
    if (kind != Kind::file) {
      // Apart, so the second is read after the command has waited for more.
      p.send(ping);
      ASSERT_TRUE(p.answer(1));
      p.send(call);
    } else {
      ASSERT_TRUE(p.answer(1));
    }
    EXPECT_FALSE(p.tool_text(2).second);
    ASSERT_EQ(p.finish(), 0) << p.err();
    EXPECT_TRUE(p.err().empty()) << p.err();
  }
  EXPECT_EQ(d.seen("collab.send").size(), 4u);
}

TEST_F(McpServer, WaitCursorIsKeptAndAcknowledgedOnceAnswered) {
  std::atomic<int> waits{0};
  StandInDaemon d(socket(), [&](const std::string& m, const json::Value& params) {
    if (m != "collab.wait") return StandInDaemon::defaults(m, params);
    switch (++waits) {
      case 1: return Reply::ok(obj(R"({"events":[],"cursor":"wc1.A"})"));
      case 2: return Reply::ok(obj(R"({"events":[]})"));
      case 3: return Reply::refuse(-32036, "another wait is running");
      default: return Reply::ok(obj(R"({"events":[],"cursor":"wc1.B"})"));
    }
  });
  auto p = chat();
  p.call(1, "wait", obj(R"({"timeout_s":1})"));
  p.tool_text(1);
  ASSERT_TRUE(d.await("collab.ack"));
  p.call(2, "wait");
  p.tool_text(2);
  p.call(3, "wait");
  EXPECT_TRUE(p.tool_text(3).first.starts_with("Another `wait` is already receiving your messages"));
  p.call(4, "wait", obj(R"({"cursor":"wc1.mine"})"));
  p.tool_text(4);
  ASSERT_EQ(p.finish(), 0);
  auto sent = d.seen("collab.wait");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_FALSE(sent[0].params.contains("cursor"));
  EXPECT_EQ(sent[0].params.at("timeout_ms"), 1000);
  EXPECT_EQ(sent[1].params.at("cursor"), "wc1.A");
  EXPECT_EQ(sent[2].params.at("cursor"), "wc1.A");
  EXPECT_EQ(sent[3].params.at("cursor"), "wc1.mine");
  auto acks = d.seen("collab.ack");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(json::dump(acks[0].params), std::string(R"({"cursor":"wc1.A","token":")") + kToken + "\"}");
  EXPECT_EQ(acks[1].params.at("cursor"), "wc1.B");
}

TEST_F(McpServer, OlderContractNeverKeepsACursor) {
  StandInDaemon d(socket(), [](const std::string& m, const json::Value&) {
    if (m == "collab.whoami") return Reply::ok(obj(R"({"contract":1})"));
    return Reply::ok(obj(R"({"events":[],"cursor":"wc1.A"})"));
  });
  auto p = chat();
  p.call(1, "wait", obj(R"({"watch":["h"]})"));
  p.tool_text(1);
  p.call(2, "wait");
  p.tool_text(2);
  ASSERT_EQ(p.finish(), 0);
  auto sent = d.seen("collab.wait");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::dump(sent[0].params), std::string(R"({"handles":["h"],"token":")") + kToken + "\"}");
  EXPECT_FALSE(sent[1].params.contains("cursor"));
  EXPECT_TRUE(d.seen("collab.ack").empty());
}

TEST_F(McpServer, EndOfInputWaitsForTheRunningWait) {
  StandInDaemon d(socket(), [](const std::string& m, const json::Value& params) {
    if (m != "collab.wait") return StandInDaemon::defaults(m, params);
    Reply r = Reply::ok(obj(R"({"events":[{"kind":"message"}],"cursor":"wc1.late"})"));
    r.delay = 500ms;
    return r;
  });
  auto p = chat();
  p.call(1, "wait");
  ASSERT_TRUE(d.await("collab.wait"));
  ASSERT_EQ(p.finish(), 0);
  ASSERT_EQ(p.lines().size(), 1u);
  EXPECT_NE(p.lines()[0].find("wc1.late"), std::string::npos);
  ASSERT_EQ(d.seen("collab.ack").size(), 1u);
}

TEST_F(McpServer, DaemonDownReachesTheAgentAsAToolError) {
  auto d = std::make_unique<StandInDaemon>(socket());
  auto p = chat();
  p.send(R"({"id":1,"method":"ping"})");
  ASSERT_TRUE(p.answer(1));  // identified with contract 2: `send` carries a request id
  d.reset();
  p.call(2, "send", obj(R"({"to":"parent","text":"hi"})"));
  p.call(3, "read", obj(R"({"handle":"h"})"));
  auto [send_text, send_failed] = p.tool_text(2);
  auto [read_text, read_failed] = p.tool_text(3);
  ASSERT_EQ(p.finish(), 0);
  const std::string connect = "connecting to the daemon at " + socket().string() + ": No such file or directory";
  EXPECT_TRUE(send_failed);
  EXPECT_EQ(send_text, connect + " (not sent: nothing happened)");
  EXPECT_TRUE(read_failed);
  EXPECT_EQ(read_text, connect + " (not sent: nothing happened)");
  // The first attempt meets the closed connection itself when its reader has not seen the end yet.
  std::string later;
  for (int n = 2; n <= 3; ++n) later += "qz mcp: collab.send attempt " + std::to_string(n) + "/3: " + connect + "\n";
  const std::string first = "qz mcp: collab.send attempt 1/3: ";
  EXPECT_THAT(p.err(),
              ::testing::AnyOf(first + connect + "\n" + later, first + "writing collab.send: Broken pipe\n" + later,
                               first + "the connection is closed\n" + later));
  EXPECT_EQ(p.err().find(kToken), std::string::npos);
}

// With no daemon at start-up the server still serves, with the oldest contract's tools.
TEST_F(McpServer, StartsWithoutADaemon) {
  auto p = chat();
  p.send(R"({"id":1,"method":"tools/list"})");
  auto list = p.answer(1);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at("result").at("tools").size(), 6u);
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(p.err(), "qz mcp: collab.whoami: connecting to the daemon at " + socket().string() +
                         ": No such file or directory\n");
}

TEST_F(McpServer, ChatModeNeedsItsEnvironment) {
  const struct {
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{{"QUILLORY_SESSION_TOKEN", std::nullopt}, {"QUILLORY_SOCKET", "/x/qz.sock"}},
       {"mcp"},
       "qz mcp: QUILLORY_SESSION_TOKEN isn't set (the daemon sets it when it launches a chat)\n"},
      {{{"QUILLORY_SESSION_TOKEN", ""}, {"QUILLORY_SOCKET", "/x/qz.sock"}},
       {"mcp"},
       "qz mcp: QUILLORY_SESSION_TOKEN isn't set (the daemon sets it when it launches a chat)\n"},
      {{{"QUILLORY_SESSION_TOKEN", kToken}, {"QUILLORY_SOCKET", std::nullopt}},
       {"mcp", "--data-dir", "/tmp"},
       "qz mcp: QUILLORY_SOCKET isn't set (the daemon sets it when it launches a chat)\n"},
      {{{"QUILLORY_SESSION_TOKEN", kToken}, {"QUILLORY_SOCKET", ""}},
       {"mcp"},
       "qz mcp: QUILLORY_SOCKET isn't set (the daemon sets it when it launches a chat)\n"},
  };
  for (const auto& c : cases) {
    McpProcess p(c.args, c.env);
    EXPECT_EQ(p.finish(), 1);
    EXPECT_EQ(p.err(), c.err);
    EXPECT_TRUE(p.lines().empty());
  }
}

// Lines a client should not send: each gets the answer JSON-RPC gives it, with the id written as the client
// wrote it, and nothing stops the server.
TEST_F(McpServer, BadLinesAreAnsweredAndServingGoesOn) {
  StandInDaemon d(socket());
  auto p = chat();
  const std::string no_object =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: a request is a JSON object"}})";
  const struct {
    std::string line;
    std::string answer;
  } cases[] = {
      {"5", no_object},
      {R"("ping")", no_object},
      {R"({"id":3,"method":5})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request: `method` must be a string"}})"},
      {R"({"id":"q"})",
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32600,"message":"invalid request: `method` must be a string"}})"},
      {R"({"method":["ping"]})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: `method` must be a string"}})"},
      {R"({"id":1.23e29,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.23e29,"result":{}})"},
      {R"({"id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {R"({"id": [ 2.50, {"k" : -0.0, "s": "a b"} ] ,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":[2.50,{"k":-0.0,"s":"a b"}],"result":{}})"},
      {R"({"id":1,"id":1E2,"method":"ping"})", R"({"jsonrpc":"2.0","id":1E2,"result":{}})"},
      {"{\"id\":8,\"method\":\"ping\",\"x\":\"\xff\"}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid unicode code point at line 1 column 30"}})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"wait","arguments":{"timeout_s":"abc"}}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"invalid params: `timeout_s` must be a number of seconds"}})"},
  };
  for (const auto& c : cases) p.send(c.line);
  p.send(R"({"id":10,"method":"ping"})");
  ASSERT_EQ(p.finish(), 0) << p.err();
  auto lines = p.lines();
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (const auto& c : cases) EXPECT_NE(std::find(lines.begin(), lines.end(), c.answer), lines.end()) << c.line;
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"jsonrpc":"2.0","id":10,"result":{}})"), lines.end());
  EXPECT_TRUE(p.err().empty()) << p.err();
  EXPECT_TRUE(d.seen("collab.wait").empty());
}

// A line over the daemon's frame cap is answered with the id its start names, as the daemon answers a bad
// frame, and the next line is read as usual. However long the line, no more of it than the cap is held, and
// each byte is searched once.
TEST_F(McpServer, OverlongLineIsAnsweredWithoutBeingHeld) {
  StandInDaemon d(socket());
  std::future<void> writing;  // ends after the process: a server that stops reading cannot hold the test
  auto env = chat_env();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps up to 256 MiB of freed blocks resident, which would count the buffers the server
  // let go: a small quarantine leaves the peak about what it holds.
  const char* given = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] =
      (given != nullptr && *given != '\0' ? std::string(given) + ":" : std::string()) + "quarantine_size_mb=16";
#endif
  McpProcess p({"mcp"}, env);
  p.send(R"({"id":1,"method":"ping"})");
  ASSERT_TRUE(p.answer(1));
  const long before = p.peak_kib();
  ASSERT_GT(before, 0);
  writing = std::async(std::launch::async, [&p] {
    // A well-formed request twice the cap long.
    const std::string head = R"({"jsonrpc":"2.0", "id" : "five","method":"ping","pad":")";
    p.send(head + std::string(2 * wire::kFrameCap - head.size() - 2, 'x') + "\"}");
    p.send(R"({"id":6,"method":"ping"})");
  });
  auto refused = p.next(60s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(
      json::dump(*refused),
      R"({"jsonrpc":"2.0","id":"five","error":{"code":-32700,"message":"parse error: the line is longer than 67108864 bytes"}})");
  ASSERT_TRUE(p.answer(6));
  writing.get();
  // Less than the line: it was never held whole. (The thread sanitizer's shadow memory, several times what
  // the process touches, counts in its peak.)
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(p.peak_kib() - before, 2 * static_cast<long>(wire::kFrameCap / 1024));
#endif
  EXPECT_EQ(p.finish(), 0);
}

// An over-long line whose start names no id that can be answered ends the input: a client waiting for its
// id would otherwise wait for ever. What was answered before stays answered.
TEST_F(McpServer, OverlongLineWithoutAnIdAtItsStartEndsTheInput) {
  StandInDaemon d(socket());
  const std::string pad(wire::kFrameCap + 10, 'x');
  for (const std::string& line : {R"({"method":"ping","pad":")" + pad + R"(","id":7})",
                                  R"({"id":12)" + std::string(wire::kFrameCap, '3') + "}", "[" + pad + "]"}) {
    SCOPED_TRACE(line.substr(0, 20));
    auto p = chat();
    p.send(R"({"id":1,"method":"ping"})");
    ASSERT_TRUE(p.answer(1));
    std::future<void> writing = std::async(std::launch::async, [&p, &line] {
      p.send(line);
      p.send(R"({"id":2,"method":"ping"})");
    });
    // The writes end once the command has read the line, or has gone.
    writing.get();
    EXPECT_EQ(p.finish(), 1);
    EXPECT_EQ(p.err(), "qz mcp: reading standard input: the line is longer than 67108864 bytes\n");
    EXPECT_EQ(p.lines().size(), 1u);
  }
}

// Calls beyond the bound on threads wait for one to be free; none fails for it.
// Calls that may be repeated (`send` carries a request id) run on the call threads, at most kCallThreads at
// once; plain ones (`read`) run as tasks on the runtime, all at once, and start no call thread.
TEST_F(McpServer, CallsBeyondTheThreadBoundWaitTheirTurn) {
  StandInDaemon d(socket(), [](const std::string& m, const json::Value& params) {
    Reply r = StandInDaemon::defaults(m, params);
    r.held = m == "collab.send" || m == "collab.read";
    return r;
  });
  auto p = chat();
  constexpr int kCalls = 40;
  for (int id = 1; id <= kCalls; ++id) p.call(id, "send", obj(R"({"to":"parent","text":"hi"})"));
  for (int id = kCalls + 1; id <= 2 * kCalls; ++id) p.call(id, "read", obj(R"({"handle":"h"})"));
  p.send(R"({"id":1000,"method":"ping"})");
  // Answered by the read loop after it handed out every call.
  ASSERT_TRUE(p.answer(1000));
  ASSERT_TRUE(d.await("collab.send", kCallThreads));
  ASSERT_TRUE(d.await("collab.read", kCalls));
  EXPECT_EQ(p.threads_named("qz-mcp-call"), static_cast<int>(kCallThreads));
  EXPECT_EQ(d.seen("collab.send").size(), kCallThreads);
  EXPECT_EQ(d.seen("collab.read").size(), static_cast<std::size_t>(kCalls));
  d.release();
  for (int id = 1; id <= 2 * kCalls; ++id) {
    auto [text, failed] = p.tool_text(id);
    EXPECT_FALSE(failed) << id << ": " << text;
  }
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(d.seen("collab.send").size(), static_cast<std::size_t>(kCalls));
}

// Plain calls that come while the connection is dialled again wait for that dial, not for a call thread:
// they reach the daemon while every thread is held by a call that may be repeated.
TEST_F(McpServer, PlainCallsDuringADialGoOverTheConnectionItGreets) {
  std::promise<void> greet;
  std::shared_future<void> greeted = greet.get_future().share();
  std::atomic<int> hellos{0};
  std::atomic<int> reads{0};
  StandInDaemon d(socket(), [&hellos, &reads, greeted](const std::string& m, const json::Value& params) {
    if (m == "hello" && ++hellos > 1) greeted.wait();
    Reply r = StandInDaemon::defaults(m, params);
    r.hang_up = m == "collab.read" && ++reads == 1;
    r.held = m == "collab.send";
    return r;
  });
  // The greeting is let go however the test ends: the stand-in joins the thread waiting on it.
  struct Greet {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Greet() { now(); }
  } let_go{greet};
  auto p = chat();
  // The first read ends the greeted connection.
  p.call(1, "read", obj(R"({"handle":"h"})"));
  ASSERT_TRUE(p.tool_text(1).second);
  constexpr int kCalls = 40;
  for (int id = 2; id < 2 + kCalls; ++id) p.call(id, "send", obj(R"({"to":"parent","text":"hi"})"));
  ASSERT_TRUE(d.await("hello", 2));
  for (int id = 2 + kCalls; id < 2 + 2 * kCalls; ++id) p.call(id, "read", obj(R"({"handle":"h"})"));
  p.send(R"({"id":1000,"method":"ping"})");
  ASSERT_TRUE(p.answer(1000));
  let_go.now();
  ASSERT_TRUE(d.await("collab.read", 1 + kCalls));
  ASSERT_TRUE(d.await("collab.send", kCallThreads));
  EXPECT_EQ(d.seen("collab.send").size(), kCallThreads);
  d.release();
  for (int id = 2; id < 2 + 2 * kCalls; ++id) {
    auto [text, failed] = p.tool_text(id);
    EXPECT_FALSE(failed) << id << ": " << text;
  }
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(d.connections(), 2);
}

// A call whose line fits the cap but whose request, with the token and a request id added, would not is
// refused as a tool error before anything is sent, and never repeated.
TEST_F(McpServer, CallTooLargeForTheDaemonIsRefusedBeforeSending) {
  StandInDaemon d(socket());
  auto p = chat();
  const std::string head =
      R"({"id":1,"method":"tools/call","params":{"name":"send","arguments":{"to":"parent","text":")";
  const std::string tail = R"("}}})";
  p.send(head + std::string(wire::kFrameCap - head.size() - tail.size(), 'x') + tail);
  auto [text, failed] = p.tool_text(1);
  EXPECT_TRUE(failed);
  EXPECT_THAT(text, ::testing::MatchesRegex("Your call is too large: its request would be 671089[0-9][0-9] bytes, more "
                                            "than the 67108864 bytes Quillory takes in one request; send less in each "
                                            "call \\(not sent: nothing happened\\)"));
  EXPECT_EQ(p.finish(), 0);
  EXPECT_TRUE(d.seen("collab.send").empty());
  EXPECT_TRUE(p.err().empty()) << p.err();
}

// Outside mode: where the socket and the cursor file are, the attach, and the cursor carried across runs.
TEST_F(McpServer, OutsideAgentAttachesAndResumesItsCursor) {
  auto data = dir / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "mcp-cursor-pa") << "  wc1.saved\n";
  auto other = dir / "other";
  std::filesystem::create_directories(other);
  StandInDaemon elsewhere(other / "qz.sock");
  StandInDaemon d(data / "qz.sock", [](const std::string& m, const json::Value& params) {
    if (m == "collab.attach") return Reply::ok(obj(R"({"token":"pa-token"})"));
    if (m == "collab.wait") return Reply::ok(obj(R"({"events":[],"cursor":"wc1.next"})"));
    return StandInDaemon::defaults(m, params);
  });
  {
    McpProcess p({"mcp", "--as", "pa", "--data-dir", data.string()},
                 {{"QUILLORY_SOCKET", (other / "qz.sock").string()}, {"QUILLORY_SESSION_TOKEN", std::nullopt}});
    p.send(R"({"id":1,"method":"initialize"})");
    auto init = p.answer(1);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->at("result").at("instructions").get<std::string>().size(), 870u);
    p.call(2, "wait");
    p.tool_text(2);
    ASSERT_EQ(p.finish(), 0) << p.err();
  }
  EXPECT_TRUE(elsewhere.seen().empty());
  EXPECT_EQ(json::dump(d.seen("collab.attach").at(0).params), R"({"name":"pa","title":null})");
  EXPECT_EQ(json::dump(d.seen("collab.wait").at(0).params), R"({"cursor":"wc1.saved","token":"pa-token"})");
  EXPECT_EQ(d.seen("collab.ack").at(0).params.at("cursor"), "wc1.next");
  EXPECT_EQ(qz::testing::read_file(data / "mcp-cursor-pa"), "wc1.next");

  // Without --data-dir an empty QUILLORY_SOCKET counts as absent: the usual data dir, with its own file.
  McpProcess p({"mcp", "--as", "pa", "--title", "Personal"}, {{"QUILLORY_SOCKET", ""}, {"QZ_DATA_DIR", data.string()}});
  p.call(1, "wait", obj(R"({"cursor":null})"));
  p.tool_text(1);
  ASSERT_EQ(p.finish(), 0) << p.err();
  EXPECT_EQ(json::dump(d.seen("collab.attach").at(1).params), R"({"name":"pa","title":"Personal"})");
  EXPECT_EQ(d.seen("collab.wait").at(1).params.at("cursor"), "wc1.next");
}

TEST_F(McpServer, OutsideAgentRefusedAtAttach) {
  StandInDaemon d(socket(), [](const std::string& m, const json::Value& params) {
    if (m == "collab.attach") return Reply::refuse(-32602, "`Bad` isn't a name: use 1-32 of a-z, 0-9 and -");
    return StandInDaemon::defaults(m, params);
  });
  McpProcess p({"mcp", "--as", "Bad"}, {{"QUILLORY_SOCKET", socket().string()}});
  EXPECT_EQ(p.finish(), 1);
  EXPECT_EQ(p.err(), "qz mcp: collab.attach: `Bad` isn't a name: use 1-32 of a-z, 0-9 and -\n");
  EXPECT_TRUE(d.seen("collab.whoami").empty());
}

}  // namespace
}  // namespace qz::mcp
