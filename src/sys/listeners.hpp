#pragma once
// sys/listeners: reads processes and their listening TCP sockets from the kernel, for listening_ports/.
//
// Processes, their trees, and the TCP ports they listen on. Read from /proc and the kernel's socket
// diagnostics; processes come and go between reads, so a vanished process simply contributes nothing.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace qz::sys {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

struct Listener {
  std::int32_t pid = 0;
  std::uint16_t port = 0;         // host byte order
  std::variant<Ipv4, Ipv6> addr;  // a v4-mapped v6 address is reported as its v4 address
  bool v6_only = false;           // an IPv6 socket that takes no IPv4 connections
  friend bool operator==(const Listener&, const Listener&) = default;
};

struct ProcInfo {
  std::string name;
  std::string command;  // the command line, or the name when it cannot be read
  std::optional<std::filesystem::path> cwd;
  std::uint32_t ppid = 0;
};

enum class PidList {
  uid,   // every process of a user id (effective)
  pgrp,  // the members of a process group
  ppid,  // the children of a process
};

// The positive pids of the given kind of list.
Result<std::vector<int>> list_pids(PidList kind, std::int32_t arg);

// Every root, the members of the process group each root leads, and all their descendants (children that
// left the group included); ascending, without duplicates. Roots that are not positive are skipped.
std::vector<int> descendants(const std::vector<int>& roots);

// The TCP sockets in the listening state held by the given pids, in pid order, then descriptor order.
std::vector<Listener> listeners_of(const std::vector<int>& pids);

// Name, command line, working folder and parent of a process; absent when it cannot be inspected.
std::optional<ProcInfo> proc_info(int pid);

// The characters of a fixed-size array up to its first zero byte, invalid UTF-8 replaced.
std::string c_chars(const char* chars, std::size_t size);

}  // namespace qz::sys
