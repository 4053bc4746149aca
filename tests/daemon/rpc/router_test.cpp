// The routing of method names, unknown and unbuilt areas, and the blocking wrapper.

#include <stdexcept>

#include "daemon/rpc/blocking.hpp"
#include "daemon/rpc/route.hpp"
#include "rpc_fixture.hpp"

namespace qz::rpc::testing {
namespace {

// Checks how a method name is turned into an answer. The table test asks route() alone for the
// area of a name, while the fixture tests send requests through dispatch() and compare the written
// reply with error_line(). Together they show that a name can have an area and still answer as
// unknown. The final test leaves names aside and runs blocking() inside a coroutine, for a value,
// a returned failure and an exception.
TEST(Route, EveryNameReachesItsArea) {
  struct Case {
    const char* method;
    Area area;
  };
  // For most areas the part before the first dot decides, so "session.nope" still reaches
  // Area::session and the verb is left to the handler. The exceptions need their rows:
  // "session.set_reviewed" goes to review, "acp" reaches agents with "agents" but not with "list",
  // and "system.reboot" gets no area. Names are matched with their case.
  const Case cases[] = {
      {"hello", Area::router},
      {"system.status", Area::router},
      {"system.set_telemetry", Area::router},
      {"system.set_keep_awake", Area::router},
      {"system.reboot", Area::none},  // no other system method exists
      {"system", Area::none},
      {"hello.x", Area::none},
      {"session.set_reviewed", Area::review},
      {"session.get", Area::session},
      {"session.nope", Area::session},
      {"session.", Area::session},
      {"session", Area::none},
      {"Session.get", Area::none},
      {"SESSION.get", Area::none},
      {"review.diff", Area::review},
      {"workspace.list", Area::workspace},
      {"worktree.merge", Area::worktree},
      {"task.start", Area::task},
      {"fs.list", Area::fs},
      {"git.pr.create", Area::git},
      {"issue.get", Area::issue},
      {"usage.summary", Area::usage},
      {"collab.send", Area::collab},
      {"push.test", Area::push},
      {"slack.set", Area::slack},
      {"account.status", Area::account},
      {"gateway.update", Area::gateway},
      {"ssh.status", Area::ssh},
      {"harness.status", Area::harness},
      {"capabilities.get", Area::harness},
      {"capabilities.other", Area::harness},
      {"agents.list", Area::agents},
      {"acp.agents", Area::agents},
      {"acp.list", Area::none},
      {"acp", Area::none},
      {"skills.mcp_add", Area::skills},
      {"approval.respond", Area::approval},
      {"approval.pending", Area::approval},
      {"port.list", Area::port},
      {"auth", Area::none},
      {"pty.open", Area::none},  // served by the connection, never routed
      {"", Area::none},
      {".", Area::none},
      {".session", Area::none},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.method), c.area) << '"' << c.method << '"';
}

// Until their areas land, their names answer exactly as unknown names do.
TEST_F(RpcTest, UnknownAndUnbuiltNamesAnswerUnknownMethodWithTheWholeText) {
  // Some of these have no area at all ("auth", "system.reboot"), others do get one from route()
  // ("ssh.status", "session."). A client must not be able to tell the two apart.
  const char* names[] = {"auth",         "", "Session.get", "nope",     "acp.list",         "system.reboot",
                         "capabilities.get", "acp.agents",
                         "agents.list",  "ssh.status", "issue.list", "session.", "hello.x"};
  for (const char* n : names)
    EXPECT_EQ(line(n, R"({"a":1})"), error_line(-32601, std::string("unknown method: ") + n)) << n;
  // The empty text ends right after the colon and blank.
  EXPECT_EQ(line(""), R"({"id":7,"error":{"code":-32601,"message":"unknown method: "}})");
  // The id is always the request's.
  EXPECT_EQ(call("nope", "", 18446744073709551615u).id, 18446744073709551615u);
}

TEST_F(RpcTest, AreaHandlersAnswerTheirOwnUnknownVerbs) {
  // These names get past route() by their prefix, so the refusal comes from behind it. It has to
  // repeat the full name, not just the verb.
  EXPECT_EQ(line("approval.list"), error_line(-32601, "unknown method: approval.list"));
  EXPECT_EQ(line("approval."), error_line(-32601, "unknown method: approval."));
  EXPECT_EQ(line("port.nope"), error_line(-32601, "unknown method: port.nope"));
  // Near misses of real names: "git.pr" is the beginning of "git.pr.create", and "worktree.lists"
  // has a letter too many. A verb matched by prefix would let them through.
  EXPECT_EQ(line("git.pr"), error_line(-32601, "unknown method: git.pr"));
  EXPECT_EQ(line("worktree.lists"), error_line(-32601, "unknown method: worktree.lists"));
  EXPECT_EQ(line("session.lst"), error_line(-32601, "unknown method: session.lst"));
  EXPECT_EQ(line("review.lst"), error_line(-32601, "unknown method: review.lst"));
}

TEST_F(RpcTest, BlockingPassesAnswersAndTurnsAbnormalEndsIntoFailures) {
  auto passed = run([]() -> rt::awaitable<Outcome> {
    auto op = blocking([] { return Outcome(json::Value(5)); });
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(passed.result(), json::Value(5));
  auto failed = run([]() -> rt::awaitable<Outcome> {
    // A failure that the work returns itself keeps its own code and text; it gets no "blocking
    // task failed" in front.
    auto op = blocking([] { return Outcome::fail(-32099, "own"); });
    auto r = co_await std::move(op);
    co_return r;
  });
  EXPECT_EQ(failed.failure(), (server::RpcError{-32099, "own"}));
  auto thrown = run([]() -> rt::awaitable<Outcome> {
    // The exception must not escape through co_await: it becomes an ordinary failure with code
    // -32000 and the text of what() after the prefix.
    auto op = blocking([]() -> Outcome { throw std::runtime_error("disk on fire"); });
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.failure(), (server::RpcError{-32000, "blocking task failed: disk on fire"}));
}

}  // namespace
}  // namespace qz::rpc::testing
