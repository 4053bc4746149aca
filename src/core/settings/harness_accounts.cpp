/*
 * Stores harness accounts as JSON and provides the atomic writer that the account file goes
 * through. Reading takes a path from accounts_path, checks the bytes as UTF-8 and then parses
 * them; writing serialises the store and passes the text to write_atomic_private, which prepares
 * the folder and leaves the swap to replace_private. The one piece of shared state is an atomic
 * counter that keeps temporary names apart.
 */
#include "core/settings/harness_accounts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/settings/files.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::core::settings::harness_accounts {

namespace fsys = std::filesystem;

namespace {

Error could_not_write(const fsys::path& path, std::string_view why) {
  return Error("could not write " + path.native() + ": " + std::string(why));
}

}  // namespace

fsys::path accounts_path(const fsys::path& data_dir, std::string_view credential_name) {
  return data_dir / "harness-env" / (std::string(credential_name) + ".accounts.json");
}

Result<protocol::harness_auth::AccountStore> read_accounts(const fsys::path& data_dir,
                                                           std::string_view credential_name) {
  const fsys::path path = accounts_path(data_dir, credential_name);
  auto text = sys::read_file(path);
  if (!text) {
    // Only ENOENT counts as an empty store; another error must not, or a later write could replace
    // accounts that exist but could not be read.
    if (text.error().os_error() == ENOENT) return protocol::harness_auth::AccountStore{};
    return Error("could not read " + path.native() + ": " + os_text(text.error().os_error()));
  }
  if (!text::is_valid_utf8(*text))
    return Error("could not read " + path.native() + ": stream did not contain valid UTF-8");
  auto parsed = json::from_text<protocol::harness_auth::AccountStore>(*text);
  if (!parsed) return Error(path.native() + " is not readable: " + without_quoted(parsed.error().message()));
  return parsed;
}

Result<void> write_accounts(const fsys::path& data_dir, std::string_view credential_name,
                            const protocol::harness_auth::AccountStore& store) {
  std::string bytes = json::to_text(store, json::Layout::pretty);
  bytes += '\n';
  return write_atomic_private(accounts_path(data_dir, credential_name), bytes, true);
}

Result<void> write_atomic_private(const fsys::path& path, std::string_view bytes, bool private_dir) {
  const fsys::path dir = path.parent_path();
  // A bare name such as "a.json" has an empty parent path and stops here, before anything is
  // created.
  if (dir.empty()) return Error(path.native() + " has no parent directory");
  if (auto r = sys::create_private_dirs(dir); !r.ok()) return could_not_write(path, os_text(r.error().os_error()));
  // The mode is set on each write, so it also applies to a folder that already existed with wider
  // permissions.
  if (private_dir && ::chmod(dir.c_str(), 0700) != 0) return could_not_write(path, os_text(errno));
  if (!path.has_filename()) return Error(path.native() + " has no file name");

  // The process id separates processes and the counter separates calls within one: for "a.json" in
  // process 42 the first name is ".a.json.qz-tmp-42-0", the next ends in "-1". Keeping it in the
  // target's folder lets the rename stay within one filesystem.
  static std::atomic<std::uint64_t> counter{0};
  const fsys::path tmp = dir / ("." + path.filename().native() + ".qz-tmp-" + std::to_string(::getpid()) + "-" +
                                std::to_string(counter.fetch_add(1)));
  if (auto failed = replace_private(path, tmp, bytes)) return could_not_write(path, os_text(failed->os_error));
  return {};
}

}  // namespace qz::core::settings::harness_accounts
