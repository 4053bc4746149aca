#pragma once
// Process-wide telemetry state. ENABLED is the user's switch as applied now, ACTIVE whether a reporting
// client was started; reports leave only while both are true.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace qz::telemetry {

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

inline std::atomic<bool> ENABLED{false};
inline std::atomic<bool> ACTIVE{false};
inline OnceCell<std::string> INSTALL_ID;
inline OnceCell<std::filesystem::path> DATA_DIR;

inline std::optional<std::string> install_id() {
  if (const auto* id = INSTALL_ID.get()) return *id;
  return std::nullopt;
}

}  // namespace qz::telemetry
