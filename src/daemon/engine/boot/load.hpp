#pragma once
// Loading one chat's folder at start-up: its event log opened for appends, and what folding the log gives
// (recovery values, work record, last agent message). Writes a fresh boot summary after a full parse.
//
// Blocking (reads the whole log, syncs repairs): run it on plain threads. Touches no engine table.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/eventlog/log.hpp"
#include "daemon/engine/base/session_work.hpp"
#include "support/error.hpp"
#include "sys/fs.hpp"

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
// none is handed back in Loaded::summary_later instead of being written. `from`: the folder the chat's files
// are looked up in when a summary is applied.
Result<Loaded> load_session_dir(const std::filesystem::path& session_dir, const std::filesystem::path& workspace,
                                bool summary_later = false, const sys::FolderAt& from = sys::FolderAt());

// One chat folder to load: its directory and its workspace path (a leading ~ expanded).
struct WorkItem {
  std::filesystem::path dir;
  std::filesystem::path workspace;
  // The new summaries are written after the start (create_file), not by the loader.
  bool summary_later = false;
  // The folder of every chat's folder, held open for the start (none: paths are taken whole).
  const sys::FolderAt* from = nullptr;
};

// The chat folders to load, handed out while they are still being listed: the lister publishes how many
// are ready (always the first ones) and ends the feed once it is through; a loader asking for the next one
// waits until it is published. Each index is handed out once.
class Feed {
 public:
  // Items [0, ready) may be loaded; `ready` only grows.
  void publish(std::size_t ready);
  // No item follows those published; wakes every waiting loader.
  void end();
  // The next index nobody took yet, once it is published; none when the feed ended before it.
  std::optional<std::size_t> next();

 private:
  static constexpr std::uint64_t kEnded = std::uint64_t{1} << 63;
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::uint64_t> state_{0};  // the published count, kEnded once the feed ended
};

// Loads the fed chat folders on up to `threads` scoped threads (at least one). `list(start)` runs on the
// calling thread first and publishes into `feed`; once it knows how many items follow it calls `start(n)`,
// which starts min(threads, n) - 1 loaders on what it published and will publish. Then the calling thread
// ends the feed and loads too. `item(i)` names the folder, `take(i, result)` receives its result; both run
// on the loading thread (a thread's temporaries are reused from one chat to the next, and what `take` keeps
// is made where it is kept) and must not throw. An exception while loading is the chat's failed result; one
// from `list` ends the feed and is thrown on once the loaders are through. Returns when every published
// index is taken.
using StartLoaders = std::function<void(std::size_t)>;
void load_fed(Feed& feed, std::size_t threads, const std::function<void(const StartLoaders&)>& list,
              const std::function<WorkItem(std::size_t)>& item,
              const std::function<void(std::size_t, Result<Loaded>)>& take);

}  // namespace qz::engine::boot
