#include "core/settings/account_file.hpp"

#include <cerrno>

#include "core/settings/files.hpp"
#include "support/json/json.hpp"
#include "sys/fs.hpp"

namespace qz::core::settings::account {

namespace fsys = std::filesystem;

Result<std::optional<protocol::account::AccountFile>> load_file(const fsys::path& data_dir) {
  const fsys::path path = data_dir / "account.json";
  auto text = sys::read_file(path);
  if (!text) {
    if (text.error().os_error() == ENOENT) return std::optional<protocol::account::AccountFile>();
    return Error::from_errno("reading " + path.native(), text.error().os_error());
  }
  auto parsed = json::from_text<protocol::account::AccountFile>(*text);
  if (!parsed) return Error(parsed.error()).context("parsing " + path.native());
  return std::optional(std::move(parsed).value());
}

Result<void> save_file(const fsys::path& data_dir, const protocol::account::AccountFile& file) {
  return write_in_data_dir(data_dir, "account.json", json::to_text(file, json::Layout::pretty) + '\n');
}

Result<void> remove_file(const fsys::path& data_dir) {
  const fsys::path path = data_dir / "account.json";
  std::error_code ec;
  fsys::remove(path, ec);
  if (ec && ec.value() != ENOENT) return Error::from_errno("removing " + path.native(), ec.value());
  return {};
}

}  // namespace qz::core::settings::account
