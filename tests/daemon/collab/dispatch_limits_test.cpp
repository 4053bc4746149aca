// The running-children limit of dispatch, on a real engine's chats: which chats count under an authority
// (children of children do, the root itself and idle or archived chats do not), and who is held to the
// limit (a chat's agent is, the user is not, nor a repeat whose chat is gone).

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/collab/parts_over.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/dispatch/dispatch.hpp"
#include "daemon/engine/fixture.hpp"

namespace qz::collab::dispatch {
namespace {

using protocol::ids::SessionState;
using Kind = access::Principal::Kind;

class DispatchLimits : public engine::testing::EngineTest {
 protected:
  DispatchLimits() {
    std::ofstream(dir.path() / "machine.id") << "m-1\n";
    std::ofstream(dir.path() / "collab.json")
        << R"({"enabled":true,"max_children":2,"default_workspace":"shared","external":"ask","global_access":false})";
    collab = std::make_shared<Collab>(dir.path(), std::make_shared<engine::LinkTokens>());
    parts = testing::parts_over(collab, engine, db);
  }

  // A loaded chat launched by `parent` (none: a root), in `state`.
  void chat(const std::string& id, std::optional<std::string> parent, SessionState state, bool archived = false) {
    auto s = load(id);
    s->update_meta([&](protocol::session::SessionMeta& m) {
      if (parent) m.parent = protocol::session::ParentRef{"m-1", "here", *parent, "claude", "t"};
      m.state = state;
      m.archived = archived;
    });
  }

  std::string refusal(Kind kind, const std::string& caller) {
    access::Principal p{kind, *engine->chats().table().get_session(caller), {}, {}};
    protocol::params::CollabDispatchParams request;
    request.agent_id = "nope";  // past the limit, the dispatch stops at the agent
    request.prompt = "work";
    auto e = parts;
    auto c = collab;
    auto answered = run([e, c, p, request]() -> rt::awaitable<Result<protocol::collab::CollabDispatched, CollabError>> {
      auto op = dispatch(e, c, p, request);
      auto r = co_await std::move(op);
      co_return r;
    });
    if (answered.ok()) return "answered";
    return answered.error().debug();
  }

  std::shared_ptr<Collab> collab;
  PartsPtr parts;
};

TEST_F(DispatchLimits, ChildrenOfChildrenCountAgainstTheRootAndOnlyAgentsAreHeldToTheLimit) {
  chat("s-root", std::nullopt, SessionState::running);
  chat("s-a", "s-root", SessionState::running);
  chat("s-a1", "s-a", SessionState::requires_action);
  chat("s-b", "s-root", SessionState::idle);
  chat("s-c", "s-root", SessionState::running, true);
  chat("s-other", std::nullopt, SessionState::running);
  chat("s-other1", "s-other", SessionState::running);

  struct Case {
    std::string authority;
    std::size_t running;
  };
  for (const auto& c : std::vector<Case>{{"m-1/s-root", 2}, {"m-1/s-other", 1}, {"m-1/s-a", 0}, {"m-2/s-root", 0}}) {
    SCOPED_TRACE(c.authority);
    EXPECT_EQ(running_under(*parts, *collab, c.authority), c.running);
  }

  const std::string full =
      "LimitReached: 2 chats launched under this chat's authority are running (the limit is 2); wait for one to "
      "finish, cancel one, or use an existing chat";
  const std::string past = "InvalidParams: unknown agent `nope`";
  EXPECT_EQ(refusal(Kind::chat, "s-a1"), full);
  EXPECT_EQ(refusal(Kind::chat, "s-root"), full);
  EXPECT_EQ(refusal(Kind::user, "s-a1"), past);
  EXPECT_EQ(refusal(Kind::chat, "s-other1"), past);
  // One of the tree's chats goes idle: the next dispatch passes the limit.
  engine->chats().table().get_daemon_session("s-a1")->update_meta(
      [](protocol::session::SessionMeta& m) { m.state = SessionState::idle; });
  EXPECT_EQ(refusal(Kind::chat, "s-a"), past);
}

}  // namespace
}  // namespace qz::collab::dispatch
