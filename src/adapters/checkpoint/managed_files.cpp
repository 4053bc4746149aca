/*
 * Replaces a file by writing a temporary one beside it and renaming that over it, or does nothing
 * when the bytes already match. A reader sees the old content or the new, never a part.
 */
#include "adapters/checkpoint/managed_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "adapters/checkpoint/git.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace qz::adapters::checkpoint {

namespace {

Result<void> write_whole(const std::filesystem::path& path, std::string_view content) {
  // O_TRUNC matters when a temporary file of the same name was left behind: the tail of longer old
  // content would otherwise survive.
  auto opened = sys::open_private(path, O_WRONLY | O_TRUNC);
  if (!opened.ok()) return std::move(opened).context("checkpoint: writing " + shown(path)).error();
  sys::Fd fd = std::move(*opened);
  if (auto written = sys::write_all(fd.get(), content); !written.ok()) {
    if (const int err = written.error().os_error(); err != 0)
      return Error::from_errno("checkpoint: writing " + shown(path), err);
    return std::move(written).context("checkpoint: writing " + shown(path));
  }
  return {};
}

}  // namespace

Result<void> write_atomic_if_changed(const std::filesystem::path& file, std::string_view content) {
  // Any read failure (absent, unreadable) counts as a difference.
  if (auto current = sys::read_file(file); current.ok() && *current == content) return {};
  // In the same folder, since rename can't cross file systems; process 42 writes "exclude.tmp-42".
  // Calls for one file within a process share that name, so they must not overlap.
  const std::filesystem::path tmp = file.native() + ".tmp-" + std::to_string(::getpid());
  QZ_TRY_VOID(write_whole(tmp, content));
  if (::rename(tmp.c_str(), file.c_str()) != 0) return Error::from_errno("checkpoint: replacing " + shown(file), errno);
  return {};
}

}  // namespace qz::adapters::checkpoint
