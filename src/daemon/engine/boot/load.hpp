#pragma once
// Loading one chat's folder at start-up: its event log opened for appends, and what folding the log gives
// (recovery values, work record, last agent message). Writes a fresh boot summary after a full parse.
//
// Blocking (reads the whole log, syncs repairs): run it on plain threads. Touches no engine table.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/eventlog/log.hpp"
#include "daemon/engine/base/session_work.hpp"
#include "support/error.hpp"

namespace qz::engine::boot {

struct Loaded {
  std::shared_ptr<core::eventlog::EventLog> log;
  core::eventlog::SessionRecovery recovery;
  checkouts::SessionWork work;
  std::optional<std::string> last_agent_message;
  bool full_parse = true;  // false: the boot summary was applied
  // The summary's text of a full parse of a chat that had none, made but not written (WorkItem::summary_later).
  std::optional<std::string> summary_later;
};

// Applies the boot summary when it still describes the log (repairing a torn end after its checkpoint),
// else parses the log whole; either way the log comes back open for appends. With the summary only the
// lines after its checkpoint are parsed: those of the in-memory tail before it are checked and left for the
// log to parse on first use (and, when nothing follows the checkpoint, to index on its first append). Fails
// only when the chat's event log cannot be opened. `summary_later`: a summary made for a folder that had
// none is handed back in Loaded::summary_later instead of being written.
Result<Loaded> load_session_dir(const std::filesystem::path& session_dir, const std::filesystem::path& workspace,
                                bool summary_later = false);

// One chat folder to load: its directory and its workspace path (a leading ~ expanded).
struct WorkItem {
  std::filesystem::path dir;
  std::filesystem::path workspace;
  // The new summaries are written after the start (create_file), not by the loader.
  bool summary_later = false;
};

// Loads `count` chat folders on up to `threads` scoped threads (at least one), each taking the next index
// until none is left; none loads an index twice. `item(i)` names the folder, `take(i, result)` receives its
// result; both run on the loading thread (a thread's temporaries are reused from one chat to the next, and
// what `take` keeps is made where it is kept) and must not throw. An exception while loading is the chat's
// failed result. Returns when every index is taken.
void load_all(std::size_t count, std::size_t threads, const std::function<WorkItem(std::size_t)>& item,
              const std::function<void(std::size_t, Result<Loaded>)>& take);

}  // namespace qz::engine::boot
