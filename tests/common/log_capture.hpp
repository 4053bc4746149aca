#pragma once
// Collects every log line written while installed.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace qz::testing {

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  // Last: it goes first, so the pipeline never calls into a capture that is gone; what was installed
  // before (a capture the whole program shares) comes back.
  qz::log::ScopedTestSink sink{"info", [this](std::string_view line) {
                                 std::lock_guard lk(mu);
                                 lines.emplace_back(line);
                               }};
  std::size_t count(std::string_view needle) {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string all() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

}  // namespace qz::testing
