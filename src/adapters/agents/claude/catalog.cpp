/*
 * Turns Claude Code's JSON answers into the typed models, slash commands and applied settings used
 * by the adapter. The three parsers are independent and keep no state. They tolerate odd input: an
 * entry without its required string is skipped, and a list that is missing or of the wrong type
 * gives an empty result, not an error.
 */
#include "adapters/agents/claude/catalog.hpp"

#include <algorithm>

#include "adapters/agents/claude/control.hpp"

namespace qz::adapters::agents::claude::adapter {

namespace {

using control::member;

// A missing member and one of the wrong type both come back as nullopt, so callers need no type
// checks.
std::optional<std::string> string_member(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace

std::vector<CatalogModel> parse_catalog(const json::Value& answer) {
  const json::Value* models = member(answer, "models");
  if (models == nullptr || !models->is_array()) return {};
  std::vector<CatalogModel> named, defaults;
  for (const auto& e : *models) {
    if (!e.is_object()) continue;
    auto value = string_member(e, "value");
    if (!value) continue;
    CatalogModel row;
    row.value = *value;
    auto label = string_member(e, "displayName");
    row.label = label && !label->empty() ? *label : *value;
    row.resolved = string_member(e, "resolvedModel");
    if (const json::Value* efforts = member(e, "supportedEffortLevels"); efforts != nullptr && efforts->is_array())
      for (const auto& x : *efforts)
        if (x.is_string()) row.efforts.push_back(x.get<std::string>());
    (row.value == "default" ? defaults : named).push_back(std::move(row));
  }
  std::vector<CatalogModel> out = std::move(named);
  // A `default` row is not listed as such; it serves to add the model it resolves to, if no row
  // covers that yet. With rows `a` and `default` resolving to `b`, the result is `b`, `a`; if `a`
  // itself resolves to `b`, nothing is added.
  for (auto& d : defaults) {
    if (!d.resolved) continue;
    const std::string& id = *d.resolved;
    bool known = std::any_of(out.begin(), out.end(),
                             [&](const CatalogModel& r) { return r.value == id || (r.resolved && *r.resolved == id); });
    if (known) continue;
    CatalogModel row;
    row.value = id;
    row.label = id;
    row.efforts = std::move(d.efforts);
    row.resolved = d.resolved;
    // Goes in front of the named rows. `id` refers into `defaults`, not `out`, so the insertion
    // cannot invalidate it.
    out.insert(out.begin(), std::move(row));
  }
  return out;
}

std::vector<protocol::session::SlashCommand> parse_commands(const json::Value& answer) {
  std::vector<protocol::session::SlashCommand> out;
  const json::Value* commands = member(answer, "commands");
  if (commands == nullptr || !commands->is_array()) return out;
  for (const auto& e : *commands) {
    auto name = string_member(e, "name");
    if (!name || name->empty()) continue;
    protocol::session::SlashCommand c;
    // Strips leading slashes: "/compact" becomes "compact". For a name of slashes only the search
    // returns npos, which min cuts to the size, as substr would throw on a larger position.
    c.name = name->substr(std::min(name->find_first_not_of('/'), name->size()));
    c.description = string_member(e, "description").value_or("");
    auto hint = string_member(e, "argumentHint");
    if (hint && !hint->empty()) c.argument_hint = std::move(hint);
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<Applied> parse_applied(const json::Value& answer) {
  const json::Value* applied = member(answer, "applied");
  if (applied == nullptr) return std::nullopt;
  Applied a;
  // An `applied` that is present but not an object gives an Applied with both fields unset,
  // distinct from the nullopt for no `applied` at all.
  if (!applied->is_object()) return a;
  a.model = string_member(*applied, "model");
  a.effort = string_member(*applied, "effort");
  return a;
}

}  // namespace qz::adapters::agents::claude::adapter
