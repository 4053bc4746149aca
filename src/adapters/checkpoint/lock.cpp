/*
 * Hands out one shared object per store path, either a mutex or a snapshot memo, through the same
 * lookup. The map holds weak pointers, so callers own the object and it goes with their last
 * handle. The registry's mutex guards only the map, not use of the object handed out.
 */
#include "adapters/checkpoint/lock.hpp"

#include "adapters/checkpoint/memo.hpp"

#include <map>
#include <mutex>
#include <string>

namespace qz::adapters::checkpoint {

namespace {

template <class T>
struct Registry {
  std::mutex m;
  std::map<std::string, std::weak_ptr<T>> entries;
};

// Each T has its own static, so the mutex and the memo of one path never mix.
template <class T>
Registry<T>& registry() {
  static Registry<T>* r = new Registry<T>;  // lives until the process ends
  return *r;
}

// The path's components joined by "/", empty ones (from a trailing or doubled separator) left out.
std::string key_of(const std::filesystem::path& path) {
  std::string key;
  for (const auto& part : path) {
    const std::string& s = part.native();
    if (s.empty()) continue;
    // The root part is already "/", so it gets no second one: "/a//b/" becomes "/a/b".
    if (!key.empty() && key != "/") key += '/';
    key += s;
  }
  return key;
}

template <class T>
std::shared_ptr<T> shared_for(const std::filesystem::path& git_dir) {
  auto& r = registry<T>();
  const std::string key = key_of(git_dir);
  std::lock_guard g(r.m);
  // lock() tests and takes ownership in one step, so the object can't die before it is returned.
  // An expired entry falls through and is replaced.
  if (auto it = r.entries.find(key); it != r.entries.end())
    if (auto live = it->second.lock()) return live;
  std::erase_if(r.entries, [](const auto& entry) { return entry.second.expired(); });
  auto made = std::make_shared<T>();
  r.entries[key] = made;
  return made;
}

}  // namespace

std::shared_ptr<rt::Mutex> lock_for(const std::filesystem::path& git_dir) { return shared_for<rt::Mutex>(git_dir); }

std::shared_ptr<SnapshotMemo> memo_for(const std::filesystem::path& git_dir) {
  return shared_for<SnapshotMemo>(git_dir);
}

std::size_t lock_registry_size() {
  auto& r = registry<rt::Mutex>();
  std::lock_guard g(r.m);
  return r.entries.size();
}

}  // namespace qz::adapters::checkpoint
