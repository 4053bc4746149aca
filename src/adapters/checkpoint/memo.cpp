/*
 * Takes two fingerprints of a store that can be compared later: the index's size and trailing
 * hash, and the text of its configuration files. Both only read, and nothing is kept between
 * calls.
 */
#include "adapters/checkpoint/memo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace qz::adapters::checkpoint {

namespace {

// SHA-1, the store's object format (git init makes no other).
constexpr std::size_t kTrailer = 20;

}  // namespace

std::optional<IndexMark> index_mark(const std::filesystem::path& index) {
  const sys::Fd fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The size comes from the open descriptor, so it and the trailer belong to the same file even if
  // the path is replaced meanwhile. The minimum size keeps the offset below from going negative.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kTrailer))
    return std::nullopt;
  IndexMark out{static_cast<std::uint64_t>(st.st_size), std::string(kTrailer, '\0')};
  // For an index of 1000 bytes this reads bytes 980 to 999; a short read gives no mark.
  if (::pread(fd.get(), out.trailer.data(), kTrailer, st.st_size - static_cast<off_t>(kTrailer)) !=
      static_cast<ssize_t>(kTrailer))
    return std::nullopt;
  if (out.trailer == std::string(kTrailer, '\0')) return std::nullopt;
  return out;
}

std::string store_files(const std::filesystem::path& git_dir, const ConfigFile& config) {
  // The length in front keeps neighbouring texts apart: "ab" adds "2\nab", an empty file "0\n", an
  // unreadable one "-\n". Entries carry no name, so their order must stay fixed.
  std::string out;
  // Each file as its length and text; one that can't be read as "-".
  auto add = [&out](const std::string* text) {
    if (!text) {
      out += "-\n";
      return;
    }
    out += std::to_string(text->size()) + "\n";
    out += *text;
  };
  add(config.state == ConfigFile::State::present ? &config.text : nullptr);
  for (const auto& file :
       {git_dir / "config.worktree", git_dir / "info" / "exclude", git_dir / "info" / "attributes"}) {
    auto text = sys::read_file(file);
    add(text.ok() ? &*text : nullptr);
  }
  return out;
}

}  // namespace qz::adapters::checkpoint
