#pragma once
// The model catalog of an OpenCode chat: which "providerID/modelID" models it may pick (tool-capable ones,
// most recently used first), each model's variants (the daemon's efforts) in rank order, and the default
// model and effort of each agent. Built from the server's configuration, provider list and agents plus
// OpenCode's own saved choices (model.json in its state folder, read only). Immutable once built.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/agents/opencode/http.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::agents::opencode::models {

struct AgentPin {
  std::optional<std::string> model;
  std::optional<std::string> variant;
};

struct ModelRef {
  std::string provider;
  std::string model;
};

struct SavedState {
  std::vector<ModelRef> recent;
  std::vector<ModelRef> favorite;
  std::map<std::string, std::string> variant;
};

struct Catalog {
  std::vector<protocol::session::ModelOption> models;
  std::optional<std::string> default_agent;
  std::optional<std::string> default_model;
  std::map<std::string, std::vector<std::string>> efforts;
  std::map<std::string, std::string> default_efforts;
  std::map<std::string, AgentPin> agent_pins;

  std::vector<std::string> efforts_for(std::string_view model) const;
  bool knows(std::string_view model) const;
  bool offers(std::string_view model, std::string_view variant) const;
  // The pin of `agent`, or of the default agent when none is named.
  AgentPin agent_pin(const std::optional<std::string>& agent) const;
  std::optional<std::string> default_model_for(const std::optional<std::string>& agent) const;
  std::optional<std::string> default_effort_for(std::string_view model, const std::optional<std::string>& agent) const;
  protocol::session::ModelCatalog to_protocol() const;
};

// Variant names by rank ("none" < "minimal" < "low" < "medium" < "high" < "xhigh" < "max" < the rest),
// then bytewise.
void sort_variants(std::vector<std::string>& v);
// OpenCode's saved model choices; empty when there are none or they cannot be read.
SavedState read_saved_state();
Catalog build(const json::Value& config, const json::Value& providers, const std::vector<json::Value>& agents,
              const SavedState& saved);
// GET /config, GET /config/providers and GET /agent for `directory`, then build.
rt::awaitable<Result<std::shared_ptr<const Catalog>>> fetch(http::Client client, std::string directory);

// Per-model tables of the provider list: cost objects and context windows (positive token counts).
std::map<std::string, json::Value> cost_rates_from_providers(const json::Value& providers);
std::map<std::string, std::uint64_t> context_windows_from_providers(const json::Value& providers);

}  // namespace qz::adapters::agents::opencode::models
