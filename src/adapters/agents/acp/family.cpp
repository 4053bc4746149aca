#include "adapters/agents/acp/family.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdlib>

#include "adapters/agents/acp/adapter.hpp"
#include "adapters/agents/def.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::acp {

namespace {

constexpr std::string_view kDefaultAgent = "claude-code-acp";

// The built-in agent `id` names when it runs over ACP; null otherwise.
const HarnessDef* builtin_row(std::string_view id) {
  const HarnessDef* d = agents::find(id);
  return d != nullptr && d->registry() != nullptr ? d : nullptr;
}

}  // namespace

std::string agent_command(std::string_view agent) {
  const HarnessDef* d = builtin_row(agent);
  if (d == nullptr) return std::string(agent);
  std::string out;
  for (std::string_view word : d->registry()->launch) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string AcpFamily::agent_id(const std::optional<std::string>& agent) const {
  if (!agent) return std::string(kDefaultAgent);
  if (builtin_row(*agent)) return *agent;
  return "acp:" + *agent;
}

std::string AcpFamily::collab_tool_name(std::string_view server, std::string_view tool) const {
  // ACP agents name MCP tools their own ways: a phrase for use inside a sentence.
  std::string out = "the ";
  out.append(tool).append(" tool on the ").append(server).append(" MCP server");
  return out;
}

std::optional<std::string> AcpFamily::session_agent(const std::optional<std::string>& requested) const {
  if (requested) return requested;
  const char* env = std::getenv("ACP_AGENT_CMD");
  if (env != nullptr && text::is_valid_utf8(env)) return std::string(env);
  return std::string(kDefaultAgent);
}

bool AcpFamily::runs_named_command(const std::optional<std::string>& agent) const {
  return agent && !builtin_row(*agent);
}

std::optional<std::string> AcpFamily::needs_terminal(const std::optional<std::string>& agent) const {
  if (!runs_named_command(agent)) return std::nullopt;
  return "an unlisted ACP agent command is turned off on this gateway (--no-terminal)";
}

Family::Launch AcpFamily::launch(const std::optional<std::string>& agent) const {
  if (!agent) return {};
  if (builtin_row(*agent)) return {agent_command(*agent), *agent};
  return {*agent, std::nullopt};
}

auto AcpFamily::probe_catalog(EnvPairs env, std::filesystem::path cwd, std::optional<std::string> agent) const
    -> Async<ModelCatalog> {
  auto probing = probe_agent(agent_command(*session_agent(agent)), std::move(env), std::move(cwd));
  auto catalog = co_await std::move(probing);
  co_return catalog;
}

auto AcpFamily::probe_agent(std::string command, EnvPairs env, std::filesystem::path cwd) const -> Async<ModelCatalog> {
  adapter::AcpAdapter probe({}, reaps_);
  auto probing = probe.probe_catalog(std::move(command), std::move(env), std::move(cwd));
  auto catalog = co_await std::move(probing);
  co_return catalog;
}

auto AcpFamily::make_adapter(EnvPairs, std::optional<RuntimeCollab>) const -> Async<std::shared_ptr<Adapter>> {
  co_return std::shared_ptr<Adapter>(std::make_shared<adapter::AcpAdapter>(adapter::Timings{}, reaps_));
}

std::shared_ptr<const Family> make_family() { return std::make_shared<const AcpFamily>(); }

}  // namespace qz::adapters::agents::acp
