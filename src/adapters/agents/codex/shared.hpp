#pragma once
// A Codex chat's state and the adapter's internal steps over it. Every field marked so sits behind `m`, an
// ordinary mutex held for short steps, never across a wait; events are emitted while it is held, so the
// chat's events keep the order of the steps that made them (emitting never blocks). The reader of the
// child's output handles one line at a time, in order; operations run on request tasks meanwhile.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapters/agents/codex/adapter.hpp"
#include "adapters/agents/codex/models.hpp"
#include "adapters/agents/codex/subagents.hpp"
#include "adapters/agents/codex/usage.hpp"
#include "adapters/codec.hpp"
#include "adapters/event_sink.hpp"
#include "adapters/open_items.hpp"
#include "adapters/proc/proc.hpp"
#include "adapters/stdio_rpc/pending.hpp"
#include "adapters/stdio_rpc/transport.hpp"
#include "protocol/approvals.hpp"
#include "protocol/events.hpp"
#include "protocol/ids.hpp"
#include "protocol/interactions.hpp"
#include "support/rt/mpsc.hpp"
#include "support/rt/oneshot.hpp"
#include "support/rt/types.hpp"
#include "sys/fd.hpp"

namespace qz::adapters::agents::codex::adapter {

inline constexpr std::string_view kTarget = "qz::adapters::agents::codex::adapter";
inline constexpr std::string_view kWriterClosed = "codex process writer channel closed";

// What a waiting caller gets: the response's result, or its error value.
struct Outcome {
  bool ok = false;
  json::Value value;
};

struct PendingRequest {
  enum class Kind { plain, thread_open, usage_refresh, turn_start } kind = Kind::plain;
  std::optional<rt::OneshotSender<Outcome>> reply;
  std::string turn_id;                             // turn_start
  std::optional<std::uint64_t> tokens_at_request;  // usage_refresh
};
using Pending = stdio_rpc::Pending<std::uint64_t, PendingRequest>;

struct PendingApproval {
  enum class Kind { command, file_change, interaction, mcp_tool } kind = Kind::command;
  codec::RequestId request_id;
  std::optional<protocol::interactions::InteractionRequest> interaction;
  bool elicitation = false;
};

// A notification of a side thread (title generation), diverted from the chat's events.
struct SideNote {
  std::string method;
  json::Value params;
};

struct Shared {
  Shared(EventSink sink, rt::Executor ex) : sink(std::move(sink)), ex(std::move(ex)) {}

  // ---- fixed once the child runs
  std::string session_id;
  stdio_rpc::LineSender writer;
  Pending pending;
  EventSink sink;
  const rt::Executor ex;  // where the chat's background steps run
  std::vector<std::string> mcp_servers;
  Timings timings;
  std::atomic<std::uint64_t> next_id{1};
  // Set once the child's end was handled: new requests fail at once instead of waiting for a dead child.
  std::atomic<bool> gone{false};

  // Registers `entry` under a new id and queues the request line; the id, or the writer is gone.
  Result<std::uint64_t> queue_request(std::string_view method, json::Value params, PendingRequest entry);

  // ---- behind `m`
  mutable std::mutex m;
  std::optional<std::string> thread_id;
  std::map<std::string, PendingApproval> approvals;
  std::unordered_map<std::string, json::Value> items;
  std::unordered_map<std::string, std::string> turn_ids;           // native turn id -> our turn id
  std::unordered_map<std::string, std::string> native_turn_ids;    // our turn id -> native turn id
  std::optional<std::pair<std::string, std::string>> active_turn;  // (ours, native)
  std::optional<std::string> model;
  std::optional<std::string> effort;
  models::Catalog catalog;
  std::optional<map::TokenUsageReport> token_usage;  // the turn's last report
  protocol::events::UsageInfo usage;
  map::CostTracker cost;
  protocol::ids::SessionState state = protocol::ids::SessionState::idle;
  std::set<std::string> failed_mcp_servers;
  std::unordered_map<std::string, rt::UnboundedSender<SideNote>> side_routes;
  std::optional<std::string> generated_title;
  subagents::Subagents subs{[this]() { return thread_id; }};  // called with `m` held
  // Kept by emit from the item events, which are all emitted under `m`.
  OpenItems open_items;

  // Under `m`.
  std::optional<std::string> our_turn_id(const std::string& native) const;
  void emit(protocol::events::EventPayload&& payload, std::string raw = {}) {
    namespace ev = protocol::events;
    if (const auto* d = std::get_if<ev::ItemDelta>(&payload)) open_items.delta(d->item_id, d->delta);
    else if (const auto* s = std::get_if<ev::ItemStarted>(&payload))
      open_items.started(s->item_id, s->turn, s->payload);
    else if (const auto* c = std::get_if<ev::ItemCompleted>(&payload)) open_items.completed(c->item_id);
    sink.emit(std::move(payload), RawFrame{std::move(raw)});
  }

  // Without `m`.
  std::optional<std::string> native_thread_id() const {
    std::lock_guard l(m);
    return thread_id;
  }
  std::optional<std::string> active_native_turn_id() const {
    std::lock_guard l(m);
    if (!active_turn) return std::nullopt;
    return active_turn->second;
  }
};

using SharedPtr = std::shared_ptr<Shared>;

// ---- the link (link.cpp) ------------------------------------------------------------------------------
struct BootSpec {
  std::string session_id;
  std::filesystem::path cwd;
  session_spec::EnvPairs env;
  std::vector<McpServerSpec> mcp_servers;
  std::optional<std::string> model;
};

using Pipes = proc::PipedChild;
// `program` (found on the PATH that `env` sets, else the daemon's) with `args` in `cwd`, leading a session
// of its own, its three standard streams piped.
Result<Pipes> start_child(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, const proc::EnvList& env);
rt::awaitable<Result<std::shared_ptr<CodexHandle>>> boot(Options opts, BootSpec spec);
// One request and its answer (at most the request timeout). `side`: a thread/start or thread/resume that
// must not become the chat's thread.
rt::awaitable<Result<json::Value>> send_request(SharedPtr sh, std::string method, json::Value params,
                                                bool side = false);
// Waits for the answer of request `id`, registered in `pending` under `rx`'s sender.
rt::awaitable<Result<json::Value>> await_pending(SharedPtr sh, std::uint64_t id, std::string method,
                                                 rt::OneshotReceiver<Outcome> rx);
// Routes one line of the child's output: to a waiting request, the server-request handling or the
// notification mapping. The reader's only callback; lines are handled one at a time, in order.
void handle_frame(const SharedPtr& sh, std::string raw, codec::Frame frame);
// Reads the child's output from `fd`: every line through handle_frame, the end as the child's loss (its
// group `pgid` killed when above 1). What one read of the pipe produced reaches the sink at once. A task of
// `tasks`.
rt::JoinHandle<void> spawn_stdout_reader(rt::TaskGroup& tasks, const SharedPtr& sh, const rt::Executor& ex, int fd,
                                         std::int32_t pgid);
// `h` by reference: the caller owns the handle (its HandlePtr) and awaits this at once.
rt::awaitable<void> shutdown_handle(CodexHandle& h);
void handle_unexpected_termination(Shared& sh, std::int32_t pgid, const std::string& reason);
json::Value initialize_params();

// ---- notifications (notifications.cpp) ---------------------------------------------------------------
// Under `m`: completes the open items of `turn` (every open item when none), which Codex will not finish.
void end_open_items(Shared& sh, const std::optional<std::string>& turn, const std::string& raw);
void handle_notification(const SharedPtr& sh, const std::string& raw, const std::string& method, json::Value params);
void request_usage_refresh(const SharedPtr& sh, const std::string& thread_id);
// What the turn and status notifications do once read, from their plain fields (the line read into a tree or
// straight from its text). Under `m`.
void turn_started(Shared& sh, const std::string& raw, const std::optional<std::string>& native);
// `error`: the turn's error member (null when it has none). True when a usage refresh is due.
bool turn_completed(Shared& sh, const std::string& raw, const std::optional<std::string>& native,
                    const std::optional<std::string>& status, const json::Value& error, bool has_thread);
// A `thread/tokenUsage/updated` report (read from a tree or straight from its line). Under `m`.
void token_usage(Shared& sh, const std::string& raw, map::TokenUsageReport report);
bool waits_on_user(std::string_view active_flag);
void status_changed(Shared& sh, const std::string& raw, bool active, bool waiting_on_user);
// Records and announces a model and effort Codex reports (the catalog settles an effort left out). Under `m`.
void report_selection(Shared& sh, const std::optional<std::string>& model, const std::optional<std::string>& effort,
                      const std::string& raw);

// ---- server requests and answers (server_requests.cpp) -----------------------------------------------
void handle_server_request(const SharedPtr& sh, const std::string& raw, const codec::RequestId& id,
                           const std::string& method, json::Value params);
// True when the turn must be interrupted as well.
Result<bool> queue_approval_response(const SharedPtr& sh, const std::string& approval_id,
                                     const protocol::approvals::ApprovalDecision& decision);
std::optional<std::string> resolve_native_request(Shared& sh, const codec::RequestId& id);

// ---- reports run by start, resume and fork (reports.cpp) ---------------------------------------------
rt::awaitable<void> populate_catalog(SharedPtr sh, std::filesystem::path cwd);
rt::awaitable<Result<models::Catalog>> fetch_catalog(SharedPtr sh, std::filesystem::path cwd);
rt::awaitable<void> report_rate_limits(SharedPtr sh);
rt::awaitable<void> report_thread_usage(SharedPtr sh);
rt::awaitable<void> report_goal(SharedPtr sh);

// The handle's own type; another adapter's handle is a BrokenInvariant.
CodexHandle& codex_handle(Handle& h);
const CodexHandle& codex_handle(const Handle& h);
// The chat's thread id, which every operation after start, resume or fork may take for granted.
std::string thread_of(const Shared& sh);

}  // namespace qz::adapters::agents::codex::adapter
