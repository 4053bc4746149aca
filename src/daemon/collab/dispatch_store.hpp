#pragma once
// What dispatch started: a record per request key (so a repeated request gets the chat already started),
// the authority each dispatched chat runs under, and the launches per authority in the last hour. The
// records and authorities persist in collab_dispatches.json; launches and request locks live in memory.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/settings/collab_files.hpp"
#include "daemon/collab/clock.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::collab::dispatch {

using Record = core::settings::collab::dispatch::Record;

inline constexpr std::size_t kLaunchesPerHour = 30;

class Store {
 public:
  // Loads collab_dispatches.json from the data dir (never fails).
  explicit Store(std::filesystem::path data_dir, WallClock clock = wall_ms);

  // The lock of one request key: held from the lookup until the dispatch finished, so two dispatches under
  // one key never run at once.
  std::shared_ptr<rt::Mutex> request_lock(const std::string& key);
  // The record under `key` when its fingerprint matches; the conflict error when it does not.
  std::variant<std::optional<Record>, CollabError> claim(const std::string& key, std::string_view request_id,
                                                         std::string_view fingerprint) const;
  // Stores the record (both given) and the (session id, authority) pair, drops records 30 days old, and
  // rewrites the file; a failed write keeps the change in memory.
  rt::awaitable<std::optional<CollabError>> put(std::optional<std::string> key, std::optional<Record> record,
                                                std::optional<std::pair<std::string, std::string>> pair);
  // Counts one launch under `authority`, or refuses at 30 in the last hour.
  std::optional<CollabError> count_launch(const std::string& authority);
  // The authority recorded for a chat dispatch started.
  std::optional<std::string> authority_of(std::string_view session_id) const;
  // Forgets a deleted chat's authority and rewrites the file when it had one.
  rt::awaitable<std::optional<CollabError>> forget(std::string session_id);

 private:
  const std::filesystem::path data_dir_;
  const WallClock clock_;
  mutable std::mutex state_mutex_;
  core::settings::collab::dispatch::StoreFile state_;
  rt::awaitable<std::optional<CollabError>> write();

  rt::Mutex write_lock_;
  std::mutex request_mutex_;
  std::map<std::string, std::shared_ptr<rt::Mutex>> request_locks_;
  std::mutex launches_mutex_;
  std::map<std::string, std::vector<std::uint64_t>> launches_;
};

}  // namespace qz::collab::dispatch
