#include "daemon/collab/machine.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace qz::collab {

namespace {

constexpr std::string_view kMachineLog = "qz::collab";

std::optional<std::string> stored_id(const std::filesystem::path& file) {
  auto text = sys::read_file(file);
  if (!text.ok() || !text::is_valid_utf8(*text)) return std::nullopt;
  auto id = text::trim(*text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// The id written whole to a private file of our own, then linked into place: the link is exclusive, so a
// racing start either finds no machine.id or a complete one.
Result<void> create_exclusive(const std::filesystem::path& file, const std::filesystem::path& tmp,
                              std::string_view id) {
  auto opened = sys::open_private(tmp, O_WRONLY | O_EXCL);
  if (!opened.ok()) return std::move(opened).error();
  sys::Fd fd = std::move(opened).value();
  if (auto written = sys::write_all(fd.get(), id); !written.ok())
    return std::move(written).context("writing " + tmp.native());
  if (::fsync(fd.get()) != 0) return Error::from_errno("syncing " + tmp.native(), errno);
  if (::link(tmp.c_str(), file.c_str()) != 0) return Error::from_errno("linking " + file.native(), errno);
  return {};
}

}  // namespace

std::string load_or_mint_machine_id(const std::filesystem::path& data_dir) {
  const auto file = data_dir / "machine.id";
  if (auto id = stored_id(file)) {
    // One written by an older qz may still be readable by others.
    if (auto narrowed = sys::restrict_if_present(file); !narrowed.ok())
      log::warn(kMachineLog, "making machine.id private failed", {log::kv("error", narrowed.error().to_string())});
    return *id;
  }
  const std::string minted = "m-" + text::uuid_v4_simple();
  Result<void> written = sys::create_private_dirs(data_dir);
  if (written.ok()) {
    const auto tmp = data_dir / (".machine.id." + minted);
    written = create_exclusive(file, tmp, minted);
    if (!written.ok() && written.error().os_error() == EEXIST) {
      // Another start made it first: its id is the machine's. A blank file left behind is replaced.
      if (auto id = stored_id(file)) {
        ::unlink(tmp.c_str());
        return *id;
      }
      written = ::rename(tmp.c_str(), file.c_str()) == 0 ? Result<void>{}
                                                         : Error::from_errno("renaming into " + file.native(), errno);
    }
    ::unlink(tmp.c_str());
  }
  if (!written.ok()) {
    auto error = written.error().to_string();
    log::warn(kMachineLog, "writing machine.id failed; this daemon's id won't survive a restart",
              {log::kv("error", error)});
  }
  return minted;
}

std::string machine_name_from(std::string_view node) {
  std::string name = text::lossy_utf8(node);
  constexpr std::string_view suffix = ".local";
  while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

std::string machine_name() {
  struct utsname u;
  if (::uname(&u) != 0) return {};
  return machine_name_from(u.nodename);
}

}  // namespace qz::collab
