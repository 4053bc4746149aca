#pragma once
// A Claude Code chat's model state: the catalog rows the child offers, the current model and effort, and
// the efforts the current model allows. No call here emits or does I/O: the caller runs on the chat's
// strand and emits the model and effort events itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/session.hpp"

namespace qz::adapters::agents::claude::adapter {

// One catalog row.
struct CatalogModel {
  std::string value;  // what Claude Code accepts and reports
  std::string label;
  std::vector<std::string> efforts;     // in Claude Code's order
  std::optional<std::string> resolved;  // the full model id `value` stands for
  std::optional<std::string> default_effort;
  bool operator==(const CatalogModel&) const = default;
};

// The settings Claude Code reports as in force.
struct Applied {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool operator==(const Applied&) const = default;
};

// A model value of the variant form "base[suffix]" (non-empty base and suffix; the first "[" opens the
// suffix, so later brackets belong to it).
struct ModelVariant {
  std::string_view base;
  std::string_view suffix;
};
std::optional<ModelVariant> model_variant(std::string_view value);

// Adds a row for a variant of a listed base model that the rows lack: after the base row and its variants,
// labelled "<base label> · <SUFFIX>".
void ensure_row(std::vector<CatalogModel>& rows, std::string_view value);

// The catalog value under which a model that Claude Code reports is shown; the reported model itself when
// nothing better is found.
std::string catalog_value_for(const std::vector<CatalogModel>& rows, const std::optional<std::string>& current,
                              std::string_view reported);

struct ModelState {
  std::vector<CatalogModel> rows;    // catalog order; the first row of a value is the one looked up
  std::vector<std::string> efforts;  // offered for the current model
  std::optional<std::string> model;  // a catalog value
  std::optional<std::string> effort;

  // Fills missing default efforts from a background probe's rows.
  void merge_probed(const std::vector<CatalogModel>& probed);
  // Takes over the applied model and effort; `pin` also makes the effort the current model's default.
  void apply(const Applied& applied, const std::optional<std::string>& requested, bool pin);
  protocol::session::ModelCatalog catalog() const;

  bool operator==(const ModelState&) const = default;
};

}  // namespace qz::adapters::agents::claude::adapter
