// The event hub: the one door every event of a chat passes through. It filters, numbers and logs the event,
// folds it into the chat's state, publishes it once to the chat's subscribers, and persists the chat's row
// when the session list shows the change. Its one failure is an event the log refuses: nothing of it is then
// applied or shown. Every other failure is logged.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>

#include "core/paths.hpp"
#include "daemon/engine/base/agent_message.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/hub/hub.hpp"
#include "daemon/engine/chats/hub/present.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/strand.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace ev = protocol::events;
using protocol::ids::SessionState;
using protocol::session::SessionMeta;

namespace {

template <class T>
constexpr std::size_t kind_of = [] {
  std::size_t i = 0;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<ev::EventPayload::variant>>>([&](auto I) {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, ev::EventPayload::variant>, T>) i = I;
  });
  return i;
}();

struct Effects {
  bool activity = false;
  bool list = false;
  bool row = false;
};

// Folds one kept event into the meta (meta mutex held) and says which follow-ups it needs.
Effects apply_to_meta(protocol::session::SessionMeta& meta, const ev::Event& e) {
  meta.last_seq = e.seq;
  Effects fx;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ev::TurnStarted>) {
          meta.state = SessionState::running;
          meta.stopped_reason.reset();
          fx = {true, true, true};
        } else if constexpr (std::is_same_v<T, ev::TurnCompleted> || std::is_same_v<T, ev::TurnFailed>) {
          meta.attention_seq = e.seq;
          meta.state = SessionState::idle;
          fx = {true, true, true};
        } else if constexpr (std::is_same_v<T, ev::ItemStarted> || std::is_same_v<T, ev::ItemDelta>) {
          fx = {true, false, false};
        } else if constexpr (std::is_same_v<T, ev::ItemCompleted>) {
          bool user = std::holds_alternative<protocol::items::UserMessage>(p.payload);
          if (user) meta.last_prompt_ms = e.at_ms;
          fx = {true, user, false};
        } else if constexpr (std::is_same_v<T, ev::StateChanged>) {
          meta.state = p.state;
          fx = {true, true, true};
        } else if constexpr (std::is_same_v<T, ev::ApprovalRequested>) {
          meta.attention_seq = e.seq;
          if (meta.pending_approvals < std::numeric_limits<std::uint32_t>::max()) ++meta.pending_approvals;
          fx = {true, true, true};
        } else if constexpr (std::is_same_v<T, ev::ApprovalResolved>) {
          if (meta.pending_approvals > 0) --meta.pending_approvals;
          fx = {true, true, true};
        } else if constexpr (std::is_same_v<T, ev::SessionTitle>) {
          meta.title = p.title;
          fx = {true, true, true};
        } else if constexpr (std::is_same_v<T, ev::SessionIssue>) {
          meta.issue = p.issue;
          fx = {false, true, true};
        } else if constexpr (std::is_same_v<T, ev::SessionModel>) {
          meta.model = p.model;
          fx = {false, true, true};
        } else if constexpr (std::is_same_v<T, ev::SessionEffort>) {
          meta.effort = p.effort;
          fx = {false, true, true};
        } else if constexpr (std::is_same_v<T, ev::SessionUsage>) {
          meta.usage = p.usage;
          fx = {false, true, false};
        } else if constexpr (std::is_same_v<T, ev::SessionGoal>) {
          meta.goal = p.goal;
          fx = {false, true, false};
        } else if constexpr (std::is_same_v<T, ev::SessionLimit>) {
          meta.limit_wait = p.wait;
          fx = {false, true, false};
        } else if constexpr (std::is_same_v<T, ev::AgentStopped>) {
          meta.stopped_reason = p.reason;
        } else if constexpr (std::is_same_v<T, ev::AgentStarted>) {
          meta.stopped_reason.reset();
        } else {
          // session_commands, notice, agent_message, agent_message_delivery, reception_changed
          fx = {true, false, false};
        }
      },
      static_cast<const ev::EventPayload::variant&>(e.payload));
  if (fx.activity) meta.last_activity_ms = e.at_ms;
  return fx;
}

// Appends run on the hub's task until one takes longer than kSlowAppend; then they run on the blocking pool
// for kSlowAppendBackoff, so a stalled disk holds event-loop workers only now and then. Chats-wide
// (`inline_from`, the service's): the logs share a disk. The limit is well above what a busy machine's
// scheduling adds to a page-cache write.
constexpr auto kSlowAppend = std::chrono::milliseconds(50);
constexpr auto kSlowAppendBackoff = std::chrono::seconds(5);
using InlineFrom = std::atomic<std::chrono::steady_clock::rep>;

bool inline_appends_allowed(const InlineFrom& inline_from) {
  return std::chrono::steady_clock::now().time_since_epoch().count() >= inline_from.load(std::memory_order_relaxed);
}

void note_inline_append(InlineFrom& inline_from, std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::time_point end) {
  if (end - start < kSlowAppend) return;
  inline_from.store((end + kSlowAppendBackoff).time_since_epoch().count(), std::memory_order_relaxed);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  log::warn(targets::kEvents, "an event log append was slow; appends move off the event loop for a while",
            {log::kv("elapsed_ms", static_cast<std::int64_t>(ms))});
}

// An inline append never suspends the hub, so a burst of events would keep a worker from everything else
// queued meanwhile: every kYieldEvery-th event on a worker, the hub lets that run first. A watched chat
// appends inline too: publication runs waiting writers on the hub's thread, so an unpaced burst does not
// outrun them.
constexpr unsigned kYieldEvery = 16;
thread_local unsigned t_events_since_yield = 0;

bool time_to_yield(unsigned events = 1) {
  t_events_since_yield += events;
  if (t_events_since_yield < kYieldEvery) return false;
  t_events_since_yield = 0;
  return true;
}

Result<ev::Event> append_event(core::eventlog::EventLog& log, ev::EventPayload payload,
                               const std::optional<std::string>& raw, std::string* text) {
  return log.append(std::move(payload), raw ? std::optional<std::string_view>(*raw) : std::nullopt, text);
}

// Whether the event would tell nothing new, so it is dropped: a title offered only while the title is a
// default one, a blank title, the title or the issue the chat already has. Trims a title. Under the chat's
// event hold.
bool says_nothing_new(const DaemonSession& session, ev::EventPayload& payload, bool only_if_default_title) {
  if (only_if_default_title && !has_default_title(session)) return true;
  if (auto* t = std::get_if<ev::SessionTitle>(&payload)) {
    t->title = std::string(text::trim(t->title));
    return t->title.empty() || session.read_meta([&](const SessionMeta& m) { return t->title == m.title; });
  }
  if (auto* is = std::get_if<ev::SessionIssue>(&payload))
    return session.read_meta([&](const SessionMeta& m) { return is->issue == m.issue; });
  return false;
}

// What the hub does for a logged event once it let go of the chat's event hold.
struct Taken {
  Effects fx;
  std::optional<core::eventlog::LogCheckpoint> checkpoint;  // a turn's end
  SummaryCarry::Due summary;                                // what the boot summary needs
  SummaryCarry* carry = nullptr;                            // the chat's, kept with it
  // The observers that want the event once the hub let go of it, and the event for them. Few events are
  // followed: held by pointer, the event's room is not part of every Taken (made and zeroed per event).
  std::vector<std::shared_ptr<ChatObserver>> followers;
  std::unique_ptr<ev::Event> followed;
};

// The logged event taken into the chat, under its event hold: folded into its work record, its newest
// agent message and its record, published once to its subscribers (`targets`, taken under the same hold;
// `logged`: the line as logged, for an event shown as it is), shown to the observers. Never waits. The event
// is moved from only when an observer follows it: an event is several hundred bytes, taken in by the
// thousand in a streamed turn.
Taken take_in(const std::string& session_id, DaemonSession& session, ev::Event&& event, std::string_view logged,
              bool hold_delivery, Approvals& approvals, subs::SubsRegistry& subs,
              const subs::SubsRegistry::Targets& targets, PresentationPort& presentation,
              const std::vector<std::weak_ptr<ChatObserver>>& observers) {
  Taken taken;
  session.fold_work_on_queue(event);
  auto agent_text = engine::agent_message_text(event);
  session.last_event_ms.store(event.at_ms);  // the log's clock, read as the event was appended
  const bool turn_end =
      std::holds_alternative<ev::TurnCompleted>(event.payload) || std::holds_alternative<ev::TurnFailed>(event.payload);
  if (turn_end) taken.checkpoint = session.log->checkpoint();
  taken.carry = session.summary_carry_under_event_hold(taken.checkpoint.has_value());
  if (taken.carry) taken.summary = taken.carry->take(event, agent_text, taken.checkpoint);
  if (agent_text) session.know_agent_message(std::move(*agent_text));
  taken.fx = session.update_meta([&](SessionMeta& meta) { return apply_to_meta(meta, event); });
  if (const auto* asked = std::get_if<ev::ApprovalRequested>(&event.payload)) approvals.requested(asked->request);
  if (taken.fx.list) subs.bump_list_version();

  auto make = [&]() -> subs::PublishedPtr {
    if (needs_presentation(event.payload))
      return subs.notifications()->event(event.seq, presented(event, presentation).to_json());
    return subs.notifications()->event(event.seq, logged);
  };
  // An event whose chat row is written next goes out at once, with the lines held before it: the write
  // takes longer than holding them saves.
  subs.publish_to(targets, event.payload.index(), make, hold_delivery && !taken.fx.row);

  for (const auto& weak : observers) {
    auto observer = weak.lock();
    if (observer && observer->on_event(session_id, event)) taken.followers.push_back(std::move(observer));
  }
  if (!taken.followers.empty()) taken.followed = std::make_unique<ev::Event>(std::move(event));
  return taken;
}

// What follows the events a hub call took in, outside every lock: boot summaries written at turn ends,
// the chat's row persisted (once, with the record as it is now), a yield to queued work when due, and the
// observers' follow-ups in event order.
struct FollowUpParts {
  rt::Executor ex;
  std::shared_ptr<core::db::SessionStore> db;
  std::shared_ptr<ChatTable> table;
  std::shared_ptr<PresentationPort> presentation;
};

rt::awaitable<void> follow_up(FollowUpParts parts, std::string session_id, SessionPtr session, std::vector<Taken> taken,
                              bool yield) {
  bool row = false;
  for (const Taken& t : taken) {
    row = row || t.fx.row;
    if (t.summary.what == SummaryCarry::Due::What::nothing) continue;
    std::string workspace = expand_tilde(session->read_meta([](const auto& m) { return m.workspace_path; }));
    auto dir = parts.table->session_dir(session_id);
    auto svc = parts.presentation;
    SummaryCarry* carry = t.carry;
    auto write = [svc, dir, workspace, session_id, session, carry] {
      while (auto folded = carry->next_write())
        if (!svc->write_boot_summary(dir, workspace, session_id, std::move(*folded))) carry->cold();
    };
    if (t.summary.what == SummaryCarry::Due::What::write) {
      rt::post_blocking(parts.ex, std::move(write));
      continue;
    }
    auto cp = *t.checkpoint;
    const std::uint64_t seed = t.summary.seed;
    rt::post_blocking(parts.ex, [svc, dir, workspace, session_id, cp, carry, seed, write] {
      if (carry->seeded(seed, svc->refresh_boot_summary(dir, workspace, session_id, cp))) write();
    });
  }

  if (row) {
    auto database = parts.db;
    auto update = [database, session] {
      return session->with_row([&] { return database->update_session(session->meta_copy()); });
    };
    auto updated = rt::spawn_blocking(std::move(update));
    auto r = co_await std::move(updated);
    if (!r.ok()) {
      auto error = r.error().to_string();
      log::warn(targets::kEvents, "update_session failed", {log::kv("session", session_id), log::kv("error", error)});
    }
  }

  if (yield) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto later = boost::asio::post(ex, boost::asio::use_awaitable);
    co_await std::move(later);
  }

  // Observers last: they may send further events through the hub.
  for (Taken& t : taken) {
    for (std::size_t i = 0; i < t.followers.size(); ++i) {
      // The last one takes the event itself: a user's message may be large.
      ev::Event event = i + 1 == t.followers.size() ? std::move(*t.followed) : *t.followed;
      auto hooks = t.followers[i]->after_event(session_id, session, std::move(event));
      co_await std::move(hooks);
    }
  }
}

}  // namespace

EventHub::EventHub(rt::Executor ex, std::shared_ptr<core::db::SessionStore> db,
                   std::shared_ptr<core::db::UsageStore> usage, std::shared_ptr<core::db::ProcessStore> processes,
                   std::shared_ptr<subs::SubsRegistry> subs, const Ports& ports, std::shared_ptr<ChatTable> table,
                   std::shared_ptr<Approvals> approvals, std::shared_ptr<PromptMarks> prompt_marks, Clock wall_clock_ms)
    : ex_(std::move(ex)),
      db_(std::move(db)),
      usage_(std::move(usage)),
      processes_(std::move(processes)),
      subs_(std::move(subs)),
      ports_(ports),
      table_(std::move(table)),
      approvals_(std::move(approvals)),
      prompt_marks_(std::move(prompt_marks)),
      wall_clock_ms_(std::move(wall_clock_ms)) {}

void EventHub::observe(std::weak_ptr<ChatObserver> observer) { observers_.push_back(std::move(observer)); }

void EventHub::bring_up_with(BringUp bring_up) { bring_up_ = std::move(bring_up); }

std::uint64_t EventHub::now_ms() const { return wall_clock_ms_ ? wall_clock_ms_() : core::now_ms(); }

rt::awaitable<void> EventHub::on_event(std::string session_id, SessionPtr session, ev::EventPayload payload,
                                       std::optional<std::string> raw) {
  auto op =
      apply_where_queued(std::move(session_id), std::move(session), std::move(payload), std::move(raw), false, false);
  auto applied = co_await std::move(op);
  (void)applied;
}

rt::awaitable<void> EventHub::on_event_inner(std::string session_id, SessionPtr session, ev::EventPayload payload,
                                             std::optional<std::string> raw, bool only_if_default_title,
                                             bool hold_delivery) {
  auto op = apply_where_queued(std::move(session_id), std::move(session), std::move(payload), std::move(raw),
                               only_if_default_title, hold_delivery);
  auto applied = co_await std::move(op);
  (void)applied;
}

rt::awaitable<Result<void>> EventHub::apply_event(std::string session_id, SessionPtr session, ev::EventPayload payload,
                                                  std::optional<std::string> raw, bool only_if_default_title,
                                                  bool hold_delivery) {
  auto op = apply_where_queued(std::move(session_id), std::move(session), std::move(payload), std::move(raw),
                               only_if_default_title, hold_delivery);
  auto applied = co_await std::move(op);
  co_return applied;
}

rt::awaitable<Result<void>> EventHub::apply_where_queued(std::string session_id, SessionPtr session,
                                                         ev::EventPayload payload, std::optional<std::string> raw,
                                                         bool only_if_default_title, bool hold_delivery) {
  // The pump calls from the queue itself, once per event: it pays no hop.
  auto queue = session->serial;
  const bool here = rt::running_on(queue);
  auto op = apply_on_queue(std::move(session_id), std::move(session), std::move(payload), std::move(raw),
                           only_if_default_title, hold_delivery);
  if (here) return op;
  return rt::on_strand(std::move(queue), std::move(op));
}

rt::awaitable<Result<void>> EventHub::apply_on_queue(std::string session_id, SessionPtr session,
                                                     ev::EventPayload payload, std::optional<std::string> raw,
                                                     bool only_if_default_title, bool hold_delivery) {
  auto self = shared_from_this();
  // Approvals the chat's mode answers never reach the log; neither do resolutions of unknown ones.
  if (!approvals_->admit(session_id, session, payload)) co_return ok();

  // A usage report is recorded and made to carry the chat's whole spend before anyone sees it.
  if (auto* u = std::get_if<ev::SessionUsage>(&payload)) {
    auto record = record_usage_report(session_id, session, u->usage);
    u->usage = co_await std::move(record);
  }

  // The event is numbered, logged, applied and published under the event lock, so attach sees each event once.
  Taken taken;
  bool yield = false;
  {
    auto guard = co_await session->hold_events();
    if (says_nothing_new(*session, payload, only_if_default_title)) co_return ok();

    // The event lock keeps appends of one chat one at a time, so seq order is file order. The append only
    // writes to the page cache: it runs here, as two hops to the blocking pool and back would cost several
    // times the write; after a stalled write, appends go to the blocking pool for a while.
    auto log = session->log;
    // The logged text is what subscribers get, unless the event is presented to them differently.
    std::string logged;
    const bool keep_text = !needs_presentation(payload);
    Result<ev::Event> appended = Error("unset");
    if (inline_appends_allowed(inline_appends_from_)) {
      const auto t0 = std::chrono::steady_clock::now();
      appended = append_event(*log, std::move(payload), raw, keep_text ? &logged : nullptr);
      note_inline_append(inline_appends_from_, t0, std::chrono::steady_clock::now());
      yield = time_to_yield();
    } else {
      // A blocking call runs to its end even when this task is aborted meanwhile: it writes only what it owns.
      auto appending = rt::spawn_blocking([log, p = std::move(payload), r = std::move(raw), keep_text]() mutable {
        std::string text;
        auto e = append_event(*log, std::move(p), r, keep_text ? &text : nullptr);
        return std::make_pair(std::move(e), std::move(text));
      });
      auto done = co_await std::move(appending);
      appended = std::move(done.first);
      logged = std::move(done.second);
    }
    // A refused event is not shown to anyone: a seq a subscriber saw must be in the file, or a restart
    // would number a different event with it.
    if (!appended.ok()) co_return std::move(appended).error();
    const auto targets = subs_->targets(session->subscribers_under_event_hold(), session_id);
    taken = take_in(session_id, *session, std::move(*appended), logged, hold_delivery, *approvals_, *subs_, targets,
                    *ports_.presentation, observers_);
  }

  std::vector<Taken> all;
  all.push_back(std::move(taken));
  auto after = follow_up({ex_, db_, table_, ports_.presentation}, session_id, session, std::move(all), yield);
  co_await std::move(after);
  co_return ok();
}

rt::awaitable<Result<void>> EventHub::apply_run(std::string session_id, SessionPtr session,
                                                std::vector<core::eventlog::EventLog::Appending> run) {
  auto self = shared_from_this();
  std::erase_if(run, [&](const auto& a) { return !approvals_->admit(session_id, session, a.payload); });
  if (run.empty()) co_return ok();
  const std::size_t count = run.size();
  std::vector<Taken> taken;
  bool yield = false;
  {
    auto guard = co_await session->hold_events();
    auto log = session->log;
    core::eventlog::RunTexts logged;
    Result<std::vector<ev::Event>> appended = Error("unset");
    // Inline or on the blocking pool as apply_event's appends.
    if (inline_appends_allowed(inline_appends_from_)) {
      const auto t0 = std::chrono::steady_clock::now();
      appended = log->append_run(std::move(run), &logged);
      note_inline_append(inline_appends_from_, t0, std::chrono::steady_clock::now());
      yield = time_to_yield(static_cast<unsigned>(count));
    } else {
      auto appending = rt::spawn_blocking([log, r = std::move(run)]() mutable {
        core::eventlog::RunTexts texts;
        auto e = log->append_run(std::move(r), &texts);
        return std::make_pair(std::move(e), std::move(texts));
      });
      auto done = co_await std::move(appending);
      appended = std::move(done.first);
      logged = std::move(done.second);
    }
    if (!appended.ok()) co_return std::move(appended).error();
    taken.reserve(count);
    // Once for the run: nobody subscribes while the hold is ours.
    const auto targets = subs_->targets(session->subscribers_under_event_hold(), session_id);
    for (std::size_t i = 0; i < appended->size(); ++i)
      taken.push_back(take_in(session_id, *session, std::move((*appended)[i]), logged[i], true, *approvals_, *subs_,
                              targets, *ports_.presentation, observers_));
  }
  auto after = follow_up({ex_, db_, table_, ports_.presentation}, session_id, session, std::move(taken), yield);
  co_await std::move(after);
  co_return ok();
}

rt::awaitable<void> EventHub::log_user_message(std::string session_id, SessionPtr session,
                                               adapters::ContentBlocks content) {
  if (content.empty()) co_return;
  ev::ItemCompleted item{"i-" + text::uuid_v4(), protocol::items::UserMessage{std::move(content)}};
  auto op = on_event_inner(std::move(session_id), std::move(session), std::move(item), std::nullopt, false);
  co_await std::move(op);
}

void EventHub::detach(std::uint64_t conn_id, const std::string& subscription_id) {
  subs_->remove(conn_id, subscription_id);
}

rt::awaitable<Result<void>> EventHub::set_title(std::string session_id, std::string title) {
  auto self = shared_from_this();
  title = std::string(text::trim(title));
  if (title.empty()) co_return invalid_params("a title can't be blank");
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);
  ev::EventPayload payload = ev::SessionTitle{std::move(title)};
  auto op = apply_event(session_id, session, std::move(payload), std::nullopt, false);
  auto applied = co_await std::move(op);
  if (!applied.ok()) co_return internal("saving the title: " + applied.error().to_string());
  co_return ok();
}

rt::awaitable<Result<void>> EventHub::set_issue(std::string session_id,
                                                std::optional<protocol::issues::IssueLink> issue) {
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);
  // A client re-linking the same issue does not know its pull request: keep the one already linked.
  if (issue && !issue->pr) {
    auto linked = session->read_meta([](const SessionMeta& m) { return m.issue; });
    if (linked && linked->provider == issue->provider && linked->key == issue->key) issue->pr = linked->pr;
  }
  ev::EventPayload payload = ev::SessionIssue{std::move(issue)};
  auto op = apply_event(session_id, session, std::move(payload), std::nullopt, false);
  auto applied = co_await std::move(op);
  if (!applied.ok()) co_return internal("saving the issue link: " + applied.error().to_string());
  co_return ok();
}

rt::awaitable<void> EventHub::link_first_issue(std::string session_id, SessionPtr session,
                                               std::optional<protocol::issues::IssueLink> link) {
  if (!link) co_return;
  if (session->read_meta([](const SessionMeta& m) { return m.issue.has_value(); })) co_return;
  ev::EventPayload payload = ev::SessionIssue{std::move(*link)};
  auto op = on_event(session_id, session, std::move(payload));
  co_await std::move(op);
}

}  // namespace qz::engine
