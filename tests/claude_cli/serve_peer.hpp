#pragma once
// Driving a running `qz serve` over its socket in the Claude Code end-to-end tests: waiting on a condition,
// and the chat's CLI children found by their command lines.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/server/serve_peer.hpp"
#include "daemon/server/serve_turn.hpp"
#include "sys/fs.hpp"

namespace qz::serve_testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using server::testing::event_kind;
using server::testing::Peer;
using server::testing::until_turn_end;

using testing::eventually;

// Empty when the process is gone: the scan below meets other tests' processes as they exit.
inline std::string command_line(const fs::path& proc) {
  auto args = sys::read_file(proc / "cmdline");
  if (!args.ok()) return {};
  std::replace(args->begin(), args->end(), '\0', ' ');
  return std::move(*args);
}

// A Claude Code chat has no process row: its CLI children are found by the chat's conversation id, which
// only they carry on their command lines. Each pid with its command line.
inline std::vector<std::pair<std::int32_t, std::string>> cli_children(const std::string& conversation) {
  std::vector<std::pair<std::int32_t, std::string>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string args = command_line(entry.path());
    if (args.find(conversation) != std::string::npos) out.emplace_back(std::stoi(name), std::move(args));
  }
  return out;
}

inline bool gone(std::int32_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace qz::serve_testing
