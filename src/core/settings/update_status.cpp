/*
 * Reads and replaces the self-update record and builds the gateway's status answer from it. status
 * takes the record as an argument instead of reading it, so the caller decides which record is
 * shown, while the log tail is read afresh on each call.
 */
#include "core/settings/update_status.hpp"

#include <unistd.h>

#include "core/settings/files.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::core::settings::update_status {

namespace fsys = std::filesystem;

std::optional<Record> read(const fsys::path& data_dir) {
  auto text = sys::read_file(data_dir / "update-status.json");
  // Every failure gives the same empty result, with no warning, so a caller cannot tell a missing
  // record from a damaged one.
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto parsed = json::from_text<Record>(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

Result<void> write(const fsys::path& data_dir, const Record& record) {
  const fsys::path path = data_dir / "update-status.json";
  // Process 42 writes ".update-status.json.42", so the updater and the gateway do not truncate
  // each other's temporary file. The folder is not created here and must exist.
  const fsys::path tmp = data_dir / (".update-status.json." + std::to_string(::getpid()));
  if (auto failed = replace_private(path, tmp, json::to_text(record, json::Layout::pretty))) {
    const auto& what = failed->step == ReplaceFailure::write ? tmp : path;
    return Error::from_errno((failed->step == ReplaceFailure::write ? "writing " : "renaming into ") + what.native(),
                             failed->os_error);
  }
  return {};
}

protocol::gateway::GatewayUpdateStatus status(const fsys::path& data_dir, const std::optional<Record>& record) {
  protocol::gateway::GatewayUpdateStatus s;
  if (auto log = sys::read_file(data_dir / "logs" / "update.log"))
    s.log_tail = protocol::gateway::update_log_tail(*log);
  // Without a record, the state and the other fields keep the defaults of s; the log tail is
  // filled in either way.
  if (record) {
    s.state = record->state;
    s.target_version = record->target_version;
    s.message = record->message;
    s.finished_at_ms = record->finished_at_ms;
  }
  return s;
}

}  // namespace qz::core::settings::update_status
