#pragma once
// The spawn attributes every child of the daemon gets: SIGPIPE back to its default disposition (the daemon
// ignores it), plus the caller's extra flags (e.g. POSIX_SPAWN_SETSID).

#include <spawn.h>

#include <csignal>

namespace qz::sys {

inline void init_child_attr(posix_spawnattr_t& attr, short extra_flags) {
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | extra_flags));
}

}  // namespace qz::sys
