#include "adapters/harness_runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include "adapters/agents/claude/adapter.hpp"
#include "adapters/harness.hpp"
#include "support/log.hpp"

namespace qz::adapters::harness {

namespace {

constexpr std::string_view kTarget = "qz::adapters::harness";

Error not_in_build(Harness family) {
  return Error(ErrorKind::unavailable, "the " + std::string(protocol::ids::harness_name(family)) + " adapter is not in this build");
}

Async<ModelCatalog> probe_opencode(EnvPairs env, std::filesystem::path cwd, std::shared_ptr<const Families> f) {
  if (!f->opencode || !f->opencode_fetch) co_return not_in_build(Harness::opencode);
  // Its own server, not a shared one, and without the collaboration plugin.
  auto server = co_await f->opencode(std::move(env), std::nullopt);
  if (!server.ok()) co_return std::move(server).error();
  auto catalog = co_await f->opencode_fetch(*server, std::move(cwd));
  auto stopped = co_await (*server)->stop();
  if (!stopped.ok())
    log::warn(kTarget, "opencode: catalog probe stop failed: " + stopped.error().to_string());
  co_return catalog;
}

}  // namespace

std::shared_ptr<const Families> make_builtin_families() {
  namespace claude = agents::claude::adapter;
  // One probe cache for every Claude Code adapter of this record and its probe.
  claude::Options options;
  auto f = std::make_shared<Families>();
  f->claude_code = [options] { return std::make_shared<claude::ClaudeAdapter>(options); };
  f->claude_probe = [options](EnvPairs env, std::filesystem::path cwd) -> Async<ModelCatalog> {
    claude::ClaudeAdapter claude(options);
    auto r = co_await claude.probe_catalog(std::move(env), std::move(cwd));
    co_return r;
  };
  return f;
}

Async<std::shared_ptr<Adapter>> build_runtime(Harness family, EnvPairs env, std::optional<RuntimeCollab> collab,
                                              std::shared_ptr<const Families> f) {
  const std::function<std::shared_ptr<Adapter>()>* make = nullptr;
  switch (family) {
    case Harness::codex: make = &f->codex; break;
    case Harness::claude_code: make = &f->claude_code; break;
    case Harness::acp: make = &f->acp; break;
    case Harness::opencode: {
      if (!f->opencode) co_return not_in_build(family);
      auto server = co_await f->opencode(std::move(env), std::move(collab));
      co_return server;
    }
  }
  if (make == nullptr || !*make) co_return not_in_build(family);
  co_return (*make)();
}

Async<ModelCatalog> probe_catalog(Harness family, EnvPairs env, std::filesystem::path cwd,
                                  std::optional<std::string> agent, std::shared_ptr<const Families> f) {
  // The probe is chosen first and awaited once (awaitables start only when awaited).
  std::optional<Async<ModelCatalog>> probe;
  switch (family) {
    case Harness::codex:
      if (f->codex_probe) probe.emplace(f->codex_probe(std::move(env), std::move(cwd)));
      break;
    case Harness::claude_code:
      if (f->claude_probe) probe.emplace(f->claude_probe(std::move(env), std::move(cwd)));
      break;
    case Harness::opencode:
      probe.emplace(probe_opencode(std::move(env), std::move(cwd), f));
      break;
    case Harness::acp:
      if (f->acp_probe)
        probe.emplace(f->acp_probe(acp_agent_command(*session_agent(Harness::acp, agent)), std::move(env), std::move(cwd)));
      break;
  }
  if (!probe) co_return not_in_build(family);
  auto result = co_await std::move(*probe);
  co_return result;
}

}  // namespace qz::adapters::harness
