#pragma once
// The agent table's row of a harness id, for tests that run its shell fragments.

#include <stdexcept>
#include <string>
#include <string_view>

#include "adapters/agents/def.hpp"

namespace qz::testing {

inline const adapters::HarnessDef& agent_row(std::string_view id) {
  const adapters::HarnessDef* d = adapters::agents::find(id);
  if (d == nullptr) throw std::runtime_error("no row " + std::string(id));
  return *d;
}

}  // namespace qz::testing
