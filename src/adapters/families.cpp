// The registered harness families: one line each, in the order clients see them listed. A family's folder
// under agents/ defines `const Family& family()` in its own namespace.

#include <array>

#include "adapters/family.hpp"

#define QZ_FAMILIES(X) \
  X(codex)             \
  X(opencode)          \
  X(claude)            \
  X(acp)

namespace qz::adapters {

namespace agents {
#define QZ_DECLARE_FAMILY(ns) \
  namespace ns {              \
  const Family& family();     \
  }
QZ_FAMILIES(QZ_DECLARE_FAMILY)
#undef QZ_DECLARE_FAMILY
}  // namespace agents

namespace family {

std::span<const Family* const> all() {
#define QZ_LIST_FAMILY(ns) &agents::ns::family(),
  static const std::array list{QZ_FAMILIES(QZ_LIST_FAMILY)};
#undef QZ_LIST_FAMILY
  return list;
}

}  // namespace family

}  // namespace qz::adapters
