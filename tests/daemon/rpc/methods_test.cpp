// The method table: the names it has, how the connection reads its own methods' params, unknown and unbuilt
// names, and the blocking wrapper.

#include <set>
#include <stdexcept>
#include <string>

#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/rpc/methods.hpp"
#include "rpc_fixture.hpp"

namespace qz::rpc::testing {
namespace {

// Every method of this build has one row, found by its exact name; the connection's own methods are marked
// as served by it; every other name, unbuilt areas' included, has none.
TEST(MethodTable, EveryNameFindsItsRowAndNoOther) {
  // clang-format off
  const std::set<std::string> handled = {
      "hello", "system.status", "system.set_telemetry", "system.set_keep_awake",
      "session.get", "session.list", "session.checkouts", "session.items", "session.events", "session.attach",
      "session.detach", "session.create", "session.fork", "session.restart", "session.prompt", "session.steer",
      "session.interrupt", "session.rewind", "session.set_title", "session.set_model", "session.set_effort",
      "session.set_goal", "session.clear_goal", "session.set_issue", "session.set_hidden", "session.set_pinned",
      "session.set_last_seen", "session.switch_account", "session.set_limit_continue",
      "session.set_approval_mode", "session.archive", "session.delete", "session.set_reviewed",
      "review.diff", "review.send", "review.list", "review.queue", "review.forward", "review.dispatch",
      "review.comment_add", "review.comment_list", "review.comment_delete",
      "workspace.list", "workspace.add", "workspace.set_label", "workspace.set_hidden",
      "worktree.list", "worktree.hidden", "worktree.unattached", "worktree.diff", "worktree.choice",
      "worktree.merge", "worktree.create", "worktree.remove",
      "git.commit", "git.push", "git.forge", "git.pr.status", "git.pr.create",
      "approval.pending", "approval.respond", "port.list", "ssh.status",
      "issue.status", "issue.list", "issue.get",
      "fs.list", "fs.search", "fs.mkdir", "usage.summary", "usage.settings", "usage.set_settings", "capabilities.get",
      "account.status", "account.link_start", "account.link_cancel", "account.unlink",
      "gateway.update", "gateway.update_status", "gateway.upload_begin", "gateway.upload_chunk",
      "gateway.install_upload",
      "collab.whoami", "collab.status", "collab.tree", "collab.children_of", "collab.settings",
      "collab.set_settings", "collab.links", "collab.set_link", "collab.remove_link", "collab.pairing",
      "collab.mint_token", "collab.send", "collab.set_reception", "collab.message_status",
      "collab.delivery_update", "collab.cancel", "collab.dispatch", "collab.transcript", "collab.read",
      "collab.chats", "collab.agents", "collab.attach", "collab.tools", "collab.call", "collab.wait",
      "collab.ack", "push.register", "push.unregister", "push.list", "push.set_device_muted", "push.mute",
      "push.presence", "push.test", "slack.set", "slack.clear", "slack.status", "slack.test", "skills.list",
      "skills.fetch", "skills.fetch_status", "skills.stage", "skills.adopt", "skills.export", "skills.commit",
      "skills.remove", "skills.install", "skills.mcp_list", "skills.mcp_add", "skills.mcp_link", "skills.mcp_remove",
      "task.list", "task.get", "task.create", "task.start", "task.retry", "task.cancel", "agents.list", "acp.agents",
      "harness.status", "harness.auth_set", "harness.auth_clear", "harness.auth_login", "harness.auth_logout",
      "harness.auth_login_status", "harness.accounts_add", "harness.accounts_list", "harness.accounts_remove",
      "harness.accounts_set_default", "harness.usage", "harness.install", "harness.uninstall",
      "harness.install_status", "harness.uninstall_status", "harness.models",
  };
  // clang-format on
  const std::set<std::string> by_connection = {"pty.open", "pty.attach", "pty.end", "ssh.open", "net.connect"};
  // clang-format off
  const char* without_row[] = {
      "system.reboot", "system", "hello.x", "session.nope", "session.", "session", "Session.get", "SESSION.get",
      "session.get ", "task.delete", "fs.read", "issue.close", "Fs.list", "usage.nope", "collab.nope", "push.foo",
      "slack.reset", "account.nope", "Account.status", "gateway.bogus", "ssh.nope", "harness.statu", "Capabilities.get",
      "capabilities.other", "usage.Settings", "fs.search ", "agents.lst", "acp.agent", "acp.list", "acp", "skills.List",
      "skills.mcp_add ", "auth",
      "approval.list", "port.nope", "git.pr", "worktree.lists", "pty", "net.listen", "", ".", ".session",
  };
  // clang-format on
  for (const auto& name : handled) {
    const Method* m = find_method(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->name, name);
    EXPECT_FALSE(m->by_connection()) << name;
  }
  for (const auto& name : by_connection) {
    const Method* m = find_method(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_TRUE(m->by_connection()) << name;
    EXPECT_NE(m->read_as_sent, nullptr) << name;
  }
  for (const char* name : without_row) EXPECT_EQ(find_method(name), nullptr) << '"' << name << '"';

  // Each name has one row, and the table holds no row not listed above.
  std::set<std::string> seen;
  for (const Method& m : methods()) {
    EXPECT_TRUE(seen.insert(std::string(m.name)).second) << m.name << " has two rows";
    EXPECT_TRUE(handled.contains(std::string(m.name)) || by_connection.contains(std::string(m.name))) << m.name;
  }
  EXPECT_EQ(seen.size(), handled.size() + by_connection.size());
}

// The connection reads its methods' params exactly as sent: absent params are null, which no record takes.
TEST(MethodTable, ConnectionRowsReadParamsAsSent) {
  struct Case {
    const char* method;
    const char* params;  // JSON text; empty for absent params
    std::string want;    // "" when the params read
  };
  const Case cases[] = {
      {"pty.open", R"({"cols":80,"rows":24})", ""},
      {"pty.open", R"({"cols":80})", "-32602 invalid params: missing field `rows`"},
      {"pty.open", "", "-32602 invalid params: invalid type: null, expected struct OpenParams"},
      {"pty.attach", "[80,24]",
       "-32602 invalid params: invalid length 2, expected struct AttachParams with 4 elements"},
      {"pty.end", R"({"session_id":"p-1"})", "-32602 invalid params: missing field `attachment_id`"},
      {"ssh.open", "", ""},
      {"ssh.open", R"("anything")", ""},
  };
  for (const auto& c : cases) {
    const Method* m = find_method(c.method);
    ASSERT_NE(m, nullptr) << c.method;
    json::Value params = *c.params == '\0' ? json::Value() : json::Value::parse(c.params);
    auto refused = m->read_as_sent(params);
    EXPECT_EQ(refused ? std::to_string(refused->code) + " " + refused->message : "", c.want)
        << c.method << " " << c.params;
  }
}

// Until their areas land, their names answer exactly as unknown names do.
TEST_F(RpcTest, UnknownAndUnbuiltNamesAnswerUnknownMethodWithTheWholeText) {
  const char* names[] = {"auth", "", "Session.get", "nope", "acp.list", "system.reboot", "capabilities.other",
                         "acp.agent", "fs.lst", "usage.nope", "harness.statu", "ssh.nope", "issue.lst", "session.",
                         "hello.x",
                         // served by the connection, never by the table's handlers
                         "pty.open", "net.connect"};
  for (const char* n : names)
    EXPECT_EQ(line(n, R"({"a":1})"), error_line(-32601, std::string("unknown method: ") + n)) << n;
  // The empty text ends right after the colon and blank.
  EXPECT_EQ(line(""), R"({"id":7,"error":{"code":-32601,"message":"unknown method: "}})");
  // The id is always the request's.
  EXPECT_EQ(call("nope", "", 18446744073709551615u).id, 18446744073709551615u);
}

TEST_F(RpcTest, UnknownVerbsOfBuiltAreasAnswerUnknownMethod) {
  EXPECT_EQ(line("approval.list"), error_line(-32601, "unknown method: approval.list"));
  EXPECT_EQ(line("approval."), error_line(-32601, "unknown method: approval."));
  EXPECT_EQ(line("port.nope"), error_line(-32601, "unknown method: port.nope"));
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
    auto op = blocking([] { return Outcome::fail(-32099, "own"); });
    auto r = co_await std::move(op);
    co_return r;
  });
  EXPECT_EQ(failed.failure(), (wire::RpcError{-32099, "own"}));
  auto thrown = run([]() -> rt::awaitable<Outcome> {
    auto op = blocking([]() -> Outcome { throw std::runtime_error("disk on fire"); });
    auto r = co_await std::move(op);
    co_return r;
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.failure(), (wire::RpcError{-32000, "blocking task failed: disk on fire"}));
}

}  // namespace
}  // namespace qz::rpc::testing
