#pragma once
// The ACP agents this build knows by name, one line each, in the order clients see them listed. Each has its
// file here defining its row of the agent table (`DEF`).

#include <span>

#include "adapters/agents/def.hpp"

#define QZ_ACP_BUILTINS(X) \
  X(claude_acp)            \
  X(copilot)               \
  X(cursor)                \
  X(goose)                 \
  X(qwen)                  \
  X(auggie)                \
  X(kimi)

namespace qz::adapters::agents::acp {

namespace builtin {
#define QZ_DECLARE_BUILTIN(ns) \
  namespace ns {               \
  extern const HarnessDef DEF; \
  }
QZ_ACP_BUILTINS(QZ_DECLARE_BUILTIN)
#undef QZ_DECLARE_BUILTIN
}  // namespace builtin

// The family's rows: the built-in agents above, in that order.
std::span<const HarnessDef* const> agent_rows();

}  // namespace qz::adapters::agents::acp
