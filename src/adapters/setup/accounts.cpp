/*
 * Selects the sign-in methods of an agent's row that named accounts can use, as pointers to the
 * row's own entries rather than copies.
 */
#include "adapters/agents/def.hpp"
#include "adapters/setup/install.hpp"
#include "adapters/setup/setup.hpp"

namespace qz::adapters::setup {

std::vector<const HarnessAuthMethod*> account_methods(std::string_view id) {
  // A row that borrows another row's credentials also borrows its accounts.
  if (const HarnessDef* own = find(id); own && own->credential_source) id = *own->credential_source;
  std::vector<const HarnessAuthMethod*> out;
  const HarnessDef* row = find(id);
  if (row == nullptr) return out;
  // The result keeps the order of `account_methods`; an id that no auth method carries is skipped.
  for (std::string_view want : row->account_methods) {
    for (const HarnessAuthMethod& m : row->auth_methods) {
      if (m.id == want) {
        out.push_back(&m);
        break;
      }
    }
  }
  return out;
}

}  // namespace qz::adapters::setup
