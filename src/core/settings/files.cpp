/*
 * Replaces a file by filling a temporary one, syncing it and renaming it over the target, and
 * reports a failure as a step plus an errno value. Callers turn that errno into text with os_text.
 * without_quoted works on message text alone, and nothing here keeps state between calls.
 */
#include "core/settings/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace qz::core::settings {

std::optional<ReplaceFailure> replace_private(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                              std::string_view bytes) {
  // err is passed by value, so errno has been read before unlink can overwrite it.
  auto failed = [&](ReplaceFailure::Step step, int err) {
    ::unlink(tmp.c_str());
    return ReplaceFailure{step, err};
  };
  auto fd = sys::open_private(tmp, O_WRONLY | O_TRUNC);
  if (!fd.ok()) return ReplaceFailure{ReplaceFailure::write, fd.error().os_error()};
  sys::Fd file = std::move(fd).value();
  if (auto w = sys::write_all(file.get(), bytes); !w.ok()) {
    int err = w.error().os_error();
    return failed(ReplaceFailure::write, err != 0 ? err : EIO);
  }
  int r;
  do r = ::fsync(file.get());
  while (r != 0 && errno == EINTR);
  // The sync must succeed before the rename, or a crash could leave the target name on content
  // that never reached the disk.
  if (r != 0) return failed(ReplaceFailure::write, errno);
  if (int err = file.close(); err != 0) return failed(ReplaceFailure::write, err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(ReplaceFailure::rename, errno);
  return std::nullopt;
}

Result<void> write_in_data_dir(const std::filesystem::path& data_dir, std::string_view file, std::string_view bytes) {
  if (auto r = sys::create_private_dirs(data_dir); !r.ok())
    return Error::from_errno("creating " + data_dir.native(), r.error().os_error());
  const std::filesystem::path path = data_dir / file;
  return sys::write_private(path, bytes).context("writing " + path.native());
}

std::string os_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text's address, which need not be buf, so the return value is
  // what gets copied.
  return strerror_r(err, buf, sizeof buf);
}

// Both quotes survive: got "abc" here becomes got "..." here. With no closing quote, everything
// after the opening one is dropped.
std::string without_quoted(std::string message) {
  std::string out;
  bool inside = false;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (!inside) {
      out += c;
      if (c == '"') inside = true;
      continue;
    }
    if (c == '\\') {
      ++i;  // an escaped character stays inside the string
      continue;
    }
    if (c == '"') {
      out += "...\"";
      inside = false;
    }
  }
  return out;
}

}  // namespace qz::core::settings
