/*
 * Keeps the memory of past dispatches, so that repeated requests, inherited authority and the
 * launch limit can be decided. Changes to records and authorities are made in memory under
 * `state_mutex_`, then written out as a whole copy. `write_lock_` is taken first and held through
 * the file write, so writes happen in the order of the changes and an older copy can't replace a
 * newer one. Launch times and request locks have their own mutexes and are not saved.
 */
#include "daemon/collab/dispatch_store.hpp"

#include <algorithm>

#include "support/rt/task.hpp"

namespace qz::collab::dispatch {

namespace cf = core::settings::collab;

namespace {
constexpr std::uint64_t kLaunchWindowMs = 3'600'000;

// A clock set back gives age 0 instead of an unsigned wrap: at 1500 with now 1000 would otherwise
// look enormously old and be dropped.
std::uint64_t age(std::uint64_t now, std::uint64_t at) { return at > now ? 0 : now - at; }
}  // namespace

// `clock` and `data_dir` are moved from by the time the state loads, so loading reads the member
// `data_dir_`, which is declared before `state_`.
Store::Store(std::filesystem::path data_dir, WallClock clock)
    : data_dir_(std::move(data_dir)), clock_(std::move(clock)), state_(cf::dispatch::load(data_dir_)) {}

std::shared_ptr<rt::Mutex> Store::request_lock(const std::string& key) {
  std::lock_guard l(request_mutex_);
  // A count of 1 means only the map holds the lock, so nobody is using or awaiting it. The caller
  // must keep the returned pointer for as long as it needs the lock, or a later call could discard
  // it and hand out another for the same key.
  std::erase_if(request_locks_, [](const auto& kv) { return kv.second.use_count() == 1; });
  auto& slot = request_locks_[key];
  if (!slot) slot = std::make_shared<rt::Mutex>();
  return slot;
}

std::variant<std::optional<Record>, CollabError> Store::claim(const std::string& key, std::string_view request_id,
                                                              std::string_view fingerprint) const {
  std::optional<Record> found;
  {
    std::lock_guard l(state_mutex_);
    if (auto it = state_.requests.find(key); it != state_.requests.end()) found = it->second;
  }
  // An empty optional means the key is new; a filled one means the same dispatch was recorded
  // before.
  if (!found || found->payload == fingerprint) return found;
  return CollabError::request_conflict("request id `" + std::string(request_id) +
                                       "` was already used for a different dispatch; use a new id for new work");
}

rt::awaitable<std::optional<CollabError>> Store::put(std::optional<std::string> key, std::optional<Record> record,
                                                     std::optional<std::pair<std::string, std::string>> pair) {
  auto guard = co_await write_lock_.lock();
  {
    // The state lock covers only this block, so no thread lock is held across the `co_await`
    // below.
    std::lock_guard l(state_mutex_);
    if (key && record) state_.requests[*key] = std::move(*record);
    if (pair) state_.authority[pair->first] = std::move(pair->second);
  }
  auto writing = write();
  auto written = co_await std::move(writing);
  co_return written;
}

// Called with the write lock held: prunes under the state lock, writes a copy on the blocking pool.
rt::awaitable<std::optional<CollabError>> Store::write() {
  const std::uint64_t now = clock_();
  cf::dispatch::StoreFile copy;
  {
    std::lock_guard l(state_mutex_);
    std::erase_if(state_.requests,
                  [&](const auto& kv) { return age(now, kv.second.at_ms) >= cf::dispatch::kRecordLifetimeMs; });
    // Saving works on a copy, so readers need not wait for the disk.
    copy = state_;
  }
  auto save = [dir = data_dir_, copy = std::move(copy), now]() mutable { return cf::dispatch::save(dir, copy, now); };
  auto saved = co_await rt::spawn_blocking(std::move(save));
  if (!saved.ok()) co_return CollabError::internal(saved.error().to_string());
  co_return std::nullopt;
}

std::optional<CollabError> Store::count_launch(const std::string& authority) {
  const std::uint64_t now = clock_();
  std::lock_guard l(launches_mutex_);
  // Authorities whose newest launch has left the window are removed, so the map doesn't keep idle
  // ones. A launch exactly 3,600,000 ms old no longer counts.
  std::erase_if(launches_,
                [&](const auto& kv) { return kv.second.empty() || age(now, kv.second.back()) >= kLaunchWindowMs; });
  auto& times = launches_[authority];
  std::erase_if(times, [&](std::uint64_t t) { return age(now, t) >= kLaunchWindowMs; });
  if (times.size() >= kLaunchesPerHour)
    return CollabError::limit_reached(
        "30 chats were launched under this chat's authority in the last hour; retry later or use an existing chat");
  // Only accepted launches are counted, so refused attempts don't push back the moment when the
  // next one is allowed.
  times.push_back(now);
  return std::nullopt;
}

std::optional<std::string> Store::authority_of(std::string_view session_id) const {
  std::lock_guard l(state_mutex_);
  auto it = state_.authority.find(std::string(session_id));
  if (it == state_.authority.end()) return std::nullopt;
  return it->second;
}

rt::awaitable<std::optional<CollabError>> Store::forget(std::string session_id) {
  auto guard = co_await write_lock_.lock();
  bool had = false;
  {
    std::lock_guard l(state_mutex_);
    // Only the authority goes; request records stay until they expire. If the write fails, the
    // removal still holds in memory.
    had = state_.authority.erase(session_id) > 0;
  }
  if (!had) co_return std::nullopt;
  auto writing = write();
  auto written = co_await std::move(writing);
  co_return written;
}

}  // namespace qz::collab::dispatch
