#pragma once
// The Claude Code adapter: one `claude` child per chat in stream-JSON mode, spoken to over its standard
// streams. The handle holds the child and the chat's state (which lives on the chat's strand, see
// shared.hpp); `ClaudeAdapter` itself holds only its options (the program to run and the waits, which tests
// shorten).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/adapter.hpp"
#include "adapters/agents/claude/permission_modes.hpp"
#include "adapters/agents/claude/probe_cache.hpp"
#include "adapters/event_sink.hpp"
#include "adapters/proc/proc.hpp"
#include "protocol/session.hpp"
#include "support/rt/group.hpp"
#include "support/rt/task.hpp"

namespace qz::adapters::agents::claude::adapter {

struct Shared;
struct ChildExit;

struct Timings {
  std::chrono::milliseconds control_request{60000};
  std::chrono::milliseconds context_usage{30000};
  std::chrono::milliseconds quiet_release{15000};
  std::chrono::milliseconds auth_resend{2000};
  std::chrono::milliseconds stderr_drain{500};
  std::chrono::milliseconds shutdown_grace{5000};
  std::chrono::milliseconds background_probe{30000};
};

struct Options {
  std::string program = "claude";  // looked up on PATH unless it holds a "/"
  Timings timings;
  bool background_probe = true;  // a chat's start may probe the catalog in the background
  // Where probed catalogs are kept; adapters made by one harness families record share theirs.
  std::shared_ptr<ProbeCache> probe_cache = std::make_shared<ProbeCache>();
  // The mode each conversation's CLI last ran in, which its relaunches start in; shared like the probe cache.
  std::shared_ptr<PermissionModes> permission_modes = std::make_shared<PermissionModes>();
  // Owns the reaping of children whose handle went without a shutdown (their group killed, so each reap is
  // short). Shared like the probe cache, so a reap outlives its chat's adapter; its owner's end joins it.
  std::shared_ptr<rt::TaskGroup> reaps = std::make_shared<rt::TaskGroup>();
};

// A chat's live child. Claude Code's child is kept out of the engine's process table (its group is ended
// with the handle) but is still the root of the chat's processes.
struct ClaudeHandle : Handle {
  // Kills the child's group unless shutdown ran, and stops the reader and writer tasks.
  ~ClaudeHandle() override;

  std::optional<std::uint32_t> root_pid() const override {
    if (pid == 0) return std::nullopt;
    return pid;
  }

  std::shared_ptr<Shared> shared;
  std::shared_ptr<ChildExit> exit;
  std::shared_ptr<proc::GuardedChild> child;
  std::uint32_t pid = 0;
  std::int32_t pgid = 0;
  std::optional<std::filesystem::path> temp_dir;  // holds the MCP configuration when the chat has no folder
  std::string tree_marker;  // in the child's environment: finds what it started (see end_marked_tree)

  // Taken once, by whoever first sets `events_taken`.
  std::atomic<bool> events_taken{false};
  std::optional<EventStream> events_rx;
  // Stopped by whoever first sets `stopped` (shutdown), else by the destructor.
  std::atomic<bool> stopped{false};
  // The chat's own tasks (timers, answers awaited off the strand, the handling of the child's end): the
  // chat's state reaches them weakly, so they end with the handle (stopped by shutdown, aborted by the
  // destructor) and none starts after it.
  std::shared_ptr<rt::TaskGroup> tasks = std::make_shared<rt::TaskGroup>();
  // Where the destructor reaps the killed child (Options::reaps).
  std::shared_ptr<rt::TaskGroup> reaps;
  std::optional<rt::JoinHandle<void>> reader;
  std::optional<rt::JoinHandle<void>> writer;
  // Owns the tasks on the child's three streams (reader, writer, stderr drain): what still runs when the
  // handle goes ends with it.
  rt::TaskGroup streams;
};

class ClaudeAdapter : public Adapter {
 public:
  explicit ClaudeAdapter(Options opts = {}) : opts_(std::move(opts)) {}

  rt::awaitable<Result<HandlePtr>> start(SessionSpec spec) override;
  rt::awaitable<Result<HandlePtr>> resume(SessionSpec spec, std::string harness_session_id) override;
  rt::awaitable<Result<HandlePtr>> fork(SessionSpec spec, std::string harness_session_id) override;
  rt::awaitable<Result<std::string>> prompt(HandlePtr h, ContentBlocks content) override;
  // Handed over once the user message is in the child's input.
  rt::awaitable<Result<TrackedPrompt>> prompt_tracked(HandlePtr h, ContentBlocks content) override;
  rt::awaitable<Result<void>> steer(HandlePtr h, ContentBlocks content) override;
  rt::awaitable<Result<void>> interrupt(HandlePtr h, bool cancel_queued) override;
  rt::awaitable<Result<void>> respond(HandlePtr h, std::string approval_id,
                                      protocol::approvals::ApprovalDecision decision) override;
  rt::awaitable<Result<void>> rewind(HandlePtr h, std::string turn) override;
  rt::awaitable<Result<void>> set_model(HandlePtr h, std::string model) override;
  rt::awaitable<Result<void>> set_effort(HandlePtr h, std::string effort) override;
  rt::awaitable<Result<void>> set_goal(HandlePtr h, std::string objective) override;
  rt::awaitable<Result<void>> clear_goal(HandlePtr h) override;
  rt::awaitable<Result<std::optional<std::string>>> generate_title(HandlePtr h, std::string text) override;
  protocol::session::Capabilities capabilities(const Handle& h) const override;
  bool busy_in_background(const Handle& h) const override;
  EventStream events(Handle& h) override;
  rt::awaitable<Result<void>> shutdown(HandlePtr h) override;

  // The models and efforts Claude Code offers in `cwd`, from a short-lived child; cached per folder.
  rt::awaitable<Result<protocol::session::ModelCatalog>> probe_catalog(session_spec::EnvPairs env,
                                                                       std::filesystem::path cwd) const;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

// Claude Code's own session id for the chat `chat_id`: the chat id without its "s-".
std::string session_id_of(std::string_view chat_id);

}  // namespace qz::adapters::agents::claude::adapter
