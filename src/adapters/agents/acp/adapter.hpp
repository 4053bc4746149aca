#pragma once
// The ACP adapter: one agent child per chat that speaks the Agent Client Protocol (JSON-RPC 2.0 lines) on
// its standard streams. The handle holds the child's ids and tasks and the chat's shared state (shared.hpp);
// `AcpAdapter` holds only its waits, which tests shorten.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"
#include "adapters/proc/proc.hpp"
#include "support/json/value.hpp"
#include "support/rt/group.hpp"
#include "support/rt/task.hpp"

namespace qz::adapters::agents::acp::adapter {

struct Shared;

struct Timings {
  std::chrono::milliseconds initialize{120000};
  std::chrono::milliseconds session{300000};
  std::chrono::milliseconds setting{60000};
  std::chrono::milliseconds steering{10000};
  std::chrono::milliseconds stderr_wait{1000};
  std::chrono::milliseconds shutdown_grace{5000};
};

struct AuthMethod {
  std::string id;
  std::string name;
};

struct AcpHandle : Handle {
  // Kills the agent's group unless shutdown ran, stops the reader and writer and fails what still waits.
  ~AcpHandle() override;

  std::string agent_cmd;  // as started: one text, words separated by white space
  proc::ProcGuard guard;  // the agent child's ids
  std::shared_ptr<Shared> shared;
  std::shared_ptr<proc::GuardedChild> child;
  std::optional<json::Value> agent_capabilities;  // none: `initialize` answered off the schema
  std::vector<AuthMethod> auth_methods;
  json::Value raw_auth_methods = json::Value::array();
  bool carries_collab = false;
  bool supports_steering = false;
  std::atomic<bool> events_taken{false};
  std::optional<EventStream> events_rx;
  std::atomic<bool> killed{false};
  std::optional<rt::JoinHandle<void>> reader;
  std::optional<rt::JoinHandle<void>> writer;
  // Owns the tasks on the agent's three streams (reader, writer, stderr drain): what still runs when the
  // handle goes ends with it.
  rt::TaskGroup streams;
  // The chat's turn task: the shared state reaches the group weakly, so the task ends with the handle
  // (stopped by shutdown, aborted by the destructor) and none starts after it.
  std::shared_ptr<rt::TaskGroup> tasks = std::make_shared<rt::TaskGroup>();
  // Where the destructor reaps the killed child (the adapter's reap group).
  std::shared_ptr<rt::TaskGroup> reaps;

  // The agent command split at runs of white space, with the agent's ids.
  std::optional<ChildProcessInfo> child_process() const override;
  std::optional<std::string> native_session_id() const;
};

class AcpAdapter : public Adapter {
 public:
  // `reaps` owns the reaping of children whose handle went without a shutdown (their group killed, so each
  // reap is short); adapters of one family share it, so a reap outlives its chat's adapter.
  explicit AcpAdapter(Timings t = {}, std::shared_ptr<rt::TaskGroup> reaps = std::make_shared<rt::TaskGroup>())
      : timings_(t), reaps_(std::move(reaps)) {}

  rt::awaitable<Result<HandlePtr>> start(SessionSpec spec) override;
  rt::awaitable<Result<HandlePtr>> resume(SessionSpec spec, std::string harness_session_id) override;
  rt::awaitable<Result<HandlePtr>> fork(SessionSpec spec, std::string harness_session_id) override;
  rt::awaitable<Result<std::string>> prompt(HandlePtr h, ContentBlocks content) override;
  // Handed over once the turn's `session/prompt` request is in the agent's input.
  rt::awaitable<Result<TrackedPrompt>> prompt_tracked(HandlePtr h, ContentBlocks content) override;
  rt::awaitable<Result<void>> steer(HandlePtr h, ContentBlocks content) override;
  rt::awaitable<Result<void>> interrupt(HandlePtr h, bool cancel_queued) override;
  rt::awaitable<Result<void>> respond(HandlePtr h, std::string approval_id,
                                      protocol::approvals::ApprovalDecision decision) override;
  rt::awaitable<Result<void>> rewind(HandlePtr h, std::string turn) override;
  rt::awaitable<Result<void>> set_model(HandlePtr h, std::string model) override;
  rt::awaitable<Result<void>> set_effort(HandlePtr h, std::string effort) override;
  protocol::session::Capabilities capabilities(const Handle& h) const override;
  std::optional<std::string> harness_session_id(const Handle& h) const override;
  EventStream events(Handle& h) override;
  rt::awaitable<Result<void>> shutdown(HandlePtr h) override;

  // The models a new session of the agent run by `agent_cmd` offers in `cwd`; the agent is stopped after.
  rt::awaitable<Result<protocol::session::ModelCatalog>> probe_catalog(std::string agent_cmd,
                                                                       session_spec::EnvPairs env,
                                                                       std::filesystem::path cwd) const;

  const Timings& timings() const { return timings_; }
  const std::shared_ptr<rt::TaskGroup>& reaps() const { return reaps_; }

 private:
  Timings timings_;
  std::shared_ptr<rt::TaskGroup> reaps_;
};

// The agent command of a chat: the one its session names (also when empty), else ACP_AGENT_CMD when set and UTF-8.
std::optional<std::string> agent_cmd_of(const SessionSpec& spec);

}  // namespace qz::adapters::agents::acp::adapter
