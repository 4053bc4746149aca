#include "daemon/harness/caches.hpp"

#include "daemon/harness/usage.hpp"

namespace qz::harness {

void forget_cached(std::string_view harness) { harness_usage::cache().forget(harness); }

}  // namespace qz::harness
