#pragma once
// An ACP chat's shared state and the adapter's internal steps over it. One plain mutex (`m`) guards every
// mutable part; it is held for short steps and never across a wait. Events are emitted while it is held,
// so the chat's events keep the order of the steps that made them (the sink never waits). Lines to the
// agent are queued under it too, so a cancel can never overtake the prompt it cancels.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/agents/acp/adapter.hpp"
#include "adapters/checkpoint/checkpoints.hpp"
#include "adapters/codec.hpp"
#include "adapters/event_sink.hpp"
#include "adapters/stdio_rpc/pending.hpp"
#include "adapters/stdio_rpc/transport.hpp"
#include "protocol/events.hpp"
#include "protocol/ids.hpp"
#include "protocol/interactions.hpp"
#include "protocol/session.hpp"
#include "support/rt/group.hpp"
#include "support/rt/oneshot.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::agents::acp::adapter {

inline constexpr std::string_view kTarget = "qz_adapters::acp::adapter";

// The answer to one of our requests: the result, or the agent's error value (or a reason text).
struct Answer {
  bool ok = false;
  json::Value value;
};
using Pending = stdio_rpc::Pending<std::uint64_t, rt::OneshotSender<Answer>>;

struct QueuedTurn {
  std::string id;
  json::Value params;  // the whole `session/prompt` params
  // Answered once the `session/prompt` request is in the agent's input; dropped with a turn that never
  // gets there.
  std::optional<rt::OneshotSender<bool>> handed;
};

struct Turns {
  std::deque<QueuedTurn> queue;
  std::optional<std::string> active;
  bool prompt_sent = false;
  bool cancel_requested = false;
  bool cancel_sent = false;
  bool rewinding = false;
};

struct OpenText {
  std::string item_id;
  std::string text;
  std::optional<std::string> message_id;
};

struct ItemsCache {
  std::map<std::string, json::Value> tool_calls;  // open tool calls as last merged
  std::map<std::string, std::string> tool_turns;  // the turn that announced each
  std::set<std::string> finalized;
  std::set<std::string> finalized_before;
  std::set<std::string> subagents;
  std::optional<std::string> plan_item;

  bool is_finalized(const std::string& id) const { return finalized.count(id) != 0 || finalized_before.count(id) != 0; }
  void unfinalize(const std::string& id) {
    finalized.erase(id);
    finalized_before.erase(id);
  }
};

enum class PendingKind { permission, elicitation, cursor_question, cursor_plan };

struct PendingApproval {
  codec::RequestId request_id;
  PendingKind kind = PendingKind::permission;
  json::Value options = json::Value::array();  // permission: the offered options, agent's order
  std::optional<protocol::interactions::InteractionRequest> interaction;
};

// The agent's modes, models and configuration options.
struct SessionConfig {
  json::Value config_options = json::Value::array();
  std::vector<protocol::session::SlashCommand> commands;
  std::optional<json::Value> modes_state;
  std::optional<json::Value> models_state;
  std::optional<std::string> published_model;
  std::optional<std::optional<std::string>> published_effort;  // outer none: not yet published

  // The first select option of `category`, or none.
  std::optional<json::Value> option(std::string_view category) const;
  std::optional<std::string> current_mode() const;
  std::optional<std::string> current_model() const;
  std::optional<std::string> current_effort() const;
  std::vector<std::string> modes() const;
  std::vector<std::string> models() const;
  std::vector<std::string> efforts() const;
  std::vector<protocol::session::ModelOption> model_options() const;
};

struct Shared {
  std::string session_id;
  rt::Executor ex;
  Timings timings;
  stdio_rpc::LineSender writer;
  Pending pending;
  EventSink sink;
  std::atomic<std::uint64_t> next_request_id{1};
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> writer_closed{false};
  std::atomic<bool> sink_closed{false};
  std::weak_ptr<rt::TaskGroup> tasks;  // the handle's

  mutable std::mutex m;  // guards everything below
  std::map<std::string, PendingApproval> approvals;
  Turns turns;
  std::map<std::string, OpenText> open_texts;  // "agent_message", "reasoning"
  ItemsCache items;
  std::optional<std::string> native_session_id;
  SessionConfig config;
  protocol::events::UsageInfo usage;
  std::optional<std::uint64_t> loading_request;
  std::shared_ptr<const checkpoint::Checkpoints> checkpoints;
  protocol::ids::SessionState state = protocol::ids::SessionState::idle;
  bool usage_reported = false;

  explicit Shared(EventSink s) : sink(std::move(s)) {}

  void emit(protocol::events::EventPayload&& p, std::string raw = {}) const {
    sink.emit(std::move(p), RawFrame{std::move(raw)});
  }
  // The chat's event stream ends after what was queued.
  void close_sink() {
    sink_closed.store(true);
    sink.close();
  }
  // Queues one line for the agent; false when its input is gone.
  bool send_line(stdio_rpc::OutLine line) {
    if (writer_closed.load() || !writer.send(std::move(line))) {
      writer_closed.store(true);
      return false;
    }
    return true;
  }
  std::string native_id() const {
    std::lock_guard l(m);
    return native_session_id.value_or("");
  }
};
using SharedPtr = std::shared_ptr<Shared>;

// ---- requests to the agent (request.cpp)

// How a request ended: a result, the agent's error value (or a reason), a timeout or a closed channel.
struct Reply {
  std::optional<json::Value> result;
  std::optional<json::Value> rpc_error;
  bool timed_out = false;
  std::string method;
  std::optional<Error> failure;  // every failure, as its text shows

  bool ok() const { return result.has_value(); }
  // The error object's integer code, when the agent answered with one.
  std::optional<std::int64_t> rpc_code() const;
};

// Sends `method` and waits for its answer, up to `deadline` when one is given. `load` tracks the request as
// the outstanding `session/load` (updates meanwhile are replayed history).
rt::awaitable<Reply> request(SharedPtr sh, std::string method, json::Value params,
                             std::optional<std::chrono::milliseconds> deadline, bool load = false);
// The text of the agent's error: its `message` when that is a string, otherwise the whole value.
std::string rpc_error_message(const json::Value& error);
// Fails every outstanding request with `reason` and drops the queued turns, without events.
void abandon_in_flight(Shared& sh, const std::string& reason);

// ---- the handlers of what the agent writes (launch.cpp, updates.cpp, approvals.cpp)

// One item of the agent's standard output: answers go to their waiters, requests and notifications to
// their handlers; the end of the output ends the chat unless it is shutting down. `pgid`: the agent's group.
void on_agent_output(const SharedPtr& sh, std::int32_t pgid, stdio_rpc::ReaderEvent<codec::Frame> event);

void handle_session_update(Shared& sh, const std::string& raw, const json::Value& params);
void handle_agent_request(Shared& sh, const std::string& raw, const codec::RequestId& id, const std::string& method,
                          const json::Value& params);
// The agent withdrew one of its requests (`$/cancel_request`): a pending approval for it is answered as
// cancelled and resolved.
void handle_cancel_request(Shared& sh, const std::string& raw, const json::Value& params);
// The agent's output ended outside a shutdown: kill the group, fail the active turn, close the sink.
void handle_unexpected_termination(Shared& sh, std::int32_t pgid, const std::string& reason);

// With `m` held.
void set_state_locked(Shared& sh, protocol::ids::SessionState state, const std::string& raw);
void close_open_text_items_locked(Shared& sh);
// One chunk of the running turn's message (or, `thought`, reasoning) text: it opens the item or adds to the
// open one (a new message id closes that first); `raw` goes with its events, and `chunk` may view it.
void text_chunk_locked(Shared& sh, bool thought, std::string_view chunk, std::optional<std::string> message_id,
                       std::string&& raw);
void finalize_open_tool_calls_locked(Shared& sh, const std::optional<std::string>& turn);
void begin_turn_locked(Shared& sh, const QueuedTurn& turn);
// The answer line to a pending request, or the mapping's error text. `cancelled`: answered as cancelled.
Result<std::string> encode_pending_response(const PendingApproval& p, const protocol::approvals::ApprovalDecision& d,
                                            bool cancelled);

// ---- turns (turns.cpp)

// `handed` goes with the turn to the write of its `session/prompt` request.
rt::awaitable<Result<std::string>> accept_prompt(SharedPtr sh, ContentBlocks content,
                                                 std::optional<rt::OneshotSender<bool>> handed = std::nullopt);
void start_turn_task(const SharedPtr& sh, QueuedTurn first);
// Cancels the running turn (and with `cancel_queued` the queued ones), answering pending requests as
// cancelled.
void cancel_turns(Shared& sh, bool cancel_queued);

// ---- configuration (config.cpp)

void publish_config(Shared& sh, const std::string& raw, bool force);
void publish_config_locked(Shared& sh, const std::string& raw, bool force);
rt::awaitable<Result<void>> set_config_option(SharedPtr sh, std::string option_id, std::string value);
rt::awaitable<Result<void>> apply_model(SharedPtr sh, std::string model);
rt::awaitable<Result<void>> apply_mode(SharedPtr sh, std::string mode);
Result<void> ensure_offered(std::string_view kind, std::string_view value, const std::vector<std::string>& offered);
// Reads configuration options as the protocol's records: entries off the schema are left out.
json::Value read_config_options(const json::Value& v);

// ---- the handle

AcpHandle& acp(Handle& h);
const AcpHandle& acp(const Handle& h);

}  // namespace qz::adapters::agents::acp::adapter
