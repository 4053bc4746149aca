#pragma once
// What tests observe of the subscription registry that no caller needs, read under its lock.

#include <mutex>
#include <vector>

#include "daemon/engine/subs/registry.hpp"

namespace qz::subs {

struct SubsRegistryForTests {
  // Whether some connection's teardown has begun and is not over.
  static bool any_closing(SubsRegistry& r) {
    std::lock_guard l(r.mutex_);
    return !r.state_.closing.empty();
  }
  // Per registered subscription in key order, whether it is at the status level.
  static std::vector<bool> status_only(SubsRegistry& r) {
    std::lock_guard l(r.mutex_);
    std::vector<bool> out;
    for (const auto& [key, entry] : r.state_.entries) out.push_back(entry.sub->status_only);
    return out;
  }
};

}  // namespace qz::subs
