/*
 * Reads a store's configuration once and answers word searches on that text, leaning towards "yes"
 * when the content is unknown.
 */
#include "adapters/checkpoint/config_file.hpp"

#include <cerrno>

#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::adapters::checkpoint {

ConfigFile ConfigFile::read(const std::filesystem::path& git_dir) {
  ConfigFile out;
  auto text = sys::read_regular_file(git_dir / "config");
  if (!text.ok()) {
    // Only ENOENT counts as absent; any other failure becomes unreadable, which makes mentions()
    // return true.
    out.state = text.error().os_error() == ENOENT ? State::absent : State::unreadable;
    return out;
  }
  out.state = State::present;
  out.text = std::move(*text);
  return out;
}

bool ConfigFile::mentions(std::initializer_list<std::string_view> words) const {
  if (state == State::unreadable) return true;
  const std::string lower = text::ascii_lower(text);
  for (std::string_view word : words)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace qz::adapters::checkpoint
