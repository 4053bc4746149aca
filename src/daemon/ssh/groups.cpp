#include "daemon/ssh/groups.hpp"

#include <signal.h>

#include <algorithm>

#include "support/rt/rt.hpp"

namespace qz::ssh {

namespace {

bool exists(int pgid) { return pgid > 1 && ::kill(-pgid, 0) == 0; }

}  // namespace

rt::TaskGroup& background() {
  // Never destroyed: its tasks may still be aborted by the runtime's shutdown after static destructors ran.
  static auto* group = new rt::TaskGroup();
  return *group;
}

rt::awaitable<void> settle() { return background().idle(); }

void end_group(int pgid, const rt::Executor& ex, std::chrono::milliseconds grace) {
  if (!exists(pgid)) return;
  ::kill(-pgid, SIGTERM);
  background().spawn(ex, [pgid, grace]() -> rt::awaitable<void> {
    co_await rt::sleep_for(grace);
    if (exists(pgid)) ::kill(-pgid, SIGKILL);
  });
}

void Groups::add(int pgid) {
  std::lock_guard l(m_);
  std::erase_if(ids_, [](int id) { return !exists(id); });
  ids_.push_back(pgid);
}

void Groups::end_all() {
  std::vector<int> taken;
  {
    std::lock_guard l(m_);
    taken.swap(ids_);
  }
  for (int id : taken) end_group(id, ex_);
}

std::vector<int> Groups::snapshot() const {
  std::lock_guard l(m_);
  return ids_;
}

}  // namespace qz::ssh
