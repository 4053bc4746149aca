#include "adapters/handle.hpp"

namespace qz::adapters::handle {

std::optional<ChildProcessInfo> Handle::child_process() const { return std::nullopt; }

std::optional<std::uint32_t> Handle::root_pid() const {
  auto child = child_process();
  if (!child || child->pid == 0) return std::nullopt;
  return child->pid;
}

std::optional<std::uint32_t> Handle::harness_pid() const { return root_pid(); }

bool Handle::ended() const { return false; }

}  // namespace qz::adapters::handle
