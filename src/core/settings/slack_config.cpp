#include "core/settings/slack_config.hpp"

#include <cerrno>
#include <mutex>

#include "core/paths.hpp"
#include "core/settings/files.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "sys/fs.hpp"

namespace qz::core::settings::slack {

namespace fsys = std::filesystem;

namespace {

std::mutex m;
core::ModuleDataDir data_dir_cell;
bool cache_loaded = false;
std::optional<Config> cache;

fsys::path path_locked() { return data_dir_cell.get() / "slack.json"; }

}  // namespace

void set_data_dir(fsys::path dir) {
  data_dir_cell.set(std::move(dir));
}

fsys::path config_path() {
  std::lock_guard lock(m);
  return path_locked();
}

std::optional<Config> load() {
  std::lock_guard lock(m);
  if (cache_loaded) return cache;
  cache_loaded = true;
  cache.reset();
  const fsys::path path = path_locked();
  auto text = sys::read_file(path);
  if (!text) return cache;
  auto parsed = json::from_text<Config>(*text);
  if (!parsed) {
    std::string error = without_quoted(parsed.error().to_string());  // a quoted string may be the token
    log::warn("qz::slack", "slack: unreadable config, DMs off", {log::kv("path", path.native()), log::kv("error", error)});
    return cache;
  }
  cache = std::move(parsed).value();
  return cache;
}

Result<void> save(const Config& config) {
  std::lock_guard lock(m);
  const fsys::path path = path_locked();
  if (path.has_parent_path()) {
    if (auto r = sys::create_private_dirs(path.parent_path()); !r.ok())
      return Error::from_errno("creating " + path.parent_path().native(), r.error().os_error());
  }
  QZ_TRY_VOID(sys::write_private(path, json::to_text(config, json::Layout::pretty)));
  cache = config;
  cache_loaded = true;
  return {};
}

Result<void> clear() {
  std::lock_guard lock(m);
  const fsys::path path = path_locked();
  cache.reset();
  cache_loaded = false;
  std::error_code ec;
  fsys::remove(path, ec);
  if (ec && ec.value() != ENOENT) return Error::from_errno("removing " + path.native(), ec.value());
  return {};
}

}  // namespace qz::core::settings::slack
