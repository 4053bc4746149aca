// As in the daemon, SIGPIPE is ignored for the whole program: a harness that exits before reading what was
// written to it gives EPIPE to the writer, never the end of the test program.
#include "sys/signals.hpp"

namespace {
const bool kSigpipeIgnored = (qz::sys::ignore_sigpipe(), true);
}  // namespace
