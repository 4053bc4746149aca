#include "daemon/engine/worktrees/setups.hpp"

namespace qz::engine {

SetupDone::~SetupDone() {
  if (!counter_) return;
  // A lowering without its raise must not wrap around to "always busy".
  std::uint32_t n = counter_->load();
  while (n > 0 && !counter_->compare_exchange_weak(n, n - 1)) {}
}

}  // namespace qz::engine
