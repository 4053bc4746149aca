#pragma once
// From the listening sockets of one scan to port rows: which process represents each port, which chat it
// belongs to (by the harness's process tree, else by working folder), which loopback address reaches it,
// and whether the user cares about it.
//
// Blocking: both calls read /proc; run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/listening_ports/ports.hpp"
#include "sys/listeners.hpp"

namespace qz::ports {

// A chat with a live harness, as a scan sees it.
struct LiveSession {
  std::string session_id;
  std::string cwd;                      // where the harness runs
  std::optional<std::int32_t> own_pid;  // the harness process when it serves this chat alone
  std::uint64_t recency = 0;            // the later of creation and last activity (ms)
  std::int32_t pid = 0;                 // the harness process, shared or not; 0 when unknown
};

struct Context {
  std::vector<std::tuple<std::filesystem::path, std::string, std::uint64_t>> dirs;  // folder, chat, recency
  std::map<std::int32_t, std::string> owners;                                       // own harness pid -> chat
  std::set<std::int32_t> own;                                                       // the daemon and every harness
  std::uint16_t first = 49152;                                                      // the ephemeral port range
  std::uint16_t last = 65535;
};

Context resolve(std::vector<LiveSession> live);

// One row per port, ascending. Every port has at least one socket.
std::vector<Port> build(SettledPorts ports, Context ctx);

// The system's ephemeral port range, or 49152-65535 when it cannot be read or makes no sense.
std::pair<std::uint16_t, std::uint16_t> ephemeral_range();

}  // namespace qz::ports
