#pragma once
// The Codex adapter: one `codex app-server` child per chat, spoken to in JSON-RPC lines over its standard
// streams. The handle holds the child, its three stream tasks and the chat's state (shared.hpp);
// `CodexAdapter` itself holds only its options (the program to run and the waits, which tests shorten).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"
#include "adapters/proc/proc.hpp"
#include "protocol/session.hpp"
#include "support/rt/group.hpp"
#include "support/rt/task.hpp"

namespace qz::adapters::agents::codex::adapter {

struct Shared;

struct Timings {
  std::chrono::milliseconds request{60000};  // every request's answer
  std::chrono::milliseconds shutdown_grace{5000};
  std::chrono::milliseconds title_turn{30000};
};

struct Options {
  std::string program = "codex";  // looked up on PATH unless it holds a "/"
  Timings timings;
  // Owns the reaping of children whose handle went without a shutdown (their group killed, so each reap is
  // short). Shared by the adapters of one families record, so a reap outlives its chat's adapter.
  std::shared_ptr<rt::TaskGroup> reaps = std::make_shared<rt::TaskGroup>();
};

struct CodexHandle : Handle {
  // Kills the child's group unless shutdown ran, and stops the reader and writer tasks.
  ~CodexHandle() override;

  std::optional<ChildProcessInfo> child_process() const override;
  // Once the child's end was handled.
  bool ended() const override;

  proc::ProcGuard guard;  // the chat's `codex app-server` child (pid == pgid)
  std::shared_ptr<proc::GuardedChild> child;
  std::shared_ptr<Shared> shared;
  std::filesystem::path cwd;
  bool carries_collab = false;
  // Where the destructor reaps the killed child (Options::reaps).
  std::shared_ptr<rt::TaskGroup> reaps;
  // Serialises turn starts and model or effort changes.
  std::shared_ptr<rt::Mutex> turn_lock = std::make_shared<rt::Mutex>();

  std::atomic<bool> done{false};  // set by whoever stops the child first: shutdown or the destructor
  std::atomic<bool> events_taken{false};
  std::optional<EventStream> events_rx;
  std::optional<rt::JoinHandle<void>> reader;
  std::optional<rt::JoinHandle<void>> writer;
  std::optional<rt::JoinHandle<void>> stderr_drain;
  // Owns the tasks on the child's three streams (reader, writer, stderr drain): what still runs when the
  // handle goes ends with it.
  rt::TaskGroup streams;
};

class CodexAdapter : public Adapter {
 public:
  explicit CodexAdapter(Options opts = {}) : opts_(std::move(opts)) {}

  rt::awaitable<Result<HandlePtr>> start(SessionSpec spec) override;
  rt::awaitable<Result<HandlePtr>> resume(SessionSpec spec, std::string harness_session_id) override;
  rt::awaitable<Result<HandlePtr>> fork(SessionSpec spec, std::string harness_session_id) override;
  rt::awaitable<Result<std::string>> prompt(HandlePtr h, ContentBlocks content) override;
  rt::awaitable<Result<void>> steer(HandlePtr h, ContentBlocks content) override;
  rt::awaitable<Result<void>> interrupt(HandlePtr h, bool cancel_queued) override;
  rt::awaitable<Result<void>> respond(HandlePtr h, std::string approval_id,
                                      protocol::approvals::ApprovalDecision decision) override;
  rt::awaitable<Result<void>> set_model(HandlePtr h, std::string model) override;
  rt::awaitable<Result<void>> set_effort(HandlePtr h, std::string effort) override;
  rt::awaitable<Result<void>> set_goal(HandlePtr h, std::string objective) override;
  rt::awaitable<Result<void>> clear_goal(HandlePtr h) override;
  rt::awaitable<Result<std::optional<std::string>>> generate_title(HandlePtr h, std::string text) override;
  protocol::session::Capabilities capabilities(const Handle& h) const override;
  std::optional<std::string> harness_session_id(const Handle& h) const override;
  EventStream events(Handle& h) override;
  rt::awaitable<Result<void>> shutdown(HandlePtr h) override;

  // The models Codex offers in `cwd`, from a short-lived child that serves no chat.
  rt::awaitable<Result<protocol::session::ModelCatalog>> probe_catalog(session_spec::EnvPairs env,
                                                                       std::filesystem::path cwd) const;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

}  // namespace qz::adapters::agents::codex::adapter
