#pragma once
// The user's crash-report switch and the installation's anonymous id, kept in telemetry.json in the data
// dir, and the start-up decision whether crash reporting runs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json/record.hpp"
#include "telemetry/reporting.hpp"

namespace qz::telemetry {

// telemetry.json: {"crash_reports": bool, "install_id": text}, pretty, owner-only.
struct Setting {
  bool crash_reports = true;
  std::optional<std::string> install_id;
  bool operator==(const Setting&) const = default;
};
QZ_JSON_RECORD(Setting, (crash_reports, install_id), .defaulted("crash_reports").omit_if_none("install_id"))

// What system.status and system.set_telemetry answer under "telemetry".
struct TelemetryStatus {
  bool crash_reports = true;  // the switch as stored
  bool sending = false;       // reports go out now
  bool operator==(const TelemetryStatus&) const = default;
};
QZ_JSON_RECORD(TelemetryStatus, (crash_reports, sending))

inline constexpr std::string_view setting_file = "telemetry.json";

// The file's setting; defaults when it is missing or unreadable (silently) or malformed (with a warning).
Setting load(const std::filesystem::path& data_dir);
// Writes the file (creating the data dir when needed).
Result<void> save(const std::filesystem::path& data_dir, const Setting& setting);

// Stores the switch and applies it to the running process; fails with "no data dir" before start-up set
// DATA_DIR, and leaves both the file and ENABLED unchanged on any failure.
Result<TelemetryStatus> set_crash_reports(bool on);
TelemetryStatus status();

// A random version-4 UUID, hyphenated lower case.
std::optional<std::string> new_install_id();

// True when QZ_TELEMETRY's value (trimmed, ASCII case folded) is "0", "no", "off" or "false".
bool switched_off_by_env(const char* value);

// The start-up decision of `qz serve`: sets DATA_DIR; with a blank DSN or QZ_TELEMETRY off, stops there
// without touching the file; otherwise loads the setting, makes and saves an install id on first use, and
// starts crash reporting with the stored switch.
std::optional<ClientGuard> start_for_serve(const std::filesystem::path& data_dir, std::string_view dsn,
                                           std::string_view version);

}  // namespace qz::telemetry
