#pragma once
// The daemon adopts its login shell's PATH while start-up goes on (the probe takes a login shell's time):
// whatever reads PATH to find or start a program waits here until PATH holds its final value. A process that
// never holds the gate never waits.
//
// The holder may put its work off until PATH is wanted (wait_until_path_wanted): by the first thread that
// waits for it, or by want_path, which start-up calls once the probe no longer competes with anything more
// urgent. Each hold starts unwanted.
//
// hold_path: from the main thread, before any other thread starts. release_path: once, from any thread.
// wait_for_path blocks the calling thread (never call it on a runtime worker while the gate may be held).
// want_path: any thread, any number of times.

namespace qz::sys {

void hold_path();
void release_path();
void wait_for_path();
void want_path();
void wait_until_path_wanted();

}  // namespace qz::sys
