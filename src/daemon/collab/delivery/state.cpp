/*
 * Keeps the shared delivery state behind small locked operations, so callers on different threads
 * can use it without a lock of their own. A waiter reads changes(), looks at whatever it watches,
 * then passes that number to changed_since(); a bump() in between makes that call finish at once
 * instead of being missed. The start_ methods claim a name in a set, and the claim stands until
 * the matching stop_ call removes it.
 */
#include "daemon/collab/delivery/state.hpp"

#include "support/rt/rt.hpp"

namespace qz::collab::delivery {

State::State() {
  // The channel starts at 0 like counter_, so both agree before the first bump. The first receiver
  // is not kept, since each waiter subscribes for itself.
  auto [tx, rx] = rt::Watch<std::uint64_t>::channel(0);
  counter_tx_ = std::move(tx);
}

std::uint64_t State::changes() const {
  std::lock_guard lk(counter_mutex_);
  return counter_;
}

void State::bump() {
  // Under the lock, so the published values only ever grow.
  std::lock_guard lk(counter_mutex_);
  counter_tx_.send(++counter_);
}

rt::awaitable<void> State::changed_since(std::uint64_t seen) {
  auto rx = counter_tx_.subscribe();
  // Compares for difference, not order, and checks again after every wake. A closed channel also
  // ends the wait, so returning does not prove that the counter moved.
  while (rx.get() == seen) {
    auto waiting = rx.changed();
    const bool open = co_await std::move(waiting);
    if (!open) co_return;
  }
}

std::shared_ptr<rt::Mutex> State::drain_guard(const std::string& chat) {
  std::lock_guard lk(guards_mutex_);
  auto& slot = guards_[chat];
  if (!slot) slot = std::make_shared<rt::Mutex>();
  // The caller shares ownership, so the mutex outlives forget_guard() for as long as someone holds
  // the pointer.
  return slot;
}

void State::forget_guard(const std::string& chat) {
  std::lock_guard lk(guards_mutex_);
  guards_.erase(chat);
}

bool State::start_waiting(const std::string& caller) {
  std::lock_guard lk(waiting_mutex_);
  // Insertion and test are one step under the lock: of two simultaneous calls for one caller,
  // exactly one gets true.
  return waiting_.insert(caller).second;
}

void State::stop_waiting(const std::string& caller) {
  std::lock_guard lk(waiting_mutex_);
  waiting_.erase(caller);
}

bool State::is_waiting(std::string_view caller) const {
  std::lock_guard lk(waiting_mutex_);
  return waiting_.contains(caller);
}

void State::load_paused(const std::vector<std::string>& chats) {
  std::lock_guard lk(paused_mutex_);
  paused_.insert(chats.begin(), chats.end());
}

void State::add_paused(const std::string& chat) {
  std::lock_guard lk(paused_mutex_);
  paused_.insert(chat);
}

void State::remove_paused(const std::string& chat) {
  std::lock_guard lk(paused_mutex_);
  paused_.erase(chat);
}

bool State::is_paused(std::string_view chat) const {
  std::lock_guard lk(paused_mutex_);
  return paused_.contains(chat);
}

bool State::start_forwarding(const std::string& message_id) {
  std::lock_guard lk(forwarding_mutex_);
  return forwarding_.insert(message_id).second;
}

void State::stop_forwarding(const std::string& message_id) {
  std::lock_guard lk(forwarding_mutex_);
  forwarding_.erase(message_id);
}

std::optional<std::uint32_t> State::contract_of(std::string_view machine) const {
  std::lock_guard lk(contracts_mutex_);
  auto it = contracts_.find(machine);
  if (it == contracts_.end()) return std::nullopt;
  return it->second;
}

void State::set_contract(const std::string& machine, std::uint32_t contract) {
  std::lock_guard lk(contracts_mutex_);
  contracts_.insert_or_assign(machine, contract);
}

void State::forget_contract(std::string_view machine) {
  std::lock_guard lk(contracts_mutex_);
  if (auto it = contracts_.find(machine); it != contracts_.end()) contracts_.erase(it);
}

}  // namespace qz::collab::delivery
