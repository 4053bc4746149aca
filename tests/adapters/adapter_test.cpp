#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "adapters/adapter.hpp"
#include "adapters/agents/acp/adapter.hpp"
#include "adapters/agents/acp/family.hpp"
#include "adapters/agents/claude/adapter.hpp"
#include "adapters/agents/codex/adapter.hpp"
#include "adapters/agents/opencode/adapter.hpp"
#include "adapters/agents/opencode/family.hpp"
#include "adapters/family.hpp"
#include "adapters/harness.hpp"
#include "adapters/harness_runtime.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters {
namespace {

using protocol::ids::Harness;
using protocol::session::ModelCatalog;
using protocol::session::ModelOption;

// A handle that keeps every default of the base.
struct BareHandle : Handle {};

// Implements only what every adapter must; everything else keeps the interface's defaults. `stop_error`
// makes stop fail (the OpenCode server's adapter in the probe tests).
class BareAdapter : public Adapter {
 public:
  std::atomic<int> stops{0};
  std::optional<std::string> stop_error;

  rt::awaitable<Result<HandlePtr>> start(SessionSpec) override { co_return HandlePtr(std::make_shared<BareHandle>()); }
  rt::awaitable<Result<HandlePtr>> resume(SessionSpec, std::string) override { co_return Error("no"); }
  rt::awaitable<Result<HandlePtr>> fork(SessionSpec, std::string) override { co_return Error("no"); }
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
  HandlePtr handle = std::make_shared<BareHandle>();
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

TEST(Handle, ChildProcessAndRootPerFamily) {
  using agents::acp::adapter::AcpHandle;
  using agents::claude::adapter::ClaudeHandle;
  using agents::codex::adapter::CodexHandle;
  using agents::opencode::adapter::OpencodeHandle;
  CodexHandle codex;
  codex.guard = {4242, 4242};
  EXPECT_EQ(codex.child_process(), (ChildProcessInfo{{"codex", "app-server"}, 4242, 4242}));
  EXPECT_EQ(codex.root_pid(), 4242u);
  EXPECT_EQ(codex.harness_pid(), 4242u);

  AcpHandle acp;
  acp.agent_cmd = "npx   -y\t @acme/agent ";
  acp.guard = {77, 70};
  EXPECT_EQ(acp.child_process(), (ChildProcessInfo{{"npx", "-y", "@acme/agent"}, 77, 70}));
  EXPECT_EQ(acp.root_pid(), 77u);
  EXPECT_EQ(acp.harness_pid(), 77u);

  // Claude Code's child stays out of the process table but is the root of the chat's processes.
  ClaudeHandle claude;
  EXPECT_EQ(claude.child_process(), std::nullopt);
  EXPECT_EQ(claude.root_pid(), std::nullopt);
  claude.pid = 31;
  EXPECT_EQ(claude.root_pid(), 31u);
  EXPECT_EQ(claude.harness_pid(), 31u);

  // An OpenCode chat runs in the shared server: nothing of its own.
  OpencodeHandle opencode;
  EXPECT_EQ(opencode.child_process(), std::nullopt);
  EXPECT_EQ(opencode.root_pid(), std::nullopt);
  // Its harness is the shared server (tested against the real one), unknown without a server.
  EXPECT_EQ(opencode.harness_pid(), std::nullopt);
  // A recorded child that has no pid yet is no root.
  EXPECT_EQ(CodexHandle().root_pid(), std::nullopt);
}

TEST(Handle, AnotherAdaptersHandleIsABrokenInvariant) {
  using agents::claude::adapter::ClaudeHandle;
  using agents::codex::adapter::CodexHandle;
  ClaudeHandle claude;
  Handle& as_base = claude;
  EXPECT_EQ(&own_handle<ClaudeHandle>(as_base, "ClaudeAdapter"), &claude);
  const Handle& as_const = claude;
  EXPECT_EQ(&own_handle<ClaudeHandle>(as_const, "ClaudeAdapter"), &claude);
  try {
    own_handle<CodexHandle>(as_base, "CodexAdapter");
    ADD_FAILURE() << "no BrokenInvariant";
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "CodexAdapter methods are only ever called with a handle it made");
  }
  BareHandle bare;
  EXPECT_THROW(own_handle<ClaudeHandle>(bare, "ClaudeAdapter"), BrokenInvariant);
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

ModelCatalog catalog_of(std::string model) { return ModelCatalog{{ModelOption{model, model}}, model, std::nullopt}; }

// A family whose adapter object and catalog are stand-ins that record each call.
class StandInFamily : public Family {
 public:
  StandInFamily(Harness h, std::string name, std::shared_ptr<Calls> calls)
      : h_(h), name_(std::move(name)), calls_(std::move(calls)) {}
  Harness harness() const override { return h_; }
  Async<std::shared_ptr<Adapter>> make_adapter(EnvPairs, std::optional<RuntimeCollab>) const override {
    calls_->add(name_ + " new");
    co_return std::shared_ptr<Adapter>(std::make_shared<BareAdapter>());
  }
  Async<ModelCatalog> probe_catalog(EnvPairs, std::filesystem::path cwd, std::optional<std::string>) const override {
    calls_->add(name_ + " probe " + cwd.string());
    co_return catalog_of("gpt");
  }

 private:
  Harness h_;
  std::string name_;
  std::shared_ptr<Calls> calls_;
};

// The ACP family with a stand-in agent probe.
class AcpStandIn : public agents::acp::AcpFamily {
 public:
  explicit AcpStandIn(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  Async<std::shared_ptr<Adapter>> make_adapter(EnvPairs, std::optional<RuntimeCollab>) const override {
    calls_->add("acp new");
    co_return std::shared_ptr<Adapter>(std::make_shared<BareAdapter>());
  }

 protected:
  Async<ModelCatalog> probe_agent(std::string command, EnvPairs env, std::filesystem::path) const override {
    calls_->add("acp probe [" + command + "] env=" + std::to_string(env.size()));
    co_return catalog_of("acp");
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// The OpenCode family with a stand-in server and catalog fetch; `config_error` makes the fetch fail.
class OpencodeStandIn : public agents::opencode::OpencodeFamily {
 public:
  OpencodeStandIn(std::shared_ptr<Calls> calls, std::shared_ptr<BareAdapter> server,
                  std::optional<std::string> config_error)
      : calls_(std::move(calls)), server_(std::move(server)), config_error_(std::move(config_error)) {}
  Async<std::shared_ptr<Adapter>> make_adapter(EnvPairs env, std::optional<RuntimeCollab> collab) const override {
    calls_->add("opencode serve env=" + std::to_string(env.size()) + " collab=" + (collab ? collab->socket : "none"));
    co_return std::shared_ptr<Adapter>(server_);
  }

 protected:
  Async<ModelCatalog> fetch_catalog(std::shared_ptr<Adapter>, std::filesystem::path cwd) const override {
    calls_->add("opencode fetch " + cwd.string());
    if (config_error_) co_return Error("GET /config: 500").context(*config_error_);
    co_return catalog_of("oc");
  }

 private:
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<BareAdapter> server_;
  std::optional<std::string> config_error_;
};

class HarnessRuntime : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<BareAdapter> server = std::make_shared<BareAdapter>();
  std::vector<std::string> log_lines;
  std::mutex log_mutex;
  std::optional<log::ScopedTestSink> log_sink;

  void SetUp() override {
    log_sink.emplace("warn", [this](std::string_view l) {
      std::lock_guard lock(log_mutex);
      log_lines.emplace_back(l);
    });
  }
  ~HarnessRuntime() override {
    runtime.shutdown();
    log_sink.reset();
  }

  std::shared_ptr<const harness::Families> families(std::optional<std::string> config_error = std::nullopt) {
    return std::make_shared<const harness::Families>(std::vector<std::shared_ptr<const Family>>{
        std::make_shared<StandInFamily>(Harness::codex, "codex", calls),
        std::make_shared<StandInFamily>(Harness::claude_code, "claude", calls),
        std::make_shared<AcpStandIn>(calls),
        std::make_shared<OpencodeStandIn>(calls, server, std::move(config_error)),
    });
  }
};

TEST_F(HarnessRuntime, BuildsEachFamilyAndOnlyOpencodeStartsAServer) {
  auto f = families();
  for (Harness h : {Harness::codex, Harness::claude_code, Harness::acp}) {
    auto r = rt::block_on(runtime, harness::build_runtime(h, {{"K", "V"}}, std::nullopt, f));
    ASSERT_TRUE(r.ok());
    EXPECT_NE(*r, nullptr);
  }
  auto oc = rt::block_on(
      runtime, harness::build_runtime(Harness::opencode, {{"K", "V"}}, RuntimeCollab{"secret", "/d/qz.sock", "/d"}, f));
  ASSERT_TRUE(oc.ok());
  EXPECT_EQ(oc->get(), server.get());
  EXPECT_EQ(calls->seen,
            (std::vector<std::string>{"codex new", "claude new", "acp new", "opencode serve env=1 collab=/d/qz.sock"}));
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
  auto ok_families = families();
  auto r =
      rt::block_on(runtime, harness::probe_catalog(Harness::opencode, {{"A", "1"}}, "/w", std::nullopt, ok_families));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->default_model, "oc");
  EXPECT_EQ(server->stops, 1);
  // The probe's server never gets the collaboration plugin.
  EXPECT_EQ(calls->seen.front(), "opencode serve env=1 collab=none");

  auto failing = families("reading opencode config");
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
  auto f = families();
  unsetenv("ACP_AGENT_CMD");
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"claude-code-acp", "acp probe [claude-agent-acp] env=1"},   // a built-in agent: its launch words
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
  EXPECT_EQ(agents::acp::agent_command("claude-code-acp"), "claude-agent-acp");
  EXPECT_EQ(agents::acp::agent_command("codex"), "codex");  // a native row has no launch words
  EXPECT_EQ(agents::acp::agent_command("npx some-agent"), "npx some-agent");
  EXPECT_EQ(agents::acp::agent_command(""), "");
}

// What each registered family answers without a live chat, family by family.
TEST(Families, EachRegisteredFamilyAnswersForItself) {
  std::vector<Harness> order;
  for (const auto& f : family::all()) order.push_back(f->harness());
  EXPECT_EQ(order, (std::vector<Harness>{Harness::codex, Harness::opencode, Harness::claude_code, Harness::acp}));

  struct Row {
    Harness h;
    std::vector<std::string_view> names;
    std::optional<std::string> derived;  // from "s-1234"
    bool wire_log, forks_stopped, shares;
    family::Launch launch;  // with no agent
  };
  const Row rows[] = {
      {Harness::codex, {"codex"}, std::nullopt, true, true, false, {std::nullopt, "codex"}},
      {Harness::opencode, {"opencode"}, std::nullopt, false, true, true, {std::nullopt, "opencode"}},
      {Harness::claude_code, {"claude", "claude_code"}, "1234", false, true, false, {std::nullopt, "claude"}},
      {Harness::acp, {"acp"}, std::nullopt, false, false, false, {}},
  };
  for (const auto& r : rows) {
    const Family& f = family::of(r.h);
    SCOPED_TRACE(std::string(protocol::ids::harness_name(r.h)));
    EXPECT_EQ(f.harness(), r.h);
    EXPECT_EQ(f.names(), r.names);
    for (auto name : r.names) EXPECT_EQ(family::named(name), &f);
    EXPECT_EQ(f.derived_session_id("s-1234"), r.derived);
    EXPECT_EQ(f.keeps_session_id_in_wire_log(), r.wire_log);
    EXPECT_EQ(f.forks_when_stopped(), r.forks_stopped);
    EXPECT_EQ(f.shares_adapter(), r.shares);
    EXPECT_EQ(f.launch(std::nullopt), r.launch);
    EXPECT_EQ(f.needs_terminal(std::nullopt), std::nullopt);
  }
  EXPECT_EQ(family::named("Claude"), nullptr);
  EXPECT_EQ(family::named("goose"), nullptr);

  // Codex finds its thread id on a line of the wire log.
  const Family& codex = family::of(Harness::codex);
  EXPECT_EQ(codex.session_id_in_wire_line(R"({"method":"x","params":{"threadId":"th-1"}})"), "th-1");
  EXPECT_EQ(codex.session_id_in_wire_line(R"({"params":{"threadId":""}})"), std::nullopt);
  EXPECT_EQ(family::of(Harness::opencode).session_id_in_wire_line(R"({"params":{"threadId":"th-1"}})"), std::nullopt);

  // An ACP chat runs a built-in agent by its launch words and on its account, anything else as written.
  const Family& acp = family::of(Harness::acp);
  EXPECT_EQ(acp.launch("claude-code-acp"), (family::Launch{"claude-agent-acp", "claude-code-acp"}));
  EXPECT_EQ(acp.launch("my-agent --stdio"), (family::Launch{"my-agent --stdio", std::nullopt}));
  EXPECT_EQ(acp.needs_terminal("claude-code-acp"), std::nullopt);
  EXPECT_EQ(acp.needs_terminal("my-agent --stdio"),
            "an unlisted ACP agent command is turned off on this gateway (--no-terminal)");
}

// What the daemon and the stored files ask of a family: the mode in which its chat only reads, the name its
// probed catalogs are kept under, and which one family's agent a chat runs when none is named.
TEST(Families, AnswerWhatOtherPartsAsk) {
  struct Row {
    Harness h;
    std::optional<std::string> read_only;
    std::string catalog;
    bool by_default;
  };
  const Row rows[] = {
      {Harness::codex, "read-only", "codex", true},
      {Harness::opencode, "plan", "opencode", false},
      {Harness::claude_code, "plan", "claude", false},
      {Harness::acp, std::nullopt, "acp", false},
  };
  ASSERT_EQ(family::all().size(), std::size(rows));
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(protocol::ids::harness_name(r.h)));
    const Family& f = family::of(r.h);
    EXPECT_EQ(f.read_only_mode(), r.read_only);
    EXPECT_EQ(harness::read_only_mode(r.h), r.read_only);
    EXPECT_EQ(f.catalog_name(), r.catalog);
    EXPECT_EQ(f.runs_by_default(), r.by_default);
  }
  EXPECT_EQ(harness::default_agent_id(), "codex");

  // Every name of a family keeps its catalogs under the family's one name; other texts name none.
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"codex", "codex"}, {"opencode", "opencode"},      {"claude", "claude"},    {"claude_code", "claude"},
      {"acp", "acp"},     {"claude-code", std::nullopt}, {"goose", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, want] : names) EXPECT_EQ(harness::catalog_name(text), want) << text;
}

}  // namespace
}  // namespace qz::adapters
