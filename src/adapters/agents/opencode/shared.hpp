#pragma once
// The state the OpenCode adapter's parts share: the server record and each chat's record. Internal to
// this folder.
//
// Locking: each record has one std::mutex, held for a few statements and never across a wait. When both
// are held, the server's comes first. The one longer hold: part deltas in a row for one chat keep its lock
// across them (EventRun), a run of the dispatcher's at most.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "adapters/agents/opencode/adapter.hpp"
#include "adapters/agents/opencode/costs.hpp"
#include "adapters/agents/opencode/http.hpp"
#include "adapters/agents/opencode/models.hpp"
#include "adapters/event_sink.hpp"
#include "adapters/open_items.hpp"
#include "adapters/proc/proc.hpp"
#include "protocol/events.hpp"
#include "protocol/ids.hpp"
#include "protocol/interactions.hpp"
#include "support/json/value.hpp"
#include "support/rt/group.hpp"
#include "support/rt/oneshot.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/task.hpp"
#include "support/rt/types.hpp"

namespace qz::adapters::agents::opencode::adapter {

inline constexpr std::string_view kTarget = "qz::adapters::agents::opencode::adapter";
// The name a handle of another adapter is reported with.
inline constexpr std::string_view kAdapterName = "OpencodeAdapter";

enum class EffortChoice { not_chosen, explicit_default, named };

// What the user chose for the chat.
struct Selection {
  std::optional<std::string> agent;
  EffortChoice choice = EffortChoice::not_chosen;
  std::string variant;          // when named
  bool model_override = false;  // from then on every prompt names the chat's model
};

// The variant a prompt sends for `model`: none without a model or for an explicit default; a named variant
// the model offers; otherwise the agent's or OpenCode's saved default for the model.
std::optional<std::string> effective_effort(const models::Catalog& c, const std::optional<std::string>& model,
                                            const Selection& sel);

// (model "providerID/modelID", variant) of a session info's `model` member; a variant "default" is none.
std::pair<std::optional<std::string>, std::optional<std::string>> session_model(const json::Value& v);

// The variants joined by ", "; "no variants" for none.
std::string describe_efforts(const std::vector<std::string>& list);

// What the running turn's message asked for, as last reported to the client.
struct TurnRun {
  std::optional<std::string> model;
  std::optional<std::string> variant;
};

// The per-model tables of the provider list, shared by the server and every chat on it. Filled once a
// provider listing succeeds.
struct ModelTables {
  std::mutex m;
  std::optional<map::ContextWindows> context_windows;
  map::CostRates cost_rates;
};

struct PendingApproval {
  std::string opencode_request_id;
  std::optional<protocol::interactions::InteractionRequest> interaction;  // questions only
};

// An answer of ours sent and not yet replied to.
struct ResponseInFlight {
  json::Value said;     // what the server's event will say was answered: the reply word, the answers, null
  std::string summary;  // ours, and the raw line our resolution carries
  std::string raw;
  std::optional<std::string> external;  // an answer seen meanwhile that can't tell whose it was
  bool settled = false;                 // the server's event already resolved the approval
};

struct SessionCtx {
  // Without `tables` the chat has tables of its own.
  SessionCtx(std::string session_id, std::string opencode_id, std::string directory,
             std::shared_ptr<ModelTables> tables = nullptr);
  SessionCtx(std::string session_id, std::string opencode_id, std::string directory,
             std::pair<EventSink, EventStream> channel, std::shared_ptr<ModelTables> tables = nullptr);

  const std::string session_id;   // the daemon's
  const std::string opencode_id;  // OpenCode's: the key of the server's sessions table
  const std::string directory;    // every request's `directory`, the key of its event stream
  EventSink events;
  // The server's limit for the session's change list; set before the chat is shared.
  std::chrono::milliseconds diff_limit{5000};

  // Held from taking a turn's end to having told it (taken before `m`): the server's death closes the stream
  // under it too, so a failed turn is never taken by one side and its events dropped by the other's close.
  std::mutex ending;
  std::mutex m;
  std::optional<EventStream> receiver;
  std::optional<std::string> current_turn;
  // The turn whose POST has no answer yet: the answer ends it, with the message it holds, where the
  // stream's catch-up would end it with only what the stream told.
  std::optional<std::string> unanswered_turn;
  // The turn an interrupt is aborting: the server's own abort error for it ends it as interrupted.
  std::optional<std::string> interrupting_turn;
  std::map<std::string, PendingApproval> pending_approvals;     // approval id ->
  std::map<std::string, ResponseInFlight> responses_in_flight;  // approval id ->
  std::map<std::string, std::string> approval_ids;              // OpenCode request id -> approval id
  std::set<std::string> started_parts;
  std::set<std::string> completed_parts;
  // Parts started and not completed yet, with what streamed into them: a turn that fails, or a server that
  // dies, ends them.
  OpenItems open_parts;
  std::optional<std::string> turn_message_id;
  // Turn id -> the report that the server has the turn's message: its user message arrived on the event
  // stream, or its POST was answered. A failed POST drops it unanswered.
  std::map<std::string, rt::OneshotSender<bool>> handing;
  std::map<std::string, std::string> message_roles;
  std::optional<json::Value> last_tokens;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  Selection selection;
  std::shared_ptr<const models::Catalog> catalog;
  protocol::ids::SessionState state = protocol::ids::SessionState::idle;
  std::optional<rt::Clock::time_point> turn_started_at;
  // Open only while reconciliation fetches the server's questions: the ids the live path touched meanwhile.
  std::optional<std::set<std::string>> question_snapshot;
  std::optional<std::uint64_t> title_updated;
  std::optional<std::string> title;
  std::uint64_t snapshots_applied = 0;
  std::optional<TurnRun> turn_run;
  // File changes of this turn that completed without a diff: item id -> item.
  std::map<std::string, protocol::items::ItemPayload> pending_diffs;
  // The server's idle report of a turn held back while its change list is still being worked out (the
  // server writes it after a step's end, in the background, and may report idle first): the turn ends
  // when the turn's message arrives with it, or once `diff_limit` has passed.
  std::optional<std::string> idle_waiting;
  bool idle_asking = false;  // the idle report's own asking for the change list is under way
  // Child sessions already tied to a task call of this chat.
  std::set<std::string> claimed_children;
  // Serialises reconciliation's question passes; held across the request.
  rt::Mutex question_lock;

  // The server's tables (taken before `usage_m` when both are held).
  const std::shared_ptr<ModelTables> tables;
  // Guards `usage` and `costs`; never held while emitting.
  std::mutex usage_m;
  protocol::events::UsageInfo usage;
  map::CostLedger costs;

  void emit(protocol::events::EventPayload&& p, std::string raw) const {
    events.emit(std::move(p), RawFrame{std::move(raw)});
  }
};

struct OpencodeServer {
  OpencodeServer(Options o, rt::Executor e) : opts(std::move(o)), ex(std::move(e)), client("") {}
  // Teardown when the last reference goes: the secret file, the child's group (unless already ended),
  // every stream and chat.
  ~OpencodeServer();

  const Options opts;
  const rt::Executor ex;
  http::Client client;
  std::optional<std::filesystem::path> secret_file;
  std::shared_ptr<proc::GuardedChild> child;
  proc::ProcGuard guard;
  std::atomic<bool> exited{false};
  bool collab = false;

  std::mutex m;
  // OpenCode session id -> chat; searched by view (events name sessions in their own text).
  std::map<std::string, std::shared_ptr<SessionCtx>, std::less<>> sessions;
  std::map<std::string, std::stop_source> supervisors;  // directory -> its stream's stop
  const std::shared_ptr<ModelTables> tables = std::make_shared<ModelTables>();

  // The watcher, the output drains, the supervisors, their dispatchers and each turn's send task.
  rt::TaskGroup tasks;
  std::optional<rt::JoinHandle<void>> watcher;

  void remove_secret_file();
  // Stops every stream and empties the table.
  void end_streams();
  // Empties the sessions table.
  std::vector<std::shared_ptr<SessionCtx>> take_sessions();
  std::shared_ptr<SessionCtx> find(std::string_view opencode_id);
};

// Work an event needs from the server before its events go out (a diff, a sub-agent's identity); the
// dispatcher awaits it before it maps the next event of the folder.
using Followup = std::optional<rt::awaitable<void>>;

// ---- the server (server.cpp)
rt::awaitable<Result<std::shared_ptr<OpencodeServer>>> start_server(session_spec::EnvPairs env,
                                                                    std::optional<RuntimeCollab> collab, Options opts);
// The listen address in a line of the server's output: from the first "http://" on, trimmed.
std::optional<std::string> parse_listen_url(std::string_view line);
// Writes the plugin and the secret file into `{data_dir}/runtime`; the configuration text and the secret path.
Result<std::pair<std::string, std::filesystem::path>> install_collab_plugin(const RuntimeCollab& collab);

// ---- the event streams (supervisor.cpp)
void ensure_event_supervisor(const std::shared_ptr<OpencodeServer>& server, const std::string& directory);

// A run of events from one stream on its way to the chats: each chat's sink is held until the run is let
// go (its reader is woken once for them all), and the chat the last event went to is kept, so events in a
// row for one chat find it once. A chat closed or replaced meanwhile may still get the run's later events,
// as it would have had they come a moment sooner.
//
// Part deltas in a row for one chat take its lock once: the run keeps it from the first of them until
// another chat's event, an event of another kind (handle_event_tree lets it go first) or the release, and
// gathers their events meanwhile, queued on the chat's sink as the lock goes. Whatever another thread
// emits after taking the chat's lock so comes after them, as it does after a delta handled alone.
class EventRun {
 public:
  // `gathered`: where the deltas' events gather, kept by a caller that makes runs one after the other (its
  // memory is then used again); none: the run's own.
  explicit EventRun(OpencodeServer* server, EventSink::Gathered* gathered = nullptr)
      : server_(server), gathered_(gathered != nullptr ? gathered : &own_) {}
  EventRun(const EventRun&) = delete;
  EventRun& operator=(const EventRun&) = delete;
  ~EventRun() { release(); }

  OpencodeServer* server() const { return server_; }
  // The chat the server has for `opencode_id`, its sink held; null when it has none.
  const std::shared_ptr<SessionCtx>& chat(std::string_view opencode_id) {
    if (last_ && opencode_id.size() == last_id_.size() &&
        std::char_traits<char>::compare(opencode_id.data(), last_id_.data(), last_id_.size()) == 0)
      return last_;
    unlock_chat();  // the server's lock comes first
    return find(opencode_id);
  }
  // Takes `s`'s lock (the chat chat() gave last) unless the run keeps it already.
  void lock_chat(SessionCtx& s) {
    if (locked_ == &s) return;
    unlock_chat();
    s.m.lock();
    locked_ = &s;
  }
  // An event for the locked chat, made by `make` (() -> EventPayload) as EventSink::emit_made makes it.
  template <class Make>
  void emit_locked(Make& make, std::string_view raw) {
    gathered_->add(make, raw);
  }
  // Queues the gathered events and lets the chat's lock go, if the run keeps one.
  void unlock_chat() {
    if (locked_ == nullptr) return;
    locked_->events.emit(*gathered_);
    locked_->m.unlock();
    locked_ = nullptr;
  }
  // Lets the held sinks go (their readers may run here: hold no lock) and forgets the chats.
  void release();

 private:
  const std::shared_ptr<SessionCtx>& find(std::string_view opencode_id);

  OpencodeServer* server_;
  EmitBatch held_;
  std::string last_id_;
  std::shared_ptr<SessionCtx> last_;
  std::shared_ptr<SessionCtx> none_;
  EventSink::Gathered own_;
  EventSink::Gathered* gathered_;
  SessionCtx* locked_ = nullptr;  // the chat whose lock the run keeps (one of the chats it holds)
};

// Parses one data line, as received (bytes that are not UTF-8 are replaced), and hands it to its chat
// (dropped when it names none the server has).
void handle_raw_event(EventRun& run, std::string_view raw, Followup* later = nullptr);
// The same through a tree, for every event; handle_raw_event reads part deltas straight from their text.
void handle_event_tree(EventRun& run, const std::string& raw, Followup* later = nullptr);

// ---- event mapping (events.cpp)
// With `later` null a follow-up runs as a task of its own.
void map_and_emit(const std::string& raw, OpencodeServer* server, const std::shared_ptr<SessionCtx>& s,
                  const std::string& type, const json::Value& props, Followup* later = nullptr);
// A message part's item events; `server` null skips what needs it. When it needs the server, nothing is
// emitted here: the follow-up does it.
Followup emit_part_update(OpencodeServer* server, const std::shared_ptr<SessionCtx>& s, const json::Value& part,
                          const std::string& raw);
void handle_permission_asked(const std::shared_ptr<SessionCtx>& s, const json::Value& props, const std::string& raw);
void handle_question_asked(const std::shared_ptr<SessionCtx>& s, const json::Value& props, const std::string& raw);
// Under `m`: the `item_completed` events that end the open parts of `turn` (every open part when none), which
// count as announced from then on.
std::vector<protocol::events::ItemCompleted> end_open_parts(SessionCtx& s, const std::optional<std::string>& turn);
// Ends the current turn (when `expected` is given, only when it is the current one) and announces idle.
void finish_turn_idle(const std::shared_ptr<SessionCtx>& s, std::optional<std::optional<std::string>> expected,
                      const std::string& raw);
// Publishes `state` when it differs from the last one published.
void publish_state(const std::shared_ptr<SessionCtx>& s, protocol::ids::SessionState state, const std::string& raw);
// Running, unless an approval waits (requires_action).
void publish_activity(const std::shared_ptr<SessionCtx>& s, bool running, const std::string& raw);
// Applies a session info object (title); older ones, and ones made stale by a newer one applied meanwhile
// (`expected` applied count), are ignored.
void apply_session_snapshot(const std::shared_ptr<SessionCtx>& s, const json::Value& info, const std::string& raw,
                            std::optional<std::uint64_t> expected = std::nullopt);
// A withdrawn approval answered outside the daemon (another OpenCode front end, or gone from the server), or
// the server's event for an answer of ours. `said` is what the event says was answered (the reply word, the
// answers, null for a rejection); none when it can't say.
void resolve_external_approval(const std::shared_ptr<SessionCtx>& s, const json::Value& props, std::string summary,
                               bool is_question, const std::string& raw, const json::Value* said = nullptr);
// Replays a session's stored messages as completed items (resume), but for the parts the chat's log already
// holds as completed (`logged`, item ids), which only count as announced.
void replay_history(const std::shared_ptr<SessionCtx>& s, const std::vector<json::Value>& messages,
                    const std::vector<std::string>& logged = {});
// The ids of every part of `messages` (a fork's history, which its log holds from the start).
std::vector<std::string> part_ids(const std::vector<json::Value>& messages);

// ---- usage and costs (usage.cpp)
// The ledger rebuilt and the usage summed from a session's messages; published when either changed.
void merge_history_and_publish(const std::shared_ptr<SessionCtx>& s, const std::vector<json::Value>& messages);
// An assistant message's cost and context; published when either changed.
void merge_live_message(const std::shared_ptr<SessionCtx>& s, const json::Value& info, const std::string& raw);
// Sets the snapshot's token costs from the ledger and emits it.
void publish_usage(const std::shared_ptr<SessionCtx>& s, const std::string& raw);

// ---- diffs (diffs.cpp)
// The item with its diff filled from the session's changes since the turn's first message, when it can be.
rt::awaitable<protocol::items::ItemPayload> fill_file_change_diff(http::Client client, std::shared_ptr<SessionCtx> s,
                                                                  protocol::items::ItemPayload item);
// Completes again, with their diffs, this turn's file changes that completed without one; they are taken
// out of `pending_diffs`, and those the change list could not fill are returned.
rt::awaitable<std::map<std::string, protocol::items::ItemPayload>> flush_pending_diffs(std::shared_ptr<SessionCtx> s,
                                                                                       http::Client client);
// Completes the file changes still without a diff from the change list a user message of the turn carries
// (`summary.diffs`); true when the server's idle report waited for it and the turn may end now.
bool fill_pending_from_message(const std::shared_ptr<SessionCtx>& s, const json::Value& info, const std::string& raw);

// ---- sub-agent identity (task_identity.cpp)
// Ties a task call to the oldest child session of the chat no other call has claimed, and fills its label
// and agent from it.
rt::awaitable<protocol::items::ItemPayload> resolve_task_identity(http::Client client, std::shared_ptr<SessionCtx> s,
                                                                  protocol::items::ItemPayload item);

// ---- reconciliation (reconcile.cpp)
// Reads the session's title and figures from the server and applies them unless a newer snapshot came
// meanwhile; a failure is only logged.
rt::awaitable<void> refresh_session_metadata(http::Client client, std::shared_ptr<SessionCtx> s);
rt::awaitable<void> reconcile(std::shared_ptr<OpencodeServer> server, std::string directory, bool reconnected);

}  // namespace qz::adapters::agents::opencode::adapter
