#pragma once
// What the daemon keeps about a harness that a change of its installation, credentials or accounts makes
// stale: the usage of its accounts and the model catalogs it offered.

#include <string_view>

namespace qz::harness {

void forget_cached(std::string_view harness);

}  // namespace qz::harness
