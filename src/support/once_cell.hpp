#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace qz {

// A value set at most once and read without locking afterwards.
template <class T>
class OnceCell {
 public:
  // Stores the value unless one is already there; true when this call stored it.
  bool set(T value) {
    std::lock_guard lock(m_);
    if (ready_.load()) return false;
    value_.emplace(std::move(value));
    ready_.store(true);
    return true;
  }
  const T* get() const { return ready_.load() ? &*value_ : nullptr; }
  template <class F>
  const T& get_or_init(F&& make) {
    if (ready_.load()) return *value_;
    std::lock_guard lock(m_);
    if (!ready_.load()) {
      value_.emplace(make());
      ready_.store(true);
    }
    return *value_;
  }

 private:
  std::mutex m_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace qz
