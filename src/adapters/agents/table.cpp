/*
 * Gathers the harness definitions into one fixed table and answers lookups and listings by walking
 * it in order.
 */
#include "adapters/agents/def.hpp"
#include "adapters/setup/setup.hpp"

namespace qz::adapters {

// The size must match the list: an extra entry fails to compile, while a missing one leaves a null
// pointer that the loops below would dereference.
constinit const std::array<const HarnessDef*, 10> HARNESSES = {
    &agents::codex::DEF,   &agents::claude::DEF, &agents::opencode::DEF, &agents::claude_acp::DEF,
    &agents::copilot::DEF, &agents::cursor::DEF, &agents::goose::DEF,    &agents::qwen::DEF,
    &agents::auggie::DEF,  &agents::kimi::DEF,
};

namespace agents {

const HarnessDef* find(std::string_view id) {
  for (const HarnessDef* d : HARNESSES)
    if (d->id == id) return d;
  return nullptr;
}

std::vector<const RegistryEntry*> builtin_registry() {
  std::vector<const RegistryEntry*> out;
  // Harnesses whose registry() gives null are left out.
  for (const HarnessDef* d : HARNESSES)
    if (const RegistryEntry* r = d->registry()) out.push_back(r);
  return out;
}

}  // namespace agents

namespace setup {

const HarnessDef* find(std::string_view id) { return agents::find(id); }

std::string ids_joined() {
  std::string out;
  for (const HarnessDef* d : HARNESSES) {
    // Testing `out` avoids a leading separator.
    if (!out.empty()) out += ", ";
    out += d->id;
  }
  return out;
}

}  // namespace setup

}  // namespace qz::adapters
