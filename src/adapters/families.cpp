// The harness registry: every harness family of this build, one line each, in the order clients see their
// agents listed. A family is its folder under agents/, which defines in its own namespace `make_family()`
// (its Family) and `agent_rows()` (its rows of the agent table).

#include "adapters/agents/def.hpp"
#include "adapters/family.hpp"
#include "adapters/setup/setup.hpp"

#define QZ_FAMILIES(X) \
  X(codex)             \
  X(claude)            \
  X(opencode)          \
  X(acp)

namespace qz::adapters {

namespace agents {

#define QZ_DECLARE_FAMILY(ns)                      \
  namespace ns {                                   \
  std::shared_ptr<const Family> make_family();     \
  std::span<const HarnessDef* const> agent_rows(); \
  }
QZ_FAMILIES(QZ_DECLARE_FAMILY)
#undef QZ_DECLARE_FAMILY

std::span<const HarnessDef* const> table() {
  static const std::vector<const HarnessDef*> rows = [] {
    std::vector<const HarnessDef*> out;
#define QZ_TAKE_ROWS(ns) \
  for (const HarnessDef* d : ns::agent_rows()) out.push_back(d);
    QZ_FAMILIES(QZ_TAKE_ROWS)
#undef QZ_TAKE_ROWS
    return out;
  }();
  return rows;
}

const HarnessDef* find(std::string_view id) {
  for (const HarnessDef* d : table())
    if (d->id == id) return d;
  return nullptr;
}

std::vector<const RegistryEntry*> builtin_registry() {
  std::vector<const RegistryEntry*> out;
  for (const HarnessDef* d : table())
    if (const RegistryEntry* r = d->registry()) out.push_back(r);
  return out;
}

}  // namespace agents

namespace family {

std::vector<std::shared_ptr<const Family>> make_all() {
#define QZ_MAKE_FAMILY(ns) agents::ns::make_family(),
  return {QZ_FAMILIES(QZ_MAKE_FAMILY)};
#undef QZ_MAKE_FAMILY
}

}  // namespace family

namespace setup {

const HarnessDef* find(std::string_view id) { return agents::find(id); }

std::string ids_joined() {
  std::string out;
  for (const HarnessDef* d : agents::table()) {
    if (!out.empty()) out += ", ";
    out += d->id;
  }
  return out;
}

}  // namespace setup

}  // namespace qz::adapters
