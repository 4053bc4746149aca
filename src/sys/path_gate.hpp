#pragma once
// The daemon adopts its login shell's PATH while start-up goes on (the probe takes a login shell's time):
// whatever reads PATH to find or start a program waits here until PATH holds its final value. A process that
// never holds the gate never waits.
//
// The holder may put its work off until PATH is wanted (wait_until_path_wanted): by the first thread that
// waits for it, or by want_path, which start-up calls once the probe no longer competes with anything more
// urgent. Each hold starts unwanted.
//
// The adopted PATH is kept here, not set in the process environment: by then other threads run, and setenv
// beside any thread that reads the environment (a library's getenv included) is a data race. Whatever finds
// a program, or gives a child the daemon's environment, asks program_path or environment
// (a program is found along it by sys/program_path.hpp).
//
// hold_path: from the main thread, before any other thread starts. release_path: once, from any thread.
// wait_for_path, and the three that read the adopted PATH, block the calling thread (never call them on a
// runtime worker while the gate may be held). want_path: any thread, any number of times.

#include <optional>
#include <string>
#include <vector>

namespace qz::sys {

void hold_path();
// `adopted`, when given, is the PATH programs are found on and children get from then on.
void release_path(std::optional<std::string> adopted = std::nullopt);
void wait_for_path();
void want_path();
void wait_until_path_wanted();

// The PATH programs are found on: the adopted one, else the environment's (none when it is unset).
std::optional<std::string> program_path();
// The process environment as NAME=value entries, its PATH that of program_path().
std::vector<std::string> environment();

}  // namespace qz::sys
