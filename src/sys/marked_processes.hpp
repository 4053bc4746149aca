#pragma once
// Processes found by a marker in their environment. A child started with a unique NAME=VALUE pair passes it
// to everything it starts, also to the commands that leave its process group or session and to those that
// outlive it (adopted by another parent), so the marker still finds a tree whose root is gone. A command
// that clears its environment escapes it.
//
// Both calls read /proc and block briefly: run them off the event-loop workers. The calling process is
// never counted, marked or not.

#include <cstddef>
#include <string_view>
#include <vector>

namespace qz::sys {

// The pids of the live processes whose environment, as they were started, holds the entry `name=value`.
std::vector<int> processes_marked(std::string_view name, std::string_view value);

// SIGKILL to every process marked so, scanning again after each round (a process may start another while
// it is being killed) until a scan finds none not already killed, at most `rounds` scans. Each signal goes
// through a descriptor of the process found marked, so a pid reused meanwhile is never hit. Returns how
// many processes were signalled.
std::size_t kill_marked(std::string_view name, std::string_view value, int rounds = 20);

}  // namespace qz::sys
