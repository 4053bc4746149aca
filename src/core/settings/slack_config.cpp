/*
 * Holds the Slack configuration behind a mutex, with a cached copy in front of the file. load
 * fills the cache on first use, save replaces it after the file is written, and clear empties it
 * and removes the file. All three hold the mutex throughout, so file and cache change together for
 * callers of one object.
 */
#include "core/settings/slack_config.hpp"

#include <cerrno>

#include "core/settings/files.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "sys/fs.hpp"

namespace qz::core::settings::slack {

namespace fsys = std::filesystem;

ConfigFile::ConfigFile(fsys::path data_dir) : path_(std::move(data_dir) / "slack.json") {}

fsys::path ConfigFile::path() const { return path_; }

std::optional<Config> ConfigFile::load() {
  std::lock_guard lock(m_);
  if (cache_loaded_) return cache_;
  // Set before the read, so a missing or malformed file is remembered as none too; the file is not
  // read again until clear resets the flag.
  cache_loaded_ = true;
  cache_.reset();
  auto text = sys::read_file(path_);
  if (!text) return cache_;
  auto parsed = json::from_text<Config>(*text);
  if (!parsed) {
    std::string error = without_quoted(parsed.error().to_string());  // a quoted string may be the token
    log::warn("qz::slack", "slack: unreadable config, DMs off",
              {log::kv("path", path_.native()), log::kv("error", error)});
    return cache_;
  }
  cache_ = std::move(parsed).value();
  return cache_;
}

Result<void> ConfigFile::save(const Config& config) {
  std::lock_guard lock(m_);
  if (path_.has_parent_path()) {
    if (auto r = sys::create_private_dirs(path_.parent_path()); !r.ok())
      return Error::from_errno("creating " + path_.parent_path().native(), r.error().os_error());
  }
  // A failed write returns here and leaves the cache as it was.
  QZ_TRY_VOID(sys::write_private(path_, json::to_text(config, json::Layout::pretty)));
  cache_ = config;
  cache_loaded_ = true;
  return {};
}

Result<void> ConfigFile::clear() {
  std::lock_guard lock(m_);
  cache_.reset();
  // Reset even if the removal then fails, so the next load looks at the file itself.
  cache_loaded_ = false;
  std::error_code ec;
  fsys::remove(path_, ec);
  if (ec && ec.value() != ENOENT) return Error::from_errno("removing " + path_.native(), ec.value());
  return {};
}

}  // namespace qz::core::settings::slack
