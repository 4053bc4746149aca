#pragma once
// Process-wide telemetry state. ENABLED is the user's switch as applied now, ACTIVE whether a reporting
// client was started; reports leave only while both are true.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "support/once_cell.hpp"

namespace qz::telemetry {

inline std::atomic<bool> ENABLED{false};
inline std::atomic<bool> ACTIVE{false};
inline OnceCell<std::string> INSTALL_ID;
inline OnceCell<std::filesystem::path> DATA_DIR;

inline std::optional<std::string> install_id() {
  if (const auto* id = INSTALL_ID.get()) return *id;
  return std::nullopt;
}

}  // namespace qz::telemetry
