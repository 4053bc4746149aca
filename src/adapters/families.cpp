// The registered harness families: one line each, in the order clients see them listed. A family's folder
// under agents/ defines `std::shared_ptr<const Family> make_family()` in its own namespace.

#include "adapters/family.hpp"

#define QZ_FAMILIES(X) \
  X(codex)             \
  X(opencode)          \
  X(claude)            \
  X(acp)

namespace qz::adapters {

namespace agents {
#define QZ_DECLARE_FAMILY(ns)                     \
  namespace ns {                                  \
  std::shared_ptr<const Family> make_family();   \
  }
QZ_FAMILIES(QZ_DECLARE_FAMILY)
#undef QZ_DECLARE_FAMILY
}  // namespace agents

namespace family {

std::vector<std::shared_ptr<const Family>> make_all() {
#define QZ_MAKE_FAMILY(ns) agents::ns::make_family(),
  return {QZ_FAMILIES(QZ_MAKE_FAMILY)};
#undef QZ_MAKE_FAMILY
}

}  // namespace family

}  // namespace qz::adapters
