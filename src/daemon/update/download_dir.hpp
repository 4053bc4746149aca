#pragma once
// The private folders in bin/ where release downloads are unpacked, named after the updater that made them
// so that a later install can sweep the folders of updaters that died. Calls block on file I/O.

#include <filesystem>

#include "support/error.hpp"

namespace qz::update {

class DownloadDir {
 public:
  // A new folder ".download-{pid}-{nanoseconds}" in `parent`, mode 0700.
  static Result<DownloadDir> create(const std::filesystem::path& parent);
  DownloadDir(DownloadDir&& other) noexcept;
  DownloadDir& operator=(DownloadDir&&) = delete;
  DownloadDir(const DownloadDir&) = delete;
  // Removes the folder with all it holds; errors are ignored.
  ~DownloadDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit DownloadDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Removes the download folders in `folder` whose updater is gone; never fails, reports as progress lines.
void sweep_stale_downloads(const std::filesystem::path& folder);

}  // namespace qz::update
