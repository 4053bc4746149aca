#include "daemon/harness/jobs/job.hpp"

#include <atomic>

namespace qz::shell_job {

std::uint64_t next_gen() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t epoch_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void append_to_tail(std::string& tail, std::string_view text) {
  tail.append(text);
  if (tail.size() <= kLogTailLimit) return;
  std::size_t cut = tail.size() - kLogTailLimit;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

}  // namespace qz::shell_job
