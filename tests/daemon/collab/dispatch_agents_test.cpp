// Which agents a dispatch may start, by who asks: the user's own client may name any agent command line; an
// agent's token and a linked machine's forwarded request get only built-in agents and the ACP agents the
// user already runs, and a command they name is refused before anything is spawned.

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/harness_runtime.hpp"
#include "daemon/harness/registry/resolve.hpp"
#include "daemon/collab/parts_over.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/dispatch/dispatch.hpp"
#include "daemon/engine/fixture.hpp"

namespace qz::collab::dispatch {
namespace {

namespace fs = std::filesystem;
using adapters::harness::ResolvedAgent;
using protocol::ids::Harness;
using Kind = access::Principal::Kind;

TEST(AgentsSetUp, OnlyCommandsAChatOfTheUsersRunsResolveForOtherCallers) {
  protocol::session::SessionMeta mine;
  mine.id = "s-mine";
  mine.harness = Harness::acp;
  mine.agent = "my-agent --fast";
  protocol::session::SessionMeta codex;
  codex.id = "s-codex";
  const std::vector<protocol::session::SessionMeta> chats = {mine, codex};

  struct Case {
    std::string id;
    std::optional<ResolvedAgent> resolved;  // none: refused as unknown
  };
  const std::vector<Case> cases = {
      {"codex", ResolvedAgent{Harness::codex, std::nullopt}},
      {"claude", ResolvedAgent{Harness::claude_code, std::nullopt}},
      {"opencode", ResolvedAgent{Harness::opencode, std::nullopt}},
      {"goose", ResolvedAgent{Harness::acp, std::string("goose")}},
      {"acp:goose", ResolvedAgent{Harness::acp, std::string("goose")}},
      {"claude-code-acp", ResolvedAgent{Harness::acp, std::string("claude-code-acp")}},
      {"acp:my-agent --fast", ResolvedAgent{Harness::acp, std::string("my-agent --fast")}},
      // A command no chat runs, a near miss of one that does, and a native family's name as a command.
      {"acp:sh -c id", std::nullopt},
      {"acp:my-agent --fast --yolo", std::nullopt},
      {"acp:my-agent", std::nullopt},
      {"acp:codex", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = agent_registry::resolve_set_up(c.id, chats);
    if (!c.resolved) {
      ASSERT_FALSE(r.ok()) << c.id;
      EXPECT_EQ(r.error().message(), "unknown agent `" + c.id + "`");
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_params);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.error().message();
    EXPECT_EQ(r.value(), *c.resolved) << c.id;
  }
  // With no chat at all, a named command never resolves; the user's own resolution still takes it.
  EXPECT_FALSE(agent_registry::resolve_set_up("acp:my-agent --fast", {}).ok());
  EXPECT_TRUE(agent_registry::resolve("acp:my-agent --fast").ok());
}

// The built-in families, so that a chat's agent command is really started.
struct BuiltInFamilies : engine::HarnessPort {
  std::shared_ptr<const adapters::harness::Families> families() override {
    return adapters::harness::make_builtin_families();
  }
};

class DispatchAgents : public engine::testing::EngineTest {
 protected:
  DispatchAgents()
      : EngineTest([](const fs::path&, std::shared_ptr<core::db::Db>) {
          engine::Ports ports;
          ports.harness = std::make_shared<BuiltInFamilies>();
          return ports;
        }) {
    std::ofstream(dir.path() / "machine.id") << "m-1\n";
    std::ofstream(dir.path() / "collab.json")
        << R"({"enabled":true,"max_children":8,"default_workspace":"shared","external":"ask","global_access":false})";
    collab = std::make_shared<Collab>(dir.path(), std::make_shared<engine::LinkTokens>());
    parts = testing::parts_over(collab, engine, db);
    fs::create_directories(dir.path() / "proj");
    load("s-caller");
  }

  // Dispatches `agent_id` into the project folder as `kind`; the answer's error text, or "answered".
  std::string dispatch_as(Kind kind, const std::string& agent_id) {
    access::Principal p;
    p.kind = kind;
    if (kind == Kind::remote) {
      p.handle = "m-2/s-far";
      p.machine = "m-2";
    } else {
      p.meta = *engine->chats().table().get_session("s-caller");
    }
    protocol::params::CollabDispatchParams request;
    request.agent_id = agent_id;
    request.prompt = "work";
    request.folder = (dir.path() / "proj").string();
    if (kind == Kind::remote) request.via = protocol::session::ParentRef{"m-2", "far", "s-far", "claude", "t"};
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

TEST_F(DispatchAgents, ACommandNamedByAnAgentOrALinkedMachineIsRefusedBeforeItRuns) {
  for (Kind kind : {Kind::chat, Kind::remote}) {
    const fs::path ran = dir.path() / ("ran-" + std::to_string(static_cast<int>(kind)));
    const std::string agent = "acp:touch " + ran.string();
    SCOPED_TRACE(agent);
    EXPECT_EQ(dispatch_as(kind, agent), "InvalidParams: unknown agent `" + agent + "`");
    EXPECT_FALSE(fs::exists(ran));
  }
  // The user's own client names what it likes: the command runs (and, being no ACP agent, fails to start).
  const fs::path ran = dir.path() / "ran-by-user";
  EXPECT_NE(dispatch_as(Kind::user, "acp:touch " + ran.string()), "answered");
  EXPECT_TRUE(eventually([&] { return fs::exists(ran); }));
}

}  // namespace
}  // namespace qz::collab::dispatch
