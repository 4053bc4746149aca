#pragma once
// The models and efforts a Codex chat offers: `model/list` pages, what `config/read` says is configured,
// and the models a thread reports running (promoted into the selectable list).

#include <optional>
#include <string>
#include <vector>

#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::codex::models {

struct Model {
  std::string id;
  std::string display_name;
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  bool is_default = false;
  bool listed = false;  // from a `model/list` page; only then is its effort list authoritative
  bool operator==(const Model&) const = default;
};

struct Catalog {
  std::vector<Model> models;  // selectable, in the order added
  std::vector<Model> hidden;
  std::optional<std::string> config_model;
  std::optional<std::string> config_effort;

  // Merges one `model/list` result; the next cursor, or none at the end.
  Result<std::optional<std::string>> add_page(const json::Value& page);
  // The `config` object of a `config/read` result.
  void set_config(const json::Value& config);
  void promote(const std::string& id);
  const Model* find(const std::string& id) const;  // selectable first, then hidden
  std::optional<std::string> default_effort_for(const std::string& id) const;
  std::vector<std::string> model_values() const;
  protocol::session::ModelCatalog to_protocol() const;
  bool empty() const { return models.empty() && hidden.empty(); }
};

}  // namespace qz::adapters::agents::codex::models
