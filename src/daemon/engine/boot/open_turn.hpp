#pragma once
// A chat whose log ends inside a turn: the daemon stopped before the turn's harness ended it, and that
// harness died with the daemon. Start-up ends the turn in the log as the harness would have.
//
// Blocking (reads the turn's events, appends): run it on the loading threads.

#include <string>

#include "daemon/engine/boot/load.hpp"

namespace qz::engine::boot {

inline constexpr const char* kDaemonStopped = "the daemon stopped during this turn";

// When `loaded`'s log ends inside a turn: completes each item of that turn still open, as it stood (a tool
// call marked failed), then fails the turn with kDaemonStopped, and folds those events into `loaded`. The
// events number on after the log's last seq. A refused append is logged and leaves the rest for the next
// start.
void end_open_turn(const std::string& session_id, Loaded& loaded);

}  // namespace qz::engine::boot
