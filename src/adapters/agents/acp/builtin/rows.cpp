/*
 * Expands the list of built-in agents into a static array of pointers to their rows.
 */
#include "adapters/agents/acp/builtin/rows.hpp"

namespace qz::adapters::agents::acp {

std::span<const HarnessDef* const> agent_rows() {
#define QZ_ROW(ns) &builtin::ns::DEF,
  static constexpr const HarnessDef* rows[] = {QZ_ACP_BUILTINS(QZ_ROW)};
#undef QZ_ROW
  return rows;
}

}  // namespace qz::adapters::agents::acp
