#include "daemon/harness/credentials.hpp"

#include "daemon/harness/caches.hpp"
#include "daemon/harness/auth/paste.hpp"
#include "daemon/harness/status/detection.hpp"
#include "support/rt/task.hpp"

namespace qz::harness {

namespace {

rt::awaitable<Answer> fresh_status(Kept kept, std::filesystem::path data_dir, std::string harness) {
  kept.detection->invalidate();
  auto detecting = kept.detection->detect_one(harness, data_dir);
  harness_status::HarnessStatus s = co_await std::move(detecting);
  co_return Answer(json::Value::object({{"status", harness_status::to_json(s)}}));
}

}  // namespace

rt::awaitable<json::Value> status(Kept kept, std::filesystem::path data_dir, bool fresh) {
  auto detecting = kept.detection->detect_with(fresh, data_dir);
  json::Value out = co_await std::move(detecting);
  co_return out;
}

rt::awaitable<Answer> auth_set(Kept kept, std::filesystem::path data_dir, std::string harness, std::string method,
                               std::string secret) {
  kept.forget(harness);
  auto storing = rt::spawn_blocking([data_dir, harness, method, secret = std::move(secret)] {
    return harness_auth::store_secret(data_dir, harness, method, secret);
  });
  std::optional<wire::RpcError> failed = co_await std::move(storing);
  if (failed) co_return Answer(std::move(*failed));
  auto answering = fresh_status(kept, data_dir, harness);
  Answer out = co_await std::move(answering);
  co_return out;
}

rt::awaitable<Answer> auth_clear(Kept kept, std::filesystem::path data_dir, std::string harness) {
  kept.forget(harness);
  auto clearing = rt::spawn_blocking([data_dir, harness] { return harness_auth::clear_held(data_dir, harness); });
  std::optional<wire::RpcError> failed = co_await std::move(clearing);
  if (failed) co_return Answer(std::move(*failed));
  auto answering = fresh_status(kept, data_dir, harness);
  Answer out = co_await std::move(answering);
  co_return out;
}

}  // namespace qz::harness
