#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "adapters/acp/adapter.hpp"
#include "adapters/adapter.hpp"
#include "adapters/agents/claude/adapter.hpp"
#include "adapters/agents/codex/adapter.hpp"
#include "adapters/agents/opencode/adapter.hpp"
#include "adapters/harness.hpp"
#include "adapters/harness_runtime.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters {
namespace {

using protocol::ids::Harness;
using protocol::session::ModelCatalog;
using protocol::session::ModelOption;

// Implements only what every adapter must; everything else keeps the interface's defaults. `stop_error`
// makes stop fail (the OpenCode server's adapter in the probe tests).
class BareAdapter : public Adapter {
 public:
  std::atomic<int> stops{0};
  std::optional<std::string> stop_error;

  rt::awaitable<Result<Handle>> start(SessionSpec) override { co_return Handle(std::make_unique<Handle::ClaudeHandle>()); }
  rt::awaitable<Result<Handle>> resume(SessionSpec, std::string) override { co_return Error("no"); }
  rt::awaitable<Result<Handle>> fork(SessionSpec, std::string) override { co_return Error("no"); }
  rt::awaitable<Result<std::string>> prompt(HandlePtr, ContentBlocks) override { co_return std::string("t-1"); }
  rt::awaitable<Result<void>> steer(HandlePtr, ContentBlocks) override { co_return ok(); }
  rt::awaitable<Result<void>> interrupt(HandlePtr, bool) override { co_return ok(); }
  rt::awaitable<Result<void>> respond(HandlePtr, std::string, protocol::approvals::ApprovalDecision) override {
    co_return ok();
  }
  rt::awaitable<Result<void>> set_model(HandlePtr, std::string) override { co_return ok(); }
  rt::awaitable<Result<void>> set_effort(HandlePtr, std::string) override { co_return ok(); }
  protocol::session::Capabilities capabilities(const Handle&) const override { return {}; }
  EventStream events(Handle&) override { return EventSink::create().second; }
  rt::awaitable<Result<void>> shutdown(HandlePtr) override { co_return ok(); }
  rt::awaitable<Result<void>> stop() override {
    ++stops;
    if (stop_error) co_return Error(*stop_error);
    co_return ok();
  }
};

// The operations left to the interface, as a caller on the runtime sees them.
class AdapterDefaults : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  ~AdapterDefaults() override { runtime.shutdown(); }
};

TEST_F(AdapterDefaults, UnsupportedOperationsAnswerTheirExactText) {
  auto adapter = std::make_shared<BareAdapter>();
  auto handle = std::make_shared<Handle>(std::make_unique<Handle::ClaudeHandle>());
  Adapter& a = *adapter;
  const std::pair<std::string, Result<void>> cases[] = {
      {"rewind", rt::block_on(runtime, a.rewind(handle, "t-1"))},
      {"set_goal", rt::block_on(runtime, a.set_goal(handle, "ship it"))},
      {"clear_goal", rt::block_on(runtime, a.clear_goal(handle))},
  };
  for (const auto& [op, r] : cases) {
    ASSERT_FALSE(r.ok()) << op;
    EXPECT_EQ(r.error().kind(), ErrorKind::unsupported);
    EXPECT_EQ(r.error().message(), op + " is not supported by this adapter");
    EXPECT_EQ(Unsupported::find(r.error()), Unsupported{op});
  }
  auto title = rt::block_on(runtime, a.generate_title(handle, "fix the build"));
  ASSERT_FALSE(title.ok());
  EXPECT_EQ(title.error().to_string(), "generate_title is not supported by this adapter");

  EXPECT_TRUE(rt::block_on(runtime, a.stop()).ok());
  EXPECT_TRUE(a.alive());
  EXPECT_FALSE(a.busy_in_background(*handle));
  EXPECT_EQ(a.harness_session_id(*handle), std::nullopt);
}

TEST(Unsupported, SurvivesContextsAndIsNotMistaken) {
  Error e = Unsupported{"rewind"}.error();
  e.context("rewinding session s-1").context("rpc session.rewind");
  EXPECT_EQ(e.kind(), ErrorKind::unsupported);
  // The engine answers with the display text, not the chain.
  EXPECT_EQ(e.message(), "rewind is not supported by this adapter");
  EXPECT_EQ(e.to_string(), "rpc session.rewind: rewinding session s-1: rewind is not supported by this adapter");
  EXPECT_EQ(Unsupported::find(e)->operation, "rewind");

  EXPECT_EQ(Unsupported{"rewind"}.debug(), R"(Unsupported { operation: "rewind" })");
  EXPECT_EQ(Unsupported{"a \"b\""}.debug(), R"(Unsupported { operation: "a \"b\"" })");
  // An operation text with its own words keeps them whole.
  std::string long_op = "acp resume (the agent advertises neither sessionCapabilities.resume nor loadSession)";
  EXPECT_EQ(Unsupported::find(Unsupported{long_op}.error())->operation, long_op);

  // An operation whose own text ends like the display form comes back whole.
  const std::string tricky = "x is not supported by this adapter";
  EXPECT_EQ(Unsupported::find(Unsupported{tricky}.error())->operation, tricky);
  EXPECT_EQ(Unsupported::find(Unsupported{""}.error())->operation, "");
  // The text alone is not an Unsupported, whatever its kind.
  EXPECT_FALSE(Unsupported::find(Error(ErrorKind::unsupported, "rewind is not supported by this adapter")));
  EXPECT_FALSE(Unsupported::find(Error("rewind is not supported by this adapter")));
  EXPECT_FALSE(Unsupported::find(Error(ErrorKind::unavailable, "rewind is not supported by this adapter")));
  EXPECT_FALSE(Unsupported::find(Error(ErrorKind::io, "disk full")));
}

TEST(Handle, ChildProcessPerFamily) {
  auto codex = std::make_unique<Handle::CodexHandle>();
  codex->guard = {4242, 4242};
  EXPECT_EQ(Handle(std::move(codex)).child_process(), (ChildProcessInfo{{"codex", "app-server"}, 4242, 4242}));

  auto acp = std::make_unique<Handle::AcpHandle>();
  acp->agent_cmd = "npx   -y\t @acme/agent ";
  acp->guard = {77, 70};
  EXPECT_EQ(Handle(std::move(acp)).child_process(), (ChildProcessInfo{{"npx", "-y", "@acme/agent"}, 77, 70}));

  EXPECT_EQ(Handle(std::make_unique<Handle::ClaudeHandle>()).child_process(), std::nullopt);
  EXPECT_EQ(Handle(std::make_unique<Handle::OpencodeHandle>()).child_process(), std::nullopt);
}

TEST(Handle, AnotherFamilysHandleIsABrokenInvariant) {
  Handle claude(std::make_unique<Handle::ClaudeHandle>());
  EXPECT_EQ(claude.family(), Harness::claude_code);
  EXPECT_NO_THROW(claude.claude());
  auto message_of = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const BrokenInvariant& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message_of([&] { claude.codex(); }), "CodexAdapter trait methods are only ever called with a Handle::Codex");
  EXPECT_EQ(message_of([&] { claude.acp(); }), "AcpAdapter trait methods are only ever called with a Handle::Acp");
  EXPECT_EQ(message_of([&] { claude.opencode(); }),
            "OpencodeAdapter trait methods are only ever called with a Handle::Opencode");
  Handle codex(std::make_unique<Handle::CodexHandle>());
  EXPECT_EQ(message_of([&] { codex.claude(); }), "ClaudeAdapter trait methods are only ever called with a Handle::Claude");
  // A handle moved from holds nothing any more; using it is the same programming error.
  Handle moved = std::move(codex);
  EXPECT_EQ(moved.family(), Harness::codex);
  EXPECT_NE(message_of([&] { codex.codex(); }), "");
}

TEST(SessionSpec, CarriesCollabOnlyForTheExactName) {
  auto server = [](std::string name) { return McpServerSpec{std::move(name), "/usr/bin/qz", {"mcp"}, {}}; };
  using session_spec::carries_collab;
  EXPECT_FALSE(carries_collab({}));
  EXPECT_TRUE(carries_collab({server("quillory")}));
  EXPECT_TRUE(carries_collab({server("github"), server("quillory"), server("fs")}));
  for (const char* near : {"Quillory", "QUILLORY", "quillory2", " quillory", "quillor", ""})
    EXPECT_FALSE(carries_collab({server(near)})) << near;
}

// ---- building runtimes and probing catalogs through stand-in families

struct Calls {
  std::mutex m;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard l(m);
    seen.push_back(std::move(s));
  }
};

class HarnessRuntime : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<BareAdapter> server = std::make_shared<BareAdapter>();
  std::vector<std::string> log_lines;
  std::mutex log_mutex;

  void SetUp() override {
    log::install_for_test("warn", false, [this](std::string_view l) {
      std::lock_guard lock(log_mutex);
      log_lines.emplace_back(l);
    });
  }
  ~HarnessRuntime() override {
    runtime.shutdown();
    log::install_for_test("off", false, nullptr);
  }

  static ModelCatalog catalog(std::string model) { return ModelCatalog{{ModelOption{model, model}}, model, std::nullopt}; }

  harness::Families families(std::optional<std::string> config_error = std::nullopt) {
    harness::Families f;
    auto c = calls;
    f.codex = [c] { c->add("codex new"); return std::make_shared<BareAdapter>(); };
    f.claude_code = [c] { c->add("claude new"); return std::make_shared<BareAdapter>(); };
    f.acp = [c] { c->add("acp new"); return std::make_shared<BareAdapter>(); };
    auto srv = server;
    f.opencode = [c, srv](harness::EnvPairs env, std::optional<RuntimeCollab> collab) -> harness::Async<std::shared_ptr<Adapter>> {
      c->add("opencode serve env=" + std::to_string(env.size()) + " collab=" + (collab ? collab->socket : "none"));
      co_return std::shared_ptr<Adapter>(srv);
    };
    f.opencode_fetch = [c, config_error](std::shared_ptr<Adapter>, std::filesystem::path cwd) -> harness::Async<ModelCatalog> {
      c->add("opencode fetch " + cwd.string());
      if (config_error) co_return Error("GET /config: 500").context(*config_error);
      co_return catalog("oc");
    };
    f.codex_probe = [c](harness::EnvPairs, std::filesystem::path cwd) -> harness::Async<ModelCatalog> {
      c->add("codex probe " + cwd.string());
      co_return catalog("gpt");
    };
    f.acp_probe = [c](std::string cmd, harness::EnvPairs env, std::filesystem::path) -> harness::Async<ModelCatalog> {
      c->add("acp probe [" + cmd + "] env=" + std::to_string(env.size()));
      co_return catalog("acp");
    };
    return f;
  }
};

TEST_F(HarnessRuntime, BuildsEachFamilyAndOnlyOpencodeStartsAServer) {
  auto f = std::make_shared<const harness::Families>(families());
  for (Harness h : {Harness::codex, Harness::claude_code, Harness::acp}) {
    auto r = rt::block_on(runtime, harness::build_runtime(h, {{"K", "V"}}, std::nullopt, f));
    ASSERT_TRUE(r.ok());
    EXPECT_NE(*r, nullptr);
  }
  auto oc = rt::block_on(runtime, harness::build_runtime(Harness::opencode, {{"K", "V"}},
                                                         RuntimeCollab{"secret", "/d/qz.sock", "/d"}, f));
  ASSERT_TRUE(oc.ok());
  EXPECT_EQ(oc->get(), server.get());
  EXPECT_EQ(calls->seen, (std::vector<std::string>{"codex new", "claude new", "acp new",
                                                   "opencode serve env=1 collab=/d/qz.sock"}));
}

TEST_F(HarnessRuntime, FamiliesNotInTheBuildAnswerAClearError) {
  auto empty = std::make_shared<const harness::Families>();
  auto r = rt::block_on(runtime, harness::build_runtime(Harness::codex, {}, std::nullopt, empty));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the codex adapter is not in this build");
  auto p = rt::block_on(runtime, harness::probe_catalog(Harness::claude_code, {}, "/w", std::nullopt, empty));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "the claude_code adapter is not in this build");
}

TEST_F(HarnessRuntime, OpencodeProbeStopsItsServerWhateverTheFetchGave) {
  auto ok_families = std::make_shared<const harness::Families>(families());
  auto r = rt::block_on(runtime, harness::probe_catalog(Harness::opencode, {{"A", "1"}}, "/w", std::nullopt, ok_families));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->default_model, "oc");
  EXPECT_EQ(server->stops, 1);
  // The probe's server never gets the collaboration plugin.
  EXPECT_EQ(calls->seen.front(), "opencode serve env=1 collab=none");

  auto failing = std::make_shared<const harness::Families>(families("reading opencode config"));
  auto e = rt::block_on(runtime, harness::probe_catalog(Harness::opencode, {}, "/w", std::nullopt, failing));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "reading opencode config: GET /config: 500");
  EXPECT_EQ(server->stops, 2);

  // A failing stop is logged and leaves the result alone.
  server->stop_error = "kill failed";
  auto s = rt::block_on(runtime, harness::probe_catalog(Harness::opencode, {}, "/w", std::nullopt, ok_families));
  ASSERT_TRUE(s.ok());
  std::lock_guard lock(log_mutex);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_NE(log_lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(log_lines[0].find("opencode: catalog probe stop failed: kill failed"), std::string::npos);
}

TEST_F(HarnessRuntime, AcpProbeRunsTheAgentsCommand) {
  auto f = std::make_shared<const harness::Families>(families());
  unsetenv("ACP_AGENT_CMD");
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"claude-code-acp", "acp probe [claude-agent-acp] env=1"},  // a built-in agent: its launch words
      {"my-agent --stdio", "acp probe [my-agent --stdio] env=1"},  // unknown to the table: the id itself
      {std::nullopt, "acp probe [claude-agent-acp] env=1"},        // no id, no ACP_AGENT_CMD: the default agent
  };
  for (const auto& [agent, expected] : cases) {
    calls->seen.clear();
    auto r = rt::block_on(runtime, harness::probe_catalog(Harness::acp, {{"K", "V"}}, "/w", agent, f));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(calls->seen, std::vector<std::string>{expected}) << agent.value_or("(none)");
  }
  setenv("ACP_AGENT_CMD", "custom-agent run", 1);
  calls->seen.clear();
  ASSERT_TRUE(rt::block_on(runtime, harness::probe_catalog(Harness::acp, {}, "/w", std::nullopt, f)).ok());
  EXPECT_EQ(calls->seen, std::vector<std::string>{"acp probe [custom-agent run] env=0"});
  unsetenv("ACP_AGENT_CMD");
}

TEST(AcpAgentCommand, BuiltInAgentsRunTheirLaunchWords) {
  EXPECT_EQ(harness::acp_agent_command("claude-code-acp"), "claude-agent-acp");
  EXPECT_EQ(harness::acp_agent_command("codex"), "codex");  // a native row has no launch words
  EXPECT_EQ(harness::acp_agent_command("npx some-agent"), "npx some-agent");
  EXPECT_EQ(harness::acp_agent_command(""), "");
}

}  // namespace
}  // namespace qz::adapters
