#pragma once
// The daemon adopts its login shell's PATH while start-up goes on (the probe takes a login shell's time):
// whatever reads PATH to find or start a program waits here until PATH holds its final value. A process that
// never holds the gate never waits.
//
// hold_path: from the main thread, before any other thread starts. release_path: once, from any thread.
// wait_for_path blocks the calling thread (never call it on a runtime worker while the gate may be held).

namespace qz::sys {

void hold_path();
void release_path();
void wait_for_path();

}  // namespace qz::sys
