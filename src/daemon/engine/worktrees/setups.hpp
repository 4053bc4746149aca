#pragma once
// The count of task setups in progress: a worktree being prepared for a background task keeps the machine
// awake like a working chat. Nothing here blocks; any thread may call it.

#include <atomic>
#include <cstdint>
#include <memory>

namespace qz::engine {

using SetupCounter = std::shared_ptr<std::atomic<std::uint32_t>>;

// Lowers a raised setup count by one when it goes away, so every path out of a setup ends it; the count
// never goes below zero.
class SetupDone {
 public:
  explicit SetupDone(SetupCounter counter) : counter_(std::move(counter)) {}
  SetupDone(SetupDone&&) noexcept = default;
  SetupDone& operator=(SetupDone&&) = delete;
  SetupDone(const SetupDone&) = delete;
  SetupDone& operator=(const SetupDone&) = delete;
  ~SetupDone();

 private:
  SetupCounter counter_;
};

}  // namespace qz::engine
