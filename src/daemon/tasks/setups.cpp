#include "daemon/tasks/setups.hpp"

#include "daemon/engine/engine.hpp"

namespace qz::tasks {

SetupCounter EngineTaskSessions::setup_running() {
  SetupCounter counter = engine_->power->setup_running;
  counter->fetch_add(1);
  return counter;
}

SetupDone::~SetupDone() {
  if (!counter_) return;
  // A lowering without its raise must not wrap around to "always busy".
  std::uint32_t n = counter_->load();
  while (n > 0 && !counter_->compare_exchange_weak(n, n - 1)) {
  }
}

}  // namespace qz::tasks
