/*
 * Builds the models and efforts a chat can offer. Pages from `add_page` come first and
 * `set_config` after them, because a configured model promoted too early would stand as a bare
 * entry and make its own page entry be skipped as a duplicate. `promote` moves or adds a model so
 * that it can be selected, and `to_protocol` turns the result into the protocol's record. These
 * methods keep an id in at most one of the two lists.
 */
#include "adapters/agents/codex/models.hpp"

#include <algorithm>

#include "adapters/agents/codex/read.hpp"

namespace qz::adapters::agents::codex::models {

namespace {

std::optional<std::string> non_empty(const json::Value& v, std::string_view key) {
  auto s = read::str(v, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

}  // namespace

Result<std::optional<std::string>> Catalog::add_page(const json::Value& page) {
  const auto* data = read::member(page, "data");
  if (data == nullptr || !data->is_array()) return Error("codex `model/list` response missing data array");
  for (const auto& e : *data) {
    auto id = non_empty(e, "model");
    // An entry without a usable id is skipped, not failing the page. `find` searches both lists,
    // so the first entry for an id wins, across pages too.
    if (!id || find(*id) != nullptr) continue;
    Model m;
    m.id = *id;
    m.display_name = non_empty(e, "displayName").value_or(*id);
    if (const auto* efforts = read::member(e, "supportedReasoningEfforts"); efforts && efforts->is_array())
      for (const auto& f : *efforts)
        if (auto name = non_empty(f, "reasoningEffort")) m.efforts.push_back(*name);
    m.default_effort = non_empty(e, "defaultReasoningEffort");
    if (const auto* d = read::member(e, "isDefault"); d && d->is_boolean()) m.is_default = d->get<bool>();
    m.listed = true;
    const auto* h = read::member(e, "hidden");
    if (h && h->is_boolean() && h->get<bool>()) hidden.push_back(std::move(m));
    else models.push_back(std::move(m));
  }
  const auto* next = read::member(page, "nextCursor");
  // A missing or null cursor marks the last page; an empty string falls through to the error
  // below.
  if (next == nullptr || next->is_null()) return std::optional<std::string>();
  if (next->is_string() && !next->get<std::string>().empty())
    return std::optional<std::string>(next->get<std::string>());
  return Error("codex `model/list` response has invalid nextCursor");
}

void Catalog::set_config(const json::Value& config) {
  config_model = non_empty(config, "model");
  config_effort = non_empty(config, "model_reasoning_effort");
  if (config_model) promote(*config_model);
}

void Catalog::promote(const std::string& id) {
  if (id.empty()) return;
  for (const auto& m : models)
    if (m.id == id) return;
  auto it = std::find_if(hidden.begin(), hidden.end(), [&](const Model& m) { return m.id == id; });
  if (it != hidden.end()) {
    // The entry is moved out before the erase, which invalidates `it`.
    models.push_back(std::move(*it));
    hidden.erase(it);
    return;
  }
  // An unknown id serves as its own display name. `listed` stays false, so its empty effort list
  // isn't read as "this model has no efforts".
  models.push_back(Model{id, id, {}, std::nullopt, false, false});
}

const Model* Catalog::find(const std::string& id) const {
  for (const auto& m : models)
    if (m.id == id) return &m;
  for (const auto& m : hidden)
    if (m.id == id) return &m;
  return nullptr;
}

std::optional<std::string> Catalog::default_effort_for(const std::string& id) const {
  const Model* m = find(id);
  if (m == nullptr) return std::nullopt;
  // The configured effort counts only where the model supports it: with "high" configured, a model
  // offering "low" and "medium" keeps its own default.
  if (config_effort && std::find(m->efforts.begin(), m->efforts.end(), *config_effort) != m->efforts.end())
    return config_effort;
  return m->default_effort;
}

std::vector<std::string> Catalog::model_values() const {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

protocol::session::ModelCatalog Catalog::to_protocol() const {
  protocol::session::ModelCatalog c;
  for (const auto& m : models)
    c.models.push_back({m.id, m.display_name, std::nullopt, m.efforts, default_effort_for(m.id)});
  if (config_model) {
    c.default_model = config_model;
  } else {
    for (const auto& m : models)
      if (m.is_default) {
        c.default_model = m.id;
        break;
      }
  }
  if (c.default_model) c.default_effort = default_effort_for(*c.default_model);
  return c;
}

}  // namespace qz::adapters::agents::codex::models
