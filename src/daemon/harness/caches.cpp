#include "daemon/harness/caches.hpp"

#include "daemon/harness/usage.hpp"
#include "daemon/harness_models/catalogs.hpp"

namespace qz::harness {

void forget_cached(std::string_view harness) {
  harness_usage::cache().forget(harness);
  forget_catalogs(harness);
}

void forget_catalogs(std::string_view harness) { harness_models::catalogs().forget(harness); }

}  // namespace qz::harness
