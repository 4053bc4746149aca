/*
 * Decides, some time after a chat event, whether the user still needs telling, and then sends the
 * Slack DM and the phone pushes. Triggers spawns one task per event into its group; the task waits
 * out the grace and runs push_after_grace, which checks the chat's state, then presence, then the
 * mute and the phones, and sends last. Because those checks run after the wait, they see what the
 * user did meanwhile.
 */
#include "daemon/push/triggers.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

#include "adapters/harness.hpp"
#include "core/db/push.hpp"
#include "daemon/notify/host_label.hpp"
#include "daemon/slack/slack.hpp"
#include "support/log.hpp"
#include "support/rt/task.hpp"
#include "support/rt/time.hpp"

namespace qz::push {

namespace ev = protocol::events;
using protocol::ids::SessionState;
using protocol::session::SessionMeta;

namespace {

constexpr std::string_view target = "qz::push";
constexpr std::chrono::seconds kGrace{20};

struct Relevant {
  std::string id;
  std::string title;
};

std::optional<Relevant> still_relevant(const SessionMeta& m, const ev::Event& event) {
  // The chat's attention has moved to another event: if this one is 41 and attention_seq is now
  // 44, the task for 44 speaks instead.
  if (m.attention_seq != event.seq) return std::nullopt;
  if (std::holds_alternative<ev::ApprovalRequested>(event.payload)) {
    // Seeing an approval does not settle it, so last_seen_seq is not consulted; only an approval
    // still pending in a chat that requires action counts.
    if (m.pending_approvals == 0 || m.state != SessionState::requires_action) return std::nullopt;
  } else if (m.last_seen_seq && *m.last_seen_seq >= m.attention_seq) {
    // For a finished turn, seeing it is enough: last_seen_seq 41 covers attention_seq 41. A chat
    // with no last_seen_seq counts as unseen.
    return std::nullopt;
  }
  return Relevant{m.id, m.title};
}

struct Audience {
  bool muted = false;
  std::vector<core::db::PushDeviceRow> phones;
  std::optional<std::string> agent_message;
};

}  // namespace

rt::awaitable<Result<void>> push_after_grace(std::shared_ptr<core::db::PushStore> db, engine::SessionPtr session,
                                             ev::Event event, TriggerOptions opts) {
  // Copies out the id and title, so nothing later depends on the record that was read.
  auto relevant = session->read_meta([&](const SessionMeta& m) { return still_relevant(m, event); });
  if (!relevant) co_return Result<void>();
  const Presence& shown = opts.presence ? *opts.presence : presence();
  if (shown.present(relevant->id)) co_return Result<void>();

  const bool completed = std::holds_alternative<ev::TurnCompleted>(event.payload);
  // Gathers everything that may block in one trip to the blocking pool. A muted chat returns
  // early, without reading phones or the log.
  auto read = [db, session, id = relevant->id, completed]() -> Result<Audience> {
    Audience out;
    QZ_TRY(out.muted, db->push_muted(id));
    if (out.muted) return out;
    QZ_TRY(auto rows, db->list_push_devices());
    for (auto& row : rows)
      if (!row.muted) out.phones.push_back(std::move(row));
    // The log read it may need blocks as well.
    if (completed) out.agent_message = session->last_agent_message();
    return out;
  };
  auto reading = rt::spawn_blocking(std::move(read));
  auto audience = co_await std::move(reading);
  // Comes before any sending, so a storage failure means neither a DM nor a push.
  if (!audience.ok()) co_return std::move(audience).error();
  if (audience->muted) co_return Result<void>();

  const auto& slack = opts.slack;
  const bool slack_on = slack && slack->load().has_value();
  if (!slack_on && audience->phones.empty()) co_return Result<void>();

  // Dereferenced unchecked: the event must be one that kind_of names, which is what on_event
  // tests.
  const std::string kind(*kind_of(event.payload));
  const std::string raw = raw_summary(event.payload, audience->agent_message);

  if (slack_on) {
    std::optional<std::string> agent;
    if (opts.agent_name) agent = session->read_meta([&](const SessionMeta& m) { return opts.agent_name(m); });
    // Slack gets the title as stored, while the phones get it through push_title. The DM is
    // awaited first, so the phones wait for it.
    auto dm = slack->notify(relevant->id, kind, relevant->title, std::move(agent));
    co_await std::move(dm);
  }

  PushPayload payload{"", host_label(), relevant->id, kind, push_title(relevant->title), push_summary(raw)};
  // Fetched once, so all phones of this event use the same relay settings.
  auto via = opts.relay ? opts.relay : relay();
  for (auto& phone : audience->phones) {
    // Copied before the row is moved into deliver, because the log line below still needs it.
    const std::string device = phone.device_id;
    auto delivering = deliver(db, std::move(phone), payload, via);
    auto outcome = co_await std::move(delivering);
    // Also logs a phone that is gone, if the relay gave a reason. The loop goes on to the next
    // phone either way.
    if (outcome.error)
      log::warn(target, "push: relay refused", {log::kv("device", device), log::kv("error", *outcome.error)});
  }
  co_return Result<void>();
}

Triggers::Triggers(std::shared_ptr<core::db::PushStore> db, TriggerOptions opts)
    : db_(std::move(db)), opts_(std::move(opts)) {}

Triggers::~Triggers() = default;

bool Triggers::on_event(const std::string&, const ev::Event& event) { return kind_of(event.payload).has_value(); }

rt::awaitable<void> Triggers::after_event(std::string, engine::SessionPtr session, ev::Event event) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The task owns copies of all it uses: it may outlive neither this object nor the hub's call.
  tasks_.spawn(ex,
               [db = db_, opts = opts_, session = std::move(session),
                event = std::move(event)]() mutable -> rt::awaitable<void> {
                 if (opts.grace) {
                   auto waiting = opts.grace();
                   co_await std::move(waiting);
                 } else {
                   co_await rt::sleep_for(kGrace);
                 }
                 auto work = push_after_grace(db, session, event, opts);
                 auto done = co_await std::move(work);
                 // The last place this error can surface, as nobody awaits the task's result.
                 if (!done.ok())
                   log::warn(target, "push: sending failed",
                             {log::kv("error", done.error().contexts().empty() ? done.error().message()
                                                                               : done.error().contexts().front())});
               });
  co_return;
}

rt::awaitable<void> Triggers::stop() {
  auto stopping = tasks_.stop();
  co_await std::move(stopping);
}

std::shared_ptr<Triggers> make_triggers(std::shared_ptr<core::db::PushStore> db,
                                        std::shared_ptr<engine::HarnessPort> harness,
                                        std::shared_ptr<slack::Slack> slack) {
  // The grace, presence and relay are left empty, which selects the 20 s wait and the process's
  // own table and relay.
  TriggerOptions opts;
  opts.slack = std::move(slack);
  // The callback shares ownership of the harness port, so the port lives as long as any copy of
  // these options, including those held by running tasks.
  opts.agent_name = [harness = std::move(harness)](const SessionMeta& m) {
    return harness->agent_info(adapters::harness::agent_id(m.harness, m.agent)).display_name;
  };
  return std::make_shared<Triggers>(std::move(db), std::move(opts));
}

}  // namespace qz::push
