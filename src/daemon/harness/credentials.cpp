/*
 * Answers the detection and credential requests as coroutines. A change first forgets the
 * harness's usage and catalogs, then does its file work on the blocking pool; on success it
 * invalidates detection and detects that harness again for the answer, on failure it returns the
 * error with detection left as it was. `kept` is passed by value, so the shared parts stay alive
 * across the waits.
 */
#include "daemon/harness/credentials.hpp"

#include "daemon/harness/caches.hpp"
#include "daemon/harness/auth/paste.hpp"
#include "daemon/harness/status/detection.hpp"
#include "support/rt/task.hpp"

namespace qz::harness {

namespace {

rt::awaitable<harness_status::HarnessStatus> fresh_status(Kept kept, std::filesystem::path data_dir,
                                                          std::string harness) {
  // Invalidated before detecting, so a later request for the list does not get the one from before
  // the change.
  kept.detection->invalidate();
  auto detecting = kept.detection->detect_one(harness, data_dir);
  harness_status::HarnessStatus s = co_await std::move(detecting);
  co_return s;
}

}  // namespace

rt::awaitable<std::vector<harness_status::HarnessStatus>> status(Kept kept, std::filesystem::path data_dir,
                                                                 bool fresh) {
  auto detecting = kept.detection->detect_with(fresh, data_dir);
  std::vector<harness_status::HarnessStatus> out = co_await std::move(detecting);
  co_return out;
}

rt::awaitable<Result<harness_status::HarnessStatus>> auth_set(Kept kept, std::filesystem::path data_dir,
                                                              std::string harness, std::string method,
                                                              std::string secret) {
  // Done ahead of the write, so a refused secret empties these caches as well.
  kept.forget(harness);
  // The secret is moved into the task, while `data_dir` and `harness` are copied because
  // fresh_status() needs them afterwards.
  auto storing = rt::spawn_blocking([data_dir, harness, method, secret = std::move(secret)] {
    return harness_auth::store_secret(data_dir, harness, method, secret);
  });
  Result<void> stored = co_await std::move(storing);
  if (!stored.ok()) co_return std::move(stored).error();
  auto answering = fresh_status(kept, data_dir, harness);
  harness_status::HarnessStatus out = co_await std::move(answering);
  co_return out;
}

rt::awaitable<Result<harness_status::HarnessStatus>> auth_clear(Kept kept, std::filesystem::path data_dir,
                                                                std::string harness) {
  kept.forget(harness);
  auto clearing = rt::spawn_blocking([data_dir, harness] { return harness_auth::clear_held(data_dir, harness); });
  Result<void> cleared = co_await std::move(clearing);
  if (!cleared.ok()) co_return std::move(cleared).error();
  auto answering = fresh_status(kept, data_dir, harness);
  harness_status::HarnessStatus out = co_await std::move(answering);
  co_return out;
}

}  // namespace qz::harness
