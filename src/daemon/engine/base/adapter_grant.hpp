#pragma once
// A chat's adapter as it is handed out: its own, or one shared by several chats, held through a lease.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/adapter.hpp"

namespace qz::engine {

// A lease on a shared harness runtime; the runtime may stop once its last lease is gone.
struct RuntimeLease {
  virtual ~RuntimeLease() = default;
};

struct AdapterGrant {
  std::shared_ptr<adapters::Adapter> adapter;
  std::shared_ptr<RuntimeLease> lease;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace qz::engine
