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
  LogCapture() {
    qz::log::install_for_test("info", false, [this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
  // The pipeline must not keep calling into a capture that is gone.
  ~LogCapture() { qz::log::install_for_test("off", false, [](std::string_view) {}); }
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
