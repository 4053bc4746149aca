#include "daemon/engine/chats/launch/runtimes.hpp"

#include <vector>

#include "adapters/family.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/launch/launcher.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace runtimes {

namespace {

// `failed`: the warning a failed stop logs; a released runtime's and the daemon's exit's differ.
rt::awaitable<void> stop_runtime(std::shared_ptr<Runtime> runtime, std::string failed) {
  auto op = runtime->adapter->stop();
  auto stopped = co_await std::move(op);
  if (!stopped.ok()) {
    auto error = stopped.error().to_string();
    log::warn(targets::kRuntimes, failed, {log::kv("error", error)});
  }
}

}  // namespace

RuntimeLease::RuntimeLease(std::shared_ptr<Runtime> rt, std::shared_ptr<Runtimes> table)
    : runtime(std::move(rt)), runtimes_(std::move(table)) {}

RuntimeLease::~RuntimeLease() { runtimes_->release(runtime); }

Runtimes::Runtimes(rt::Executor ex) : ex_(std::move(ex)) {}

std::shared_ptr<RuntimeLease> Runtimes::lease(std::string_view key) {
  std::lock_guard g(mutex_);
  auto it = table_.find(key);
  if (it == table_.end()) return nullptr;
  if (!it->second->adapter->alive()) {
    table_.erase(it);
    return nullptr;
  }
  it->second->users.fetch_add(1);
  return std::make_shared<RuntimeLease>(it->second, shared_from_this());
}

std::shared_ptr<RuntimeLease> Runtimes::insert(std::shared_ptr<Runtime> runtime) {
  std::lock_guard g(mutex_);
  runtime->users.store(1);
  table_.insert_or_assign(runtime->key, runtime);
  return std::make_shared<RuntimeLease>(std::move(runtime), shared_from_this());
}

std::shared_ptr<Runtime> Runtimes::by_secret(std::string_view secret) {
  if (secret.empty()) return nullptr;
  std::lock_guard g(mutex_);
  for (const auto& [key, runtime] : table_)
    if (runtime->secret && *runtime->secret == secret) return runtime;
  return nullptr;
}

std::size_t Runtimes::size() {
  std::lock_guard g(mutex_);
  return table_.size();
}

void Runtimes::release(const std::shared_ptr<Runtime>& runtime) {
  {
    std::lock_guard g(mutex_);
    if (runtime->users.fetch_sub(1) > 1) return;
    // At zero it can no longer be leased: it leaves the table before the mutex goes.
    auto it = table_.find(runtime->key);
    if (it != table_.end() && it->second == runtime) table_.erase(it);
  }
  stops_.spawn(ex_, stop_runtime(runtime, "stopping an idle shared runtime failed"));
}

rt::awaitable<void> Runtimes::stop_all() {
  std::vector<std::shared_ptr<Runtime>> all;
  {
    std::lock_guard g(mutex_);
    for (auto& [key, runtime] : table_) all.push_back(runtime);
    table_.clear();
  }
  for (auto& runtime : all) {
    auto op = stop_runtime(runtime, "stopping a shared runtime failed");
    co_await std::move(op);
  }
  auto released = stops_.drain();
  co_await std::move(released);
}

std::string sharing_key(protocol::ids::Harness harness, bool collab_enabled, const EnvPairs& env) {
  std::string key(protocol::ids::harness_name(harness));
  key += '\0';
  key += collab_enabled ? "true" : "false";
  for (const auto& [name, value] : env) {
    key += '\0';
    key += name;
    key += '=';
    key += value;
  }
  return key;
}

std::string new_secret() { return text::uuid_v4_simple() + text::uuid_v4_simple(); }

}  // namespace runtimes

rt::awaitable<Result<AdapterGrant>> Launcher::adapter_for(EnvPairs env, protocol::ids::Harness harness) {
  if (!adapters::family::of(harness).shares_adapter()) {
    auto granting = ports_.harness->adapter_for(harness, std::move(env));
    auto granted = co_await std::move(granting);
    co_return granted;
  }
  const bool collab = ports_.collab->collab_enabled();
  const std::string key = runtimes::sharing_key(harness, collab, env);
  if (auto lease = runtimes_->lease(key)) co_return AdapterGrant{lease->runtime->adapter, lease};

  auto creating = co_await runtime_lock_.lock();
  // Another chat may have made it while this one waited.
  if (auto lease = runtimes_->lease(key)) co_return AdapterGrant{lease->runtime->adapter, lease};
  std::optional<adapters::RuntimeCollab> record;
  std::optional<std::string> secret;
  if (collab) {
    secret = runtimes::new_secret();
    record = adapters::RuntimeCollab{*secret, text::lossy_utf8((data_dir_ / "qz.sock").native()),
                                     text::lossy_utf8(data_dir_.native())};
  }
  auto building = ports_.harness->build_runtime(harness, env, std::move(record));
  auto built = co_await std::move(building);
  if (!built.ok()) co_return std::move(built).error();
  auto runtime = std::make_shared<runtimes::Runtime>();
  runtime->key = key;
  runtime->secret = std::move(secret);
  runtime->adapter = *built;
  runtime->harness = harness;
  auto lease = runtimes_->insert(runtime);
  co_return AdapterGrant{runtime->adapter, lease};
}

Result<protocol::ids::Harness> Launcher::runtime_harness(std::string_view secret) {
  if (auto runtime = runtimes_->by_secret(secret)) return runtime->harness;
  return not_found("unknown runtime credential");
}

}  // namespace qz::engine
