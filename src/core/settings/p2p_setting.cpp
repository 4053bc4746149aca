/*
 * Loads and saves the P2P setting as p2p.json and maps its two relay fields to a single list.
 * set_relays fills the fields in the form that relays reads back, so a list survives the round
 * trip in the same order.
 */
#include "core/settings/p2p_setting.hpp"

#include <cerrno>

#include "support/json/json.hpp"
#include "sys/fs.hpp"

namespace qz::core::settings::p2p {

namespace fsys = std::filesystem;

std::vector<std::string> Setting::relays() const {
  if (!relay_urls.empty()) return relay_urls;
  if (relay_url) return {*relay_url};
  return {};
}

void Setting::set_relays(std::vector<std::string> relays) {
  // The first relay is copied before the list is moved below. [a, b] gives relay_url a and
  // relay_urls [a, b]; [a] gives relay_url a and an empty relay_urls.
  relay_url = relays.empty() ? std::nullopt : std::optional(relays.front());
  if (relays.size() > 1) relay_urls = std::move(relays);
  else relay_urls.clear();
}

Result<Setting> load_setting(const fsys::path& data_dir) {
  const fsys::path path = data_dir / "p2p.json";
  auto text = sys::read_file(path);
  if (!text) {
    if (text.error().os_error() == ENOENT) return Setting{};
    return Error::from_errno("reading " + path.native(), text.error().os_error());
  }
  return json::from_text<Setting>(*text).context("parsing " + path.native());
}

Result<void> save_setting(const fsys::path& data_dir, const Setting& setting) {
  if (auto r = sys::create_private_dirs(data_dir); !r.ok())
    return Error::from_errno("creating data dir " + data_dir.native(), r.error().os_error());
  std::string bytes = json::to_text(setting, json::Layout::pretty);
  bytes += '\n';
  const fsys::path path = data_dir / "p2p.json";
  return sys::write_private(path, bytes).context("writing " + path.native());
}

}  // namespace qz::core::settings::p2p
