/*
 * Pairs a plain value record with its JSON registration; a member added to the struct must also
 * join the macro's list to be registered.
 */
#pragma once
// How clients present an agent.

#include <optional>
#include <string>

#include "support/json/json.hpp"

namespace qz::protocol::agents {

struct AgentInfo {
  std::string id;
  std::string display_name;
  std::string description;
  std::string notes;
  std::optional<std::string> icon_light;  // data URL
  std::optional<std::string> icon_dark;
  std::optional<std::string> subscription_url;
  bool operator==(const AgentInfo&) const = default;
};
// `id` and `display_name` are left out of the defaulted list, unlike the other two plain texts.
QZ_JSON_RECORD(AgentInfo, (id, display_name, description, notes, icon_light, icon_dark, subscription_url),
               .defaulted("description", "notes"))

}  // namespace qz::protocol::agents

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::agents::AgentInfo)
