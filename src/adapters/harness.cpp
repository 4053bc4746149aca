#include "adapters/harness.hpp"

#include <cstdlib>

#include "support/text.hpp"

namespace qz::adapters::harness {

const HarnessDef* setup_row(std::string_view text) {
  if (const HarnessDef* d = agents::find(text)) return d;
  if (text == "codex") return &agents::codex::DEF;
  if (text == "opencode") return &agents::opencode::DEF;
  if (text == "claude_code") return &agents::claude::DEF;
  return nullptr;
}

std::optional<ResolvedAgent> resolve_agent(std::string_view text) {
  if (text.size() > 4 && text.substr(0, 4) == "acp:") return ResolvedAgent{Harness::acp, std::string(text.substr(4))};
  if (const HarnessDef* d = agents::find(text)) {
    if (d->registry() != nullptr) return ResolvedAgent{Harness::acp, std::string(text)};
    return ResolvedAgent{*d->native(), std::nullopt};
  }
  if (text == "codex") return ResolvedAgent{Harness::codex, std::nullopt};
  if (text == "opencode") return ResolvedAgent{Harness::opencode, std::nullopt};
  if (text == "claude_code" || text == "claude") return ResolvedAgent{Harness::claude_code, std::nullopt};
  return std::nullopt;
}

std::optional<std::string> session_agent(Harness h, const std::optional<std::string>& agent) {
  if (h != Harness::acp) return std::nullopt;
  if (agent) return agent;
  const char* env = std::getenv("ACP_AGENT_CMD");
  if (env != nullptr && text::is_valid_utf8(env)) return std::string(env);
  return std::string("claude-code-acp");
}

std::string acp_agent_command(std::string_view agent) {
  const HarnessDef* d = agents::find(agent);
  if (d == nullptr || d->registry() == nullptr) return std::string(agent);
  std::string out;
  for (std::string_view word : d->registry()->launch) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string agent_id(Harness h, const std::optional<std::string>& agent) {
  switch (h) {
    case Harness::codex: return "codex";
    case Harness::opencode: return "opencode";
    case Harness::claude_code: return "claude";
    case Harness::acp: break;
  }
  if (!agent) return "claude-code-acp";
  const HarnessDef* d = agents::find(*agent);
  if (d != nullptr && d->registry() != nullptr) return *agent;
  return "acp:" + *agent;
}

std::optional<Harness> parse(std::string_view text) {
  if (text == "claude") return Harness::claude_code;
  if (text == "codex") return Harness::codex;
  if (text == "opencode") return Harness::opencode;
  if (text == "claude_code") return Harness::claude_code;
  if (text == "acp") return Harness::acp;
  return std::nullopt;
}

std::string collab_tool_name(Harness h, std::string_view server, std::string_view tool) {
  std::string out;
  switch (h) {
    case Harness::codex:
    case Harness::claude_code:
      out.append("mcp__").append(server).append("__").append(tool);
      break;
    case Harness::opencode:
      out.append(server).append("_").append(tool);
      break;
    case Harness::acp:
      // ACP agents name MCP tools their own ways: a phrase for use inside a sentence.
      out.append("the ").append(tool).append(" tool on the ").append(server).append(" MCP server");
      break;
  }
  return out;
}

std::vector<std::string> token_usage_agent_ids() {
  std::vector<std::string> out;
  for (const HarnessDef* d : HARNESSES)
    if (d->listed && d->native()) out.emplace_back(d->id);
  return out;
}

}  // namespace qz::adapters::harness

namespace qz::adapters::paths {

std::vector<std::string> one(std::string_view path) {
  if (text::trim(path).empty()) return {};
  return {std::string(path)};
}

}  // namespace qz::adapters::paths
