#pragma once
// Shared harness runtimes: chats of a sharing family (Family::shares_adapter) that need the same environment
// and collaboration setting share one adapter object (and the server it runs). Each chat holds a lease; the runtime leaves the table and is
// stopped in the background as soon as its last lease goes. Locks: the table's mutex is held only for
// lookups, insertions and removals (an adapter's `alive` answers without waiting), never across a wait.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter.hpp"
#include "daemon/engine/base/accounts.hpp"
#include "daemon/engine/base/adapter_grant.hpp"
#include "protocol/ids.hpp"
#include "support/rt/group.hpp"
#include "support/rt/types.hpp"

namespace qz::engine::runtimes {

struct Runtime {
  std::string key;
  // The credential the runtime's collaboration plugin presents; only when collaboration was on at its
  // making. Never logged.
  std::optional<std::string> secret;
  std::shared_ptr<adapters::Adapter> adapter;
  std::atomic<std::uint64_t> users{0};  // changed only under the table's mutex
  protocol::ids::Harness harness{};
};

class Runtimes;

// One user of a shared runtime; its end is the release.
class RuntimeLease final : public engine::RuntimeLease {
 public:
  RuntimeLease(std::shared_ptr<Runtime> runtime, std::shared_ptr<Runtimes> runtimes);
  RuntimeLease(const RuntimeLease&) = delete;
  RuntimeLease& operator=(const RuntimeLease&) = delete;
  ~RuntimeLease() override;

  const std::shared_ptr<Runtime> runtime;

 private:
  std::shared_ptr<Runtimes> runtimes_;
};

class Runtimes : public std::enable_shared_from_this<Runtimes> {
 public:
  // `ex`: where an idle runtime's stop runs.
  explicit Runtimes(rt::Executor ex);

  // A new lease on the runtime stored under `key` while it is alive; a dead one leaves the table (unstopped).
  std::shared_ptr<RuntimeLease> lease(std::string_view key);
  // Stores a new runtime with one user (replacing any under its key) and gives that user's lease.
  std::shared_ptr<RuntimeLease> insert(std::shared_ptr<Runtime> runtime);
  // The runtime whose credential is `secret`, byte for byte; none for the empty text.
  std::shared_ptr<Runtime> by_secret(std::string_view secret);
  std::size_t size();
  // Daemon exit: every runtime leaves the table and is stopped, and the stops of runtimes released
  // earlier are waited for; failures are logged. A runtime released afterwards is not stopped again.
  rt::awaitable<void> stop_all();

 private:
  friend class RuntimeLease;
  void release(const std::shared_ptr<Runtime>& runtime);

  rt::Executor ex_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Runtime>, std::less<>> table_;
  // The stops of released runtimes.
  rt::TaskGroup stops_;
};

// The family's wire name, NUL, "true" or "false", then NUL + name + "=" + value for each pair in order.
std::string sharing_key(protocol::ids::Harness harness, bool collab_enabled, const EnvPairs& env);
// 64 lower-case hex digits: two random version-4 UUIDs in their 32-digit form.
std::string new_secret();

}  // namespace qz::engine::runtimes
