#pragma once
// Runs a short outside program to completion with standard input from the null device and both output
// streams captured (drained together, so neither pipe can fill up and stall the child).
//
// Blocks until the child has ended: call it from a plain thread or the runtime's blocking pool, never on an
// event-loop worker (there it aborts, as block_on does).

#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace qz::sys {

struct Captured {
  int exit_code = -1;  // -1 when the child ended by a signal
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

struct RunOptions {
  bool capture_out = true;
  bool capture_err = true;  // when false the stream goes to the null device
};

// `program` is looked up on PATH when it holds no "/". Fails only when the program cannot be started.
Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args,
                              RunOptions options = {});

}  // namespace qz::sys
