#pragma once
// What the daemon keeps about a harness that a change of its installation, credentials or accounts makes
// stale: the usage of its accounts and the model catalogs it offered.

#include <string_view>

namespace qz::harness {

// Both: a change of credentials or accounts.
void forget_cached(std::string_view harness);
// The model catalogs only: a change of the installation.
void forget_catalogs(std::string_view harness);

}  // namespace qz::harness
