#pragma once
// Processes found by a marker in their environment. A child started with a unique NAME=VALUE pair passes it
// to everything it starts, also to the commands that leave its process group or session and to those that
// outlive it (adopted by another parent), so the marker still finds a tree whose root is gone. A command
// that clears its environment escapes it.
//
// Both calls read /proc and block briefly: run them off the event-loop workers. The calling process is
// never counted, marked or not.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::sys {

// The pids of the live processes whose environment, as they were started, holds the entry `name=value`.
std::vector<int> processes_marked(std::string_view name, std::string_view value);

// SIGKILL to every process marked so, scanning again after each round (a process may start another while
// it is being killed) until a scan finds none not already killed, at most `rounds` scans. Each signal goes
// through a descriptor of the process found marked, so a pid reused meanwhile is never hit. With
// `exit_within`, waits up to that long until every process signalled has ended. Returns how many processes
// were signalled.
std::size_t kill_marked(std::string_view name, std::string_view value, int rounds = 20,
                        std::chrono::milliseconds exit_within = std::chrono::milliseconds(0));

// The mark of the children that belong to this daemon's run on its data dir (harnesses and what they start,
// a task's setup commands): `kDaemonMarkVar` set to the data dir's path. A daemon that starts on that data
// dir ends whatever still carries it before it serves, so nothing a killed daemon started runs on beside it.
// Set once at start-up, before any such child starts; none until then (and in other commands).
inline constexpr std::string_view kDaemonMarkVar = "QZ_DAEMON_DATA_DIR";
void set_daemon_mark(std::string value);
std::optional<std::string> daemon_mark();
// The mark of a daemon's run on `data_dir`: its canonical path (as given when it has none), as text.
std::string daemon_mark_for(const std::filesystem::path& data_dir);

}  // namespace qz::sys
