#pragma once
// The delivery state, one per daemon: the change counter that waits watch, the drains' per-chat guards, the
// callers whose wait runs, the chats whose reception is paused, the messages being forwarded, the other
// machines' contract numbers, and the remote worker's wake-up. Each table has its own mutex, held for one
// lookup, insertion or removal and never across a suspension.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"
#include "support/rt/watch.hpp"

namespace qz::collab::delivery {

class State {
 public:
  State();

  // ---- the change counter
  std::uint64_t changes() const;
  // Advances the counter and wakes its watchers.
  void bump();
  // Completes once the counter differs from `seen` (at once when it does already).
  rt::awaitable<void> changed_since(std::uint64_t seen);

  // ---- drains: one at a time per recipient chat; an entry lives until its chat leaves
  std::shared_ptr<rt::Mutex> drain_guard(const std::string& chat);
  void forget_guard(const std::string& chat);

  // ---- the callers with a running wait
  // False when the caller is in the set already (its wait runs).
  bool start_waiting(const std::string& caller);
  void stop_waiting(const std::string& caller);
  bool is_waiting(std::string_view caller) const;

  // ---- paused reception
  void load_paused(const std::vector<std::string>& chats);
  void add_paused(const std::string& chat);
  void remove_paused(const std::string& chat);
  bool is_paused(std::string_view chat) const;

  // ---- messages being forwarded to another machine: false when the id is there already
  bool start_forwarding(const std::string& message_id);
  void stop_forwarding(const std::string& message_id);

  // ---- which form of `collab.send` each linked machine's daemon reads (learned from `collab.status`)
  std::optional<std::uint32_t> contract_of(std::string_view machine) const;
  void set_contract(const std::string& machine, std::uint32_t contract);
  void forget_contract(std::string_view machine);

  // Woken when a change must travel to another machine.
  rt::Notify remote_wake;
  // Held by pause and resume while they write the paused table, so writes land in the order they ran.
  rt::awaitable<rt::MutexGuard> hold_reception_writes() { return reception_writes_.lock(); }

 private:
  rt::Mutex reception_writes_;

  mutable std::mutex counter_mutex_;
  std::uint64_t counter_ = 0;
  rt::WatchSender<std::uint64_t> counter_tx_;

  std::mutex guards_mutex_;
  std::map<std::string, std::shared_ptr<rt::Mutex>, std::less<>> guards_;

  mutable std::mutex waiting_mutex_;
  std::set<std::string, std::less<>> waiting_;

  mutable std::mutex paused_mutex_;
  std::set<std::string, std::less<>> paused_;

  std::mutex forwarding_mutex_;
  std::set<std::string, std::less<>> forwarding_;

  mutable std::mutex contracts_mutex_;
  std::map<std::string, std::uint32_t, std::less<>> contracts_;
};

}  // namespace qz::collab::delivery
