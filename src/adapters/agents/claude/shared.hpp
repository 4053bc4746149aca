#pragma once
// A Claude Code chat's state and the adapter's internal steps over it. The state lives on the chat's strand:
// every field marked so below is read and written only by code running there (the adapter's operations, the
// handling of each line the child writes, the chat's timers and its end), so no step overlaps another and
// none needs a lock. Operations hop onto the strand through on_chat; callbacks of other tasks queue their
// step with post_on_chat. Events are emitted from the strand too, so the chat's events keep the order of
// the steps that made them. Every function declared here runs on the strand unless its comment says
// otherwise.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adapters/agents/claude/adapter.hpp"
#include "adapters/agents/claude/control.hpp"
#include "adapters/agents/claude/model_state.hpp"
#include "adapters/event_sink.hpp"
#include "adapters/stdio_rpc/pending.hpp"
#include "adapters/stdio_rpc/transport.hpp"
#include "protocol/events.hpp"
#include "protocol/ids.hpp"
#include "protocol/interactions.hpp"
#include "support/rt/oneshot.hpp"
#include "support/rt/strand.hpp"
#include "support/rt/task.hpp"
#include "support/rt/types.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::claude::adapter {

using text::is_white_space;
using text::lossy_utf8;
using text::split_white_space;
using text::trim;
using text::trim_end;
using text::uuid_v4;

inline constexpr std::string_view kTarget = "qz::adapters::agents::claude::adapter";

// The answer to one of our control requests: the `response` value, or the error text.
struct ControlAnswer {
  bool ok = false;
  json::Value value;
  std::string error;
};
using Pending = stdio_rpc::Pending<std::string, rt::OneshotSender<ControlAnswer>>;

struct PendingCommand {
  std::string turn;
  std::string text;
  bool hidden = false;
  // Answered once the command is in the child's input (see stdio_rpc::OutLine).
  std::optional<rt::OneshotSender<bool>> handed;
};

struct HeldTurn {
  std::string turn;
  std::optional<protocol::events::TokenUsage> usage;
};

struct AuthRetry {
  std::string turn;
  json::Value frame;
  std::string raw;
};

enum class InteractionOrigin : std::uint8_t { question, plan, form };

struct PendingApproval {
  std::string request_id;
  std::optional<protocol::interactions::InteractionRequest> interaction;
  InteractionOrigin origin = InteractionOrigin::question;
  json::Value request;
};

struct PendingTool {
  std::string item_id;
  std::string name;
  std::string cwd;
  json::Value input;
  std::string diff;  // a file tool's diff as placed in the file when the call started; kept for its end
  std::uint64_t order = 0;
};

struct OpenMessage {
  std::string id;
  std::string turn;
  std::unordered_map<std::uint64_t, std::string> items;
  std::uint64_t next_index = 0;
};

struct LimitSigns {
  std::optional<protocol::events::TurnErrorCode> rejected;
  bool rate_limit_error = false;
};

struct McpState {
  std::vector<std::string> expected;
  bool reported = false;
};

struct Turns {
  std::deque<std::string> queued;
  std::deque<PendingCommand> queue;
  std::optional<std::string> active;
  std::optional<HeldTurn> held;
  std::optional<AuthRetry> auth_retry;
  std::optional<std::string> auth_retried;
  std::optional<std::string> resend;
  // The turn an interrupt was asked for: its result ends it as interrupted and it is never sent again.
  std::optional<std::string> interrupted;
  // Tool calls whose permission the user settled (answered, cancelled, or withdrawn with the turn): the
  // CLI lists their denials too, and those are no denials of its own.
  std::unordered_set<std::string> settled_tool_uses;
  std::unordered_map<std::string, std::string> uuids;
  std::unordered_set<std::string> hidden;
  // Queued prompts announced already: one that waited behind a hidden command alone is the chat's next turn.
  std::unordered_set<std::string> announced;
  std::unordered_set<std::string> background;
  std::unordered_map<std::string, json::Value> contents;
  std::uint64_t background_tasks = 0;
  bool goal_active = false;
  bool hidden_pending = false;
  bool compacting = false;
  bool own_turn = false;  // the CLI runs a turn it started without a prompt from us

  bool active_is_hidden() const { return active && hidden.count(*active) != 0; }
  bool can_retry_auth(const std::string& turn) const {
    return hidden.count(turn) == 0 && auth_retried != turn && interrupted != turn && queued.empty() && !held &&
           contents.count(turn) != 0;
  }
};

// The child's last words: the tail of its standard error, kept for the message that reports its end. On
// the chat's strand, except `exited`.
struct ChildExit {
  std::deque<std::string> tail;  // at most 20, oldest first
  std::atomic<bool> exited{false};

  void push_stderr(std::string line);
  std::string describe(std::string_view reason) const;
};

struct Shared {
  Shared(EventSink sink, rt::Executor tasks_ex)
      : ex(tasks_ex), strand(rt::make_strand(tasks_ex)), events(std::move(sink)) {}

  // ---- set before the child starts, then only read (from anywhere)
  std::string session_id;
  std::string native_id;                   // the Claude session id the child runs under
  std::shared_ptr<PermissionModes> modes;  // where the child's permission mode is kept; none for a probe
  std::filesystem::path cwd;
  Timings timings;
  const rt::Executor ex;      // where the chat's tasks are spawned
  const rt::Executor strand;  // where the chat's state lives
  stdio_rpc::LineSender writer;
  Pending pending;
  EventSink events;
  std::weak_ptr<rt::TaskGroup> tasks;  // the handle's: see spawn_on_chat

  // ---- what code off the strand may read, published by each step on the strand
  std::atomic<bool> busy{false};
  // Under a lock of its own, not an atomic shared_ptr: libstdc++ 12's releases its inner lock after a load
  // with a relaxed store, so the load's read is not ordered before the next store's write.
  std::mutex capabilities_lock;
  std::shared_ptr<const protocol::session::Capabilities> capabilities;
  // Set when the child's end was handled: nothing more is written, so no request waits for a dead child.
  std::atomic<bool> gone{false};

  // ---- on the strand only
  protocol::events::UsageInfo usage;
  std::map<std::string, PendingApproval> approvals;
  std::unordered_map<std::string, PendingTool> tools;
  std::uint64_t next_tool_order = 0;
  std::optional<OpenMessage> open_message;
  Turns turns;
  protocol::ids::SessionState state = protocol::ids::SessionState::idle;
  ModelState models;
  LimitSigns limits;
  McpState mcp;
  // The permission mode the child last reported; the first report is the start's, a later other one a change.
  std::optional<std::string> permission_mode;
  std::vector<protocol::session::SlashCommand> commands;
  // What `capabilities` was last built from.
  std::optional<std::pair<ModelState, std::vector<protocol::session::SlashCommand>>> published;

  // The active turn's id, else the held turn's, else "".
  std::string active_turn_id() const;
  // Publishes first (see publish), so whoever sees the event also sees the state it reports.
  void emit(protocol::events::EventPayload&& payload, std::string_view raw = {});
  // Queues one line for the child's input; false when its input is gone or the child has died. From
  // anywhere. The line is made in the queue's own argument: moving one that carries no report through
  // here misleads g++ 12's uninitialised-use check at -O2.
  template <class L>
  bool write(L&& line) {
    return !gone.load() && writer.send(stdio_rpc::OutLine(std::forward<L>(line)));
  }
};

using SharedPtr = std::shared_ptr<Shared>;

// ---- the strand (strand.cpp) -------------------------------------------------------------------------------
// Updates what code off the strand reads: the busy flag, and the capabilities when what they are built from
// changed. Runs before every event and at the end of every step.
void publish(Shared& sh);

namespace detail {

template <class T>
rt::awaitable<T> then_publish(SharedPtr sh, rt::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    publish(*sh);
  } else {
    T value = co_await std::move(op);
    publish(*sh);
    co_return value;
  }
}

template <class R, class F>
rt::awaitable<R> call(SharedPtr sh, F fn) {
  if constexpr (std::is_void_v<R>) {
    fn(sh);
    co_return;
  } else {
    co_return fn(sh);
  }
}

}  // namespace detail

// Runs `op` on the chat's strand, then publishes. From anywhere.
template <class T>
rt::awaitable<T> on_chat(SharedPtr sh, rt::awaitable<T> op) {
  auto strand = sh->strand;
  auto running = rt::on_strand(strand, detail::then_publish<T>(std::move(sh), std::move(op)));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    T value = co_await std::move(running);
    co_return value;
  }
}

// Runs `fn(sh)` on the chat's strand, then publishes, and gives fn's result: one step that does not wait.
// From anywhere.
template <class F, class R = std::invoke_result_t<F&, const SharedPtr&>>
rt::awaitable<R> on_chat_call(SharedPtr sh, F fn) {
  auto op = detail::call<R, F>(sh, std::move(fn));
  return on_chat<R>(std::move(sh), std::move(op));
}

// Queues `fn(sh)` on the chat's strand (publishing after it) without waiting. From anywhere.
template <class F>
void post_on_chat(const SharedPtr& sh, F fn) {
  rt::post_to(sh->strand, [sh, fn = std::move(fn)]() mutable {
    fn(sh);
    publish(*sh);
  });
}

// Starts `factory()` as one of the chat's tasks, on the chat's task executor; nothing starts once the handle
// is gone or stopped. From anywhere.
template <class F>
void spawn_on_chat(const SharedPtr& sh, F factory) {
  if (auto tasks = sh->tasks.lock()) (void)tasks->spawn(sh->ex, std::move(factory));
}

// ---- frames (frames.cpp) ---------------------------------------------------------------------------------
void handle_frame(const SharedPtr& sh, control::Frame frame, std::string raw);
void handle_assistant_frame(const SharedPtr& sh, json::Value frame, const std::string& raw);
void handle_result_frame(const SharedPtr& sh, json::Value frame, const std::string& raw);
json::Value content_block_to_json(protocol::items::ContentBlock block);
// Takes the permission mode the child reports (its start's at first); a change is kept for the
// conversation's relaunches and told to the client.
void follow_permission_mode(const SharedPtr& sh, const std::string& mode, std::string_view raw = {});
// Ends every tool item still open as failed: the child that ran them is gone.
void fail_open_tools(Shared& sh);

// ---- turns (turns.cpp) -----------------------------------------------------------------------------------
void set_state(const SharedPtr& sh, protocol::ids::SessionState state);
void running_again_if_unblocked(const SharedPtr& sh);
std::optional<std::string> queue_command(const SharedPtr& sh, std::string text, bool hidden,
                                         std::optional<rt::OneshotSender<bool>> handed = std::nullopt);
void dispatch_pending_command(const SharedPtr& sh);
void start_next_turn(const SharedPtr& sh, const std::optional<std::string>& next, const std::string& raw);
void spawn_release_if_quiet(const SharedPtr& sh, std::string held_turn);
void spawn_retry_after_auth_failure(const SharedPtr& sh);
std::optional<std::string> slash_command_text(const json::Value& blocks,
                                              const std::vector<protocol::session::SlashCommand>& known);
// `handed` is answered once the child has the message (see stdio_rpc::OutLine).
Result<std::string> prompt_turn(const SharedPtr& sh, const std::vector<protocol::items::ContentBlock>& content,
                                std::optional<rt::OneshotSender<bool>> handed = std::nullopt);
rt::awaitable<Result<void>> interrupt_turns(SharedPtr sh, bool cancel_queued);
// True when the caller must interrupt afterwards (a cancel-turn decision).
Result<bool> queue_claude_approval_response(const SharedPtr& sh, const std::string& approval_id,
                                            const protocol::approvals::ApprovalDecision& decision);
bool busy_in_background(const Shared& sh);
// Records that the user settled the permission request `request` (a can_use_tool body) asked for.
void settle_tool_use(Turns& t, const json::Value& request);

// ---- control requests and settings (settings.cpp) ----------------------------------------------------------
// Writes a control request and waits for its answer; touches none of the chat's state, so it runs anywhere.
rt::awaitable<Result<json::Value>> send_control_request(SharedPtr sh, json::Value request);
rt::awaitable<std::optional<Applied>> read_applied(SharedPtr sh);
rt::awaitable<Result<void>> switch_model(SharedPtr sh, std::string model);
rt::awaitable<Result<bool>> pin_effort(SharedPtr sh, std::string effort);
rt::awaitable<Result<void>> apply_start_settings(SharedPtr sh, std::optional<std::string> model,
                                                 std::optional<std::string> effort, json::Value init, bool strict);
void start_context_usage_refresh(const SharedPtr& sh);
void emit_model_and_effort(const SharedPtr& sh);
json::Value subtype_request(std::string_view subtype);

// ---- the child (process.cpp) -----------------------------------------------------------------------------
enum class SpawnMode { start, probe, resume, fresh, fork };

// The error of a start whose child exited while answering `initialize`.
inline constexpr std::string_view kDiedDuringInitialize = "claude `initialize` control_request failed: ";
bool is_died_during_initialize(const Error& e);

// From anywhere, as are the other process functions but handle_unexpected_termination.
rt::awaitable<Result<std::unique_ptr<ClaudeHandle>>> spawn(Options opts, SessionSpec spec, SpawnMode mode,
                                                           std::optional<std::string> id);
// `h` by reference: the caller owns the handle (its HandlePtr or unique_ptr) and awaits this at once.
rt::awaitable<void> shutdown_handle(ClaudeHandle& h, std::chrono::milliseconds grace);
void handle_unexpected_termination(Shared& sh, std::int32_t pgid, const std::string& text);
// The child's environment carries kTreeMarkerVar with a value of its own, which everything it starts
// inherits: the commands it runs in sessions of their own are found by it once the child is gone, also when
// the child was killed and they were adopted elsewhere. Ends them, on the blocking pool.
inline constexpr std::string_view kTreeMarkerVar = "QZ_CLAUDE_TREE";
rt::awaitable<void> end_marked_tree(std::string marker);

std::vector<std::string> claude_args(const SessionSpec& spec, SpawnMode mode, const std::optional<std::string>& id,
                                     const std::optional<std::filesystem::path>& mcp_config);
std::string mcp_config_json(const std::vector<McpServerSpec>& servers);
std::optional<std::filesystem::path> effective_config_dir(const SessionSpec& spec);
bool transcript_exists(const std::optional<std::filesystem::path>& config_dir, std::string_view id);

// ---- probe (probe.cpp) -----------------------------------------------------------------------------------
void fill_from_probe(const Options& opts, const SharedPtr& sh, const SessionSpec& spec);
// From anywhere.
rt::awaitable<Result<protocol::session::ModelCatalog>> run_probe(Options opts, session_spec::EnvPairs env,
                                                                 std::filesystem::path cwd);

}  // namespace qz::adapters::agents::claude::adapter
