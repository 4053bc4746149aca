/*
 * Detects installed and signed-in harnesses on blocking threads and keeps the last full report.
 * `detect_with` tries the kept report, then takes the async lock, looks again, and only then runs
 * `detect_all`. A small mutex guards the report itself, so cached answers need not wait for a
 * running detection. `detect_one` neither reads nor updates the report. Both paths pass each
 * detected row through `apply_held`.
 */
#include "daemon/harness/status/detection.hpp"

#include <charconv>
#include <cstdlib>
#include <future>
#include <string_view>
#include <utility>

#include "adapters/agents/def.hpp"
#include "daemon/harness/auth/store.hpp"
#include "support/rt/task.hpp"

namespace qz::harness_status {
namespace {

// Every listed row at once, each on a thread of this call that it joins; results in table order.
std::vector<HarnessStatus> detect_all(const Detection::Detect& detect, const std::filesystem::path& data_dir) {
  std::vector<std::future<HarnessStatus>> running;
  for (const auto* def : adapters::agents::table())
    if (def->listed)
      running.push_back(std::async(std::launch::async, [def, &detect, &data_dir] {
        HarnessStatus s = detect(*def);
        apply_held(s, data_dir);
        return s;
      }));
  std::vector<HarnessStatus> out;
  out.reserve(running.size());
  // Collected in the order started, whichever finishes first. The threads hold references to this
  // call's arguments, which is sound because each future is joined before the function returns.
  for (auto& r : running) out.push_back(r.get());
  return out;
}

}  // namespace

namespace {

// QZ_DETECT_LIMIT_MS (1 ms to a day) replaces the 6 s limit of one harness's detection: tests on a busy
// machine, where a harness program alone may take longer to start, give it more.
std::chrono::milliseconds detect_limit() {
  const char* v = std::getenv("QZ_DETECT_LIMIT_MS");
  std::uint64_t ms = 0;
  if (v != nullptr) {
    const std::string_view text(v);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text must be a number: "1500" gives 1.5 s, while "1500ms", "0", "-5" or a value
    // above a day falls back to 6 s.
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0 && ms <= 86'400'000)
      return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(6);
}

}  // namespace

// The limit is read from the environment once, here, and only when no `detect` was passed.
Detection::Detection(Detect detect)
    : detect_(detect ? std::move(detect) : Detect([limit = detect_limit()](const adapters::HarnessDef& d) {
        return detect_def(d, limit);
      })) {}

void apply_held(HarnessStatus& s, const std::filesystem::path& data_dir) {
  // An empty folder means no credential store was given. A row already signed in keeps its own
  // detail.
  if (data_dir.empty() || s.auth == "yes") return;
  const auto names = harness_auth::held_names(data_dir, s.harness);
  if (names.empty()) return;
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  std::string shared;
  const std::string owner = harness_auth::store_id(s.harness);
  // A harness may use credentials stored under another id; the text then names that owner, if the
  // table knows it.
  if (owner != s.harness)
    if (const auto* def = adapters::agents::find(owner)) shared = ", shared with " + std::string(def->display_name);
  s.auth = "yes";
  s.detail = "credential held by the gateway (" + joined + shared + ") — injected into gateway-spawned sessions";
}

rt::awaitable<HarnessStatus> Detection::detect_one(std::string id, std::filesystem::path data_dir) {
  const auto* def = adapters::agents::find(id);
  if (def == nullptr) co_return undetected(id, "not a registry harness");
  // The function and folder are copied into the job, so it does not depend on this object or the
  // coroutine's frame.
  auto detecting = rt::spawn_blocking([detect = detect_, def, data_dir] {
    HarnessStatus s = detect(*def);
    apply_held(s, data_dir);
    return s;
  });
  HarnessStatus s = co_await std::move(detecting);
  co_return s;
}

std::optional<std::vector<HarnessStatus>> Detection::kept_report(const std::filesystem::path& data_dir) const {
  std::shared_ptr<const std::vector<HarnessStatus>> report;
  {
    std::lock_guard l(kept_mu_);
    const auto now = std::chrono::steady_clock::now();
    // Held credentials alter the rows, so a report for another folder does not count. Whole
    // seconds are compared: 59.9 s counts as 59 and is fresh, 60 s is not.
    const bool fresh = report_ && taken_generation_ == generation_.load() && taken_dir_ == data_dir &&
                       (now < taken_at_ || std::chrono::duration_cast<std::chrono::seconds>(now - taken_at_) < kFresh);
    if (!fresh) return std::nullopt;
    report = report_;
  }
  // The rows are copied outside the lock; the shared pointer keeps them alive if a new report
  // replaces them meanwhile.
  return *report;
}

// A fresh kept report answers at once; otherwise one detection runs at a time, and whoever waited for it
// takes its result.
rt::awaitable<std::vector<HarnessStatus>> Detection::detect_with(bool force, std::filesystem::path data_dir) {
  if (!force)
    if (auto kept = kept_report(data_dir)) co_return std::move(*kept);
  auto locking = mu_.lock();
  rt::MutexGuard guard = co_await std::move(locking);
  // Second look, now under the lock: the detection this caller waited for may have just left a
  // fresh report. A forced caller skips it and runs its own.
  if (!force)
    if (auto kept = kept_report(data_dir)) co_return std::move(*kept);
  // Read before detecting, so an `invalidate` during the run leaves the report stale: taken at 4
  // with the counter now at 5, it is not reused. Read afterwards, it would pass old findings off
  // as current.
  const std::uint64_t generation = generation_.load();
  auto detecting = rt::spawn_blocking([detect = detect_, data_dir] { return detect_all(detect, data_dir); });
  auto statuses = co_await std::move(detecting);
  auto report = std::make_shared<const std::vector<HarnessStatus>>(std::move(statuses));
  {
    std::lock_guard l(kept_mu_);
    report_ = report;
    taken_at_ = std::chrono::steady_clock::now();
    taken_generation_ = generation;
    taken_dir_ = data_dir;
  }
  co_return *report;
}

}  // namespace qz::harness_status
