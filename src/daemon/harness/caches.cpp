/*
 * Drops cached facts about a harness: usage through its own cache accessor, catalogs and detection
 * through the shared pointers, where a null pointer is skipped.
 */
#include "daemon/harness/caches.hpp"

#include "daemon/harness/usage.hpp"
#include "daemon/harness/models/catalogs.hpp"
#include "daemon/harness/status/detection.hpp"

namespace qz::harness {

void Kept::forget(std::string_view harness) const {
  harness_usage::cache().forget(harness);
  forget_catalogs(harness);
}

void Kept::forget_catalogs(std::string_view harness) const {
  if (catalogs) catalogs->forget(harness);
}

void Kept::detection_stale() const {
  if (detection) detection->invalidate();
}

}  // namespace qz::harness
