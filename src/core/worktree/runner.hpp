#pragma once
// Carrying out a repository's setup file in a new worktree (copies, clones, ports, the setup command),
// reported as one command item, and running its teardown command before the worktree goes. Both block
// the calling thread (the blocking pool or a thread of the caller's); what they need of the engine, the
// event hub and the port blocks comes in through the small interfaces below.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/worktree/setup.hpp"

namespace qz::core::worktree_setup {

struct SetupStatus {
  enum class Kind { pending, running, done, skipped, failed };
  Kind kind = Kind::pending;
  std::string failure;  // for failed: the tail of the log
  bool is_final() const { return kind == Kind::done || kind == Kind::skipped || kind == Kind::failed; }
};

// Where the runner reports: the chat's status channel and its setup item.
class SetupSink {
 public:
  virtual ~SetupSink() = default;
  virtual bool chat_exists() = 0;
  virtual void status(const SetupStatus& status) = 0;
  virtual void item_started(const std::string& item_id, const std::string& command, const std::string& cwd) = 0;
  virtual void output(const std::string& item_id, const std::string& line) = 0;
  virtual void item_completed(const std::string& item_id, const std::string& command, const std::string& cwd,
                              const std::string& output, int exit) = 0;
};

struct Prepared {
  std::vector<std::pair<std::string, std::string>> env;  // env_for of the worktree
  std::optional<WorktreeSetup> setup;
  std::optional<std::uint16_t> port_base;
  bool created = false;  // false for a reused worktree, which is not prepared again
};

struct SetupTiming {
  std::chrono::milliseconds limit = std::chrono::seconds(1800);
};

// Exit codes of the item: the command's status, 1 for a failed copy or clone (the command then does not
// run) or a command killed by a signal, 124 after the time limit, 127 when sh cannot start.
void run_setup(SetupSink& sink, const std::filesystem::path& main, const std::filesystem::path& worktree,
               const Prepared& prepared, SetupTiming timing = {});

// The last 4000 bytes (cut at a character boundary, "…" in front when cut), trimmed.
std::string tail(std::string_view text);
// Appends; past 128 KiB the front is dropped down to about the last 64 KiB (never inside a character).
void push_log(std::string& log, std::string_view line);

// The stored port blocks, as far as teardown needs them.
class PortBlocks {
 public:
  virtual ~PortBlocks() = default;
  virtual std::optional<std::uint16_t> base_for(const std::filesystem::path& worktree) = 0;
  virtual void release(const std::filesystem::path& worktree) = 0;
};

struct TeardownTiming {
  std::chrono::milliseconds limit = std::chrono::seconds(300);
  // How long output is still read after the shell ended or was killed: a background process holding the
  // pipes cannot keep the caller waiting.
  std::chrono::milliseconds drain = std::chrono::seconds(5);
};

// Runs the setup file's teardown command in the worktree (its own process group, killed whole at the
// limit) and always releases the port block. Answers a note for the caller to log, or none.
std::optional<std::string> teardown(const std::filesystem::path& repo, const std::filesystem::path& worktree,
                                    bool allow_shell, PortBlocks& ports, TeardownTiming timing = {});

}  // namespace qz::core::worktree_setup
