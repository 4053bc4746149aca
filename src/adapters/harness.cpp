#include "adapters/harness.hpp"

#include "adapters/family.hpp"
#include "support/text.hpp"

namespace qz::adapters::harness {

namespace {

// The row launched by the native family that `text` names.
const HarnessDef* native_row_named(std::string_view text) {
  const Family* f = family::named(text);
  if (f == nullptr) return nullptr;
  for (const HarnessDef* d : agents::table())
    if (d->native() == f->harness()) return d;
  return nullptr;
}

}  // namespace

const HarnessDef* setup_row(std::string_view text) {
  if (const HarnessDef* d = agents::find(text)) return d;
  return native_row_named(text);
}

ResolvedAgent run_by(const HarnessDef& row) {
  if (auto native = row.native()) return ResolvedAgent{*native, std::nullopt};
  return ResolvedAgent{Harness::acp, std::string(row.id)};
}

std::optional<ResolvedAgent> resolve_agent(std::string_view text) {
  if (text.size() > 4 && text.substr(0, 4) == "acp:") return ResolvedAgent{Harness::acp, std::string(text.substr(4))};
  const HarnessDef* d = agents::find(text);
  if (d != nullptr && d->registry() != nullptr) return ResolvedAgent{Harness::acp, std::string(text)};
  if (d == nullptr) d = native_row_named(text);
  if (d == nullptr) return std::nullopt;
  return ResolvedAgent{*d->native(), std::nullopt};
}

std::optional<std::string> session_agent(Harness h, const std::optional<std::string>& agent) {
  return family::of(h).session_agent(agent);
}

std::string agent_id(Harness h, const std::optional<std::string>& agent) { return family::of(h).agent_id(agent); }

std::optional<Harness> parse(std::string_view text) {
  if (const Family* f = family::named(text)) return f->harness();
  return std::nullopt;
}

std::string collab_tool_name(Harness h, std::string_view server, std::string_view tool) {
  return family::of(h).collab_tool_name(server, tool);
}

std::string default_agent_id() {
  for (const auto& f : family::all())
    if (f->runs_by_default()) return f->agent_id(std::nullopt);
  throw BrokenInvariant("no registered family runs by default");
}

std::optional<std::string> read_only_mode(Harness h) { return family::of(h).read_only_mode(); }

std::optional<std::string> catalog_name(std::string_view text) {
  if (const Family* f = family::named(text)) return f->catalog_name();
  return std::nullopt;
}

std::vector<std::string> token_usage_agent_ids() {
  std::vector<std::string> out;
  for (const HarnessDef* d : agents::table())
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
