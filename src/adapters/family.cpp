/*
 * A family that overrides nothing but `harness()` gets its behaviour from the defaults here, which
 * derive names and accounts from the harness's wire name and the agent table. The functions at the
 * end look families up: `all` builds one sorted list on first use, and `named` and `of` search it.
 * The instances in that list are shared by the whole process, separate from those a direct call to
 * `make_all` returns.
 */
#include "adapters/family.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include "adapters/agents/def.hpp"

namespace qz::adapters::family {

namespace {

// The id of the agent row that launches the family itself, if it has one.
std::optional<std::string_view> own_row_id(Harness h) {
  // The first matching row wins, so the table's order matters if several rows launch the same
  // harness.
  for (const HarnessDef* d : agents::table())
    if (d->native() == h) return d->id;
  return std::nullopt;
}

}  // namespace

Error not_in_build(Harness h) {
  return Error(ErrorKind::unavailable,
               "the " + std::string(protocol::ids::harness_name(h)) + " adapter is not in this build");
}

std::vector<std::string_view> Family::names() const { return {protocol::ids::harness_name(harness())}; }

// Without a row of its own, the family is shown under its wire name, so the result is an id even
// then.
std::string Family::agent_id(const std::optional<std::string>&) const {
  return std::string(own_row_id(harness()).value_or(protocol::ids::harness_name(harness())));
}

// Server "files" and tool "read" give "mcp__files__read"; neither part is escaped.
std::string Family::collab_tool_name(std::string_view server, std::string_view tool) const {
  std::string out = "mcp__";
  out.append(server).append("__").append(tool);
  return out;
}

std::optional<std::string> Family::session_agent(const std::optional<std::string>&) const { return std::nullopt; }

bool Family::runs_named_command(const std::optional<std::string>&) const { return false; }

std::optional<std::string> Family::needs_terminal(const std::optional<std::string>&) const { return std::nullopt; }

// Unlike `agent_id`, this has no fallback to the wire name: without a row, `account_agent` stays
// unset.
Launch Family::launch(const std::optional<std::string>&) const {
  Launch l;
  if (auto id = own_row_id(harness())) l.account_agent = std::string(*id);
  return l;
}

bool Family::runs_by_default() const { return false; }

std::optional<std::string> Family::read_only_mode() const { return std::nullopt; }

std::string Family::catalog_name() const { return std::string(protocol::ids::harness_name(harness())); }

std::optional<std::string> Family::derived_session_id(std::string_view) const { return std::nullopt; }

bool Family::keeps_session_id_in_wire_log() const { return false; }

std::optional<std::string> Family::session_id_in_wire_line(std::string_view) const { return std::nullopt; }

bool Family::forks_when_stopped() const { return true; }

bool Family::shares_adapter() const { return false; }

// The error is the awaited result, not an exception, so callers must check it before using the
// adapter.
auto Family::make_adapter(EnvPairs, std::optional<RuntimeCollab>) const -> Async<std::shared_ptr<Adapter>> {
  co_return not_in_build(harness());
}

auto Family::probe_catalog(EnvPairs, std::filesystem::path, std::optional<std::string>) const -> Async<ModelCatalog> {
  co_return not_in_build(harness());
}

// Initialised once, even when threads race to the first call, and not changed afterwards, so the
// span and the pointers taken from it stay usable.
std::span<const std::shared_ptr<const Family>> all() {
  static const std::vector<std::shared_ptr<const Family>> registered = [] {
    auto families = make_all();
    std::stable_sort(families.begin(), families.end(),
                     [](const auto& a, const auto& b) { return a->harness() < b->harness(); });
    return families;
  }();
  return registered;
}

const Family* named(std::string_view text) {
  for (const auto& f : all()) {
    // Kept in a local because `names()` returns a new vector on each call, and both iterators must
    // come from the same one.
    auto names = f->names();
    if (std::find(names.begin(), names.end(), text) != names.end()) return f.get();
  }
  return nullptr;
}

const Family& of(Harness h) {
  for (const auto& f : all())
    if (f->harness() == h) return *f;
  // Callers get a reference and so can't be told of a missing family by null; a harness left out
  // of the registry ends here.
  throw BrokenInvariant("no family is registered for harness " + std::string(protocol::ids::harness_name(h)));
}

}  // namespace qz::adapters::family
