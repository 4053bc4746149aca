#pragma once
// Which agents of the table are installed and signed in on this machine: every listed row detected at
// once (one login shell each, on the blocking pool) and the list kept for 60 s, or until a change to an
// installation or a sign-in bumps the generation.
//
//   auto rows = co_await detection.detect_with(false);  // every listed row, in table order
//
// The daemon's Detection is one of its areas (areas/areas.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

#include "daemon/harness/status/status.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::harness_status {

class Detection {
 public:
  using Detect = std::function<HarnessStatus(const adapters::HarnessDef&)>;
  static constexpr std::chrono::seconds kFresh{60};

  // `detect` runs one row (a blocking call); the login-shell script by default.
  explicit Detection(Detect detect = nullptr);

  // Every listed row in table order. Answered from the kept list when it is fresh,
  // unless `force`. A row not signed in that has credentials in the env store of `data_dir` (when given)
  // counts as signed in by them. Never fails.
  rt::awaitable<std::vector<HarnessStatus>> detect_with(bool force, std::filesystem::path data_dir = {});
  // One harness, always detected afresh (an id outside the table gives an undetermined record at once).
  rt::awaitable<HarnessStatus> detect_one(std::string id, std::filesystem::path data_dir = {});
  // Something that changes what detection finds happened: the next detect_with runs again.
  void invalidate() { generation_.fetch_add(1); }

 private:
  // The kept report when it is still fresh for `data_dir`.
  std::optional<std::vector<HarnessStatus>> kept_report(const std::filesystem::path& data_dir) const;

  Detect detect_;
  std::atomic<std::uint64_t> generation_{0};
  rt::Mutex mu_;  // held for a whole detection: callers meanwhile get its result
  // Read by every cached answer without waiting on a detection under way; written when one ends.
  mutable std::mutex kept_mu_;
  std::shared_ptr<const std::vector<HarnessStatus>> report_;
  std::chrono::steady_clock::time_point taken_at_;
  std::uint64_t taken_generation_ = 0;
  std::filesystem::path taken_dir_;
};

// What the held credentials of `data_dir` change in a record that is not signed in.
void apply_held(HarnessStatus& s, const std::filesystem::path& data_dir);

}  // namespace qz::harness_status
