#pragma once
// cli/service/: `qz serve` as the user's systemd service, and where it runs from.
//
// `qz serve` as the user's own systemd service: the unit file dev.velmarrow.qz.service in the user's
// systemd folder, loaded, started, stopped and inspected through `systemctl --user`, started at login and
// restarted whenever it exits. Also the readers other parts use to learn which executable and which data
// dir the installed unit runs. Every call blocks (files, systemctl runs): call it from a plain thread or the
// blocking pool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qz::service {

inline constexpr std::string_view kLabel = "dev.velmarrow.qz";
inline constexpr std::string_view kUnitName = "dev.velmarrow.qz.service";

// What the installed unit says of the data dir it serves.
struct ServiceDataDir {
  std::filesystem::path data_dir;        // its QZ_DATA_DIR, or the default data dir when it sets none
  std::optional<std::string> env_value;  // the QZ_DATA_DIR value the unit sets
};

// Where and how the service is managed; the defaults come from the environment.
struct Where {
  std::filesystem::path unit_dir;           // the user's systemd unit folder
  std::filesystem::path data_dir;           // the data dir the unit serves
  std::optional<std::string> data_dir_env;  // QZ_DATA_DIR to write into the unit, when the installer has one
  bool dry_run = false;
  std::chrono::milliseconds stop_check_pause{100};
  std::chrono::milliseconds attempt_pause{500};
};

// The path of the running executable; "resolving current executable path" when the system cannot tell.
Result<std::filesystem::path> current_exe();

// QZ_SERVICE_DRY_RUN is exactly "1".
bool dry_run();

// $XDG_CONFIG_HOME/systemd/user (when set and absolute), else $HOME/.config/systemd/user; an error with the
// context "HOME is not set" when neither gives one.
Result<std::filesystem::path> unit_dir();

// From the environment: unit_dir(), the data dir, QZ_DATA_DIR, the dry-run switch.
Result<Where> where();

std::filesystem::path unit_path(const Where& w);

// The unit file's text for `exe` serving `w`. Fails for a path that a unit file cannot carry (a line break).
Result<std::string> unit_text(const std::filesystem::path& exe, const Where& w);

// The actions of `qz service`; each prints what it did on standard output.
Result<void> install(const Where& w, const std::filesystem::path& exe);
Result<void> uninstall(const Where& w);
Result<void> status(const Where& w);

// The executable the installed unit runs; none when there is no unit or it names none.
std::optional<std::filesystem::path> installed_exe(const std::filesystem::path& unit_dir);
std::optional<std::filesystem::path> installed_exe();
// What the installed unit says of its data dir; none only when there is no unit file to read.
std::optional<ServiceDataDir> installed_data_dir(const std::filesystem::path& unit_dir);
std::optional<ServiceDataDir> installed_data_dir();

// The quoting of one word of a unit file line, and its reading back.
std::string quote_word(std::string_view text);
std::optional<std::string> unquote_first_word(std::string_view text);

}  // namespace qz::service
