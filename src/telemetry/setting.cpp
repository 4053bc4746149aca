/*
 * Keeps the crash-report switch and the install id in one JSON file and decides at start-up
 * whether reporting runs. start_for_serve records the directory in DATA_DIR, which
 * set_crash_reports and status need later. Both read the file afresh, while ENABLED holds the
 * switch as applied to the process, so the two can differ.
 */
#include "telemetry/setting.hpp"

#include <cstdlib>

#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"
#include "telemetry/state.hpp"

namespace qz::telemetry {

namespace fsys = std::filesystem;

namespace {

std::optional<std::string> read_text(const fsys::path& path) {
  auto s = sys::read_file(path);
  if (!s || !text::is_valid_utf8(*s)) return std::nullopt;
  return std::move(s).value();
}

}  // namespace

Setting load(const fsys::path& data_dir) {
  const fsys::path path = data_dir / setting_file;
  auto text = read_text(path);
  if (!text) return Setting{};
  auto parsed = json::from_text<Setting>(*text);
  if (!parsed) {
    log::warn("qz::telemetry", fmt::format("ignoring {}: {}", path.native(), parsed.error().to_string()));
    return Setting{};
  }
  return std::move(parsed).value();
}

Result<void> save(const fsys::path& data_dir, const Setting& setting) {
  if (auto r = sys::create_private_dirs(data_dir); !r.ok())
    return Error::from_errno("creating " + data_dir.native(), r.error().os_error());
  std::string bytes = json::to_text(setting, json::Layout::pretty);
  bytes += '\n';
  const fsys::path path = data_dir / setting_file;
  return sys::write_private(path, bytes).context("writing " + path.native());
}

Result<TelemetryStatus> set_crash_reports(bool on) {
  const fsys::path* dir = DATA_DIR.get();
  if (!dir) return Error("no data dir");
  // The whole setting is loaded first so that the install id survives the rewrite.
  Setting s = load(*dir);
  s.crash_reports = on;
  QZ_TRY_VOID(save(*dir, s));
  // Comes after the save, so a failed write returns before the running process changes its switch.
  ENABLED.store(on);
  return TelemetryStatus{load(*dir).crash_reports, ACTIVE.load() && ENABLED.load()};
}

TelemetryStatus status() {
  const fsys::path* dir = DATA_DIR.get();
  return TelemetryStatus{dir ? load(*dir).crash_reports : true, ACTIVE.load() && ENABLED.load()};
}

std::optional<std::string> new_install_id() { return text::uuid_v4(); }

bool switched_off_by_env(const char* value) {
  // An unset variable doesn't switch reporting off; " OFF " does, after trimming and lower-casing.
  if (!value || !text::is_valid_utf8(value)) return false;
  std::string v = text::ascii_lower(text::trim(value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

std::optional<ClientGuard> start_for_serve(const fsys::path& data_dir, std::string_view dsn, std::string_view version) {
  // Set ahead of the early returns, so the switch can be read and stored even when reporting
  // doesn't run.
  DATA_DIR.set(data_dir);
  if (text::trim(dsn).empty()) return std::nullopt;
  if (switched_off_by_env(std::getenv("QZ_TELEMETRY"))) return std::nullopt;
  Setting s = load(data_dir);
  if (!s.install_id) {
    s.install_id = new_install_id();
    if (s.install_id) (void)save(data_dir, s);  // a failed save only means a new id next time
  }
  return init(
      StartOptions{release_name(version), s.install_id, std::string(dsn), environment_name(version), s.crash_reports});
}

}  // namespace qz::telemetry
