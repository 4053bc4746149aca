#pragma once
// One reading of a store's configuration file (`config` in its git_dir). The steps of one operation on the
// store decide by the same reading (Store::config), so a snapshot reads the file once, not at every step
// that asks what it holds; none of those steps writes it.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qz::adapters::checkpoint {

struct ConfigFile {
  enum class State { present, absent, unreadable };
  State state = State::absent;
  std::string text;  // when present

  static ConfigFile read(const std::filesystem::path& git_dir);

  // Whether the file holds one of the (lower-case) words in any case, or can't be read: what could make git
  // act otherwise than a step assumes. An absent file holds none.
  bool mentions(std::initializer_list<std::string_view> words) const;
};

}  // namespace qz::adapters::checkpoint
