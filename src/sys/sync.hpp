#pragma once
// Making written bytes durable. Blocks until the storage reports them stored (milliseconds on a busy disk):
// call it from plain threads or the blocking pool, never from an event-loop worker.

#include "support/error.hpp"

namespace qz::sys {

// Makes what was written through `fd` survive a power cut: a file's bytes and the size needed to read them
// back, or a folder's entries (a new file's name). Linux: fdatasync for a file, fsync for a folder. macOS:
// fcntl(F_FULLFSYNC), since fsync there leaves the bytes in the drive's cache; fsync only where the file
// system refuses F_FULLFSYNC.
Result<void> sync_to_disk(int fd);

}  // namespace qz::sys
