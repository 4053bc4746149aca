#pragma once
// Reaps the children the process tests start; joined when the test program exits.

#include "sys/process.hpp"

namespace qz::testing {

inline sys::Reaper& reaper() {
  static sys::Reaper r;
  return r;
}

}  // namespace qz::testing
