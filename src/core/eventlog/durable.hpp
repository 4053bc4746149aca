#pragma once
// Syncing the log's files and folders to stable storage. Every sync of the event log goes through here, so
// that tests can see which ones happen. All calls block (a sync can take milliseconds).

#include <filesystem>

#include "support/error.hpp"

namespace qz::core::eventlog {

namespace detail {
// Syncs the open file `fd`; `path` names it in errors and for the tests' observer.
Result<void> sync_fd(int fd, const std::filesystem::path& path);
// Syncs a folder's entries, so that names created in it survive a power cut.
Result<void> sync_folder(const std::filesystem::path& folder);
}  // namespace detail

namespace testing {
using SyncObserver = void (*)(const std::filesystem::path&);
// Called with the path of every file or folder synced, before the sync; nullptr removes it.
void set_sync_observer(SyncObserver fn);
}  // namespace testing

}  // namespace qz::core::eventlog
