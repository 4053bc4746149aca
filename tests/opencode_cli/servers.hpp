#pragma once
// The `opencode serve` processes a test started, found by the home folder it gave them.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sys/fs.hpp"

namespace qz::testing {

inline std::vector<int> opencode_servers_of(const std::filesystem::path& home) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto args = sys::read_file(entry.path() / "cmdline");
    if (!args.ok()) continue;
    const std::string program = args->substr(0, args->find('\0'));
    if (std::filesystem::path(program).filename() != "opencode" ||
        args->find(std::string("\0serve\0", 7)) == std::string::npos)
      continue;
    auto env = sys::read_file(entry.path() / "environ");
    if (env.ok() && env->find("HOME=" + home.string() + '\0') != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace qz::testing
