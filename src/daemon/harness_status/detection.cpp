/*
 * Detects the listed agents and keeps the result for later calls. detect_with takes the lock,
 * answers from statuses_ if they are fresh, and otherwise runs detect_all through spawn_blocking
 * and stores what it returns. The lock is held through the detection, so calls that arrive
 * meanwhile wait and can reuse its result.
 */
#include "daemon/harness_status/detection.hpp"

#include <future>
#include <utility>

#include "adapters/agents/def.hpp"
#include "support/rt/task.hpp"

namespace qz::harness_status {
namespace {

json::Value report_of(const std::vector<HarnessStatus>& statuses) {
  json::Value list = json::Value::array();
  for (const auto& s : statuses) list.push_back(to_json(s));
  return json::Value::object({{"harnesses", std::move(list)}});
}

// Every listed row at once, each on a thread of this call that it joins; results in table order.
std::vector<HarnessStatus> detect_all(const Detection::Detect& detect) {
  // Futures from std::async wait in their destructor, so the threads can't outlive the detect
  // reference they use.
  std::vector<std::future<HarnessStatus>> running;
  for (const auto* def : adapters::agents::table())
    if (def->listed) running.push_back(std::async(std::launch::async, [def, &detect] { return detect(*def); }));
  std::vector<HarnessStatus> out;
  out.reserve(running.size());
  for (auto& r : running) out.push_back(r.get());
  return out;
}

}  // namespace

Detection::Detection(Detect detect)
    : detect_(detect ? std::move(detect) : Detect([](const adapters::HarnessDef& d) { return detect_def(d); })) {}

rt::awaitable<json::Value> Detection::detect_with(bool force) {
  auto locking = mu_.lock();
  rt::MutexGuard guard = co_await std::move(locking);
  const auto now = std::chrono::steady_clock::now();
  const bool fresh = statuses_ && taken_generation_ == generation_.load() &&
                     (now < taken_at_ || std::chrono::duration_cast<std::chrono::seconds>(now - taken_at_) < kFresh);
  if (!force && fresh) co_return report_of(*statuses_);
  // Read before the detection starts: if generation_ changes while it runs, the result is stored
  // under the old number and the next call detects again.
  const std::uint64_t generation = generation_.load();
  auto detecting = rt::spawn_blocking([detect = detect_] { return detect_all(detect); });
  auto statuses = co_await std::move(detecting);
  statuses_ = std::move(statuses);
  taken_at_ = std::chrono::steady_clock::now();
  taken_generation_ = generation;
  co_return report_of(*statuses_);
}

Detection& detection() {
  static Detection d;
  return d;
}

}  // namespace qz::harness_status
