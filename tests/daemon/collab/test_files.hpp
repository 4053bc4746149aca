#pragma once
// File helpers and time units the collaboration tests share.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "sys/fs.hpp"

namespace qz::collab_test {

constexpr std::uint64_t kHour = 3'600'000;

inline std::string read(const std::filesystem::path& p) { return *qz::sys::read_file(p); }
inline void write(const std::filesystem::path& p, std::string_view s) {
  ASSERT_TRUE(qz::sys::write_private(p, s).ok());
}

}  // namespace qz::collab_test
