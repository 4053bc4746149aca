/*
 * Settles once per connection whether its peer is admitted, then keeps testing that answer while
 * the connection lasts. The first admission call asks the admitter under a time limit and stores
 * the answer, which later calls get back without a new question. A positive answer also starts a
 * background loop, which asks again when the answer's lifetime runs out or the account's revision
 * changes. When the loop gives up on the peer it stores the new answer first and then calls the
 * close callback, so both sides see the same verdict.
 */
#include "daemon/account/admission.hpp"

#include <random>

#include <boost/asio/experimental/parallel_group.hpp>

#include "daemon/account/site.hpp"
#include "support/log.hpp"
#include "support/rt/task.hpp"
#include "support/rt/time.hpp"

namespace qz::account {

namespace {

constexpr std::string_view kRecheckLog = "qz::account";
constexpr std::chrono::seconds kLongestRetry{30};

// Must be owned by a shared_ptr: the re-check task takes shared_from_this() to keep the record
// alive while it runs.
class Record final : public ConnAdmission, public std::enable_shared_from_this<Record> {
 public:
  explicit Record(ConnAdmissionParts parts) : p_(std::move(parts)) {
    if (!p_.now) p_.now = [] { return rt::Clock::now(); };
    if (!p_.sleep) p_.sleep = [](std::chrono::milliseconds d) { return rt::sleep_for(d); };
  }

  rt::awaitable<Admission> admit() override {
    // Held across the site question, so simultaneous callers wait and share one answer.
    auto guard = co_await state_lock_.lock();
    if (state_) co_return *state_;
    Admission answer = co_await ask(false);
    const std::string peer = short_peer(p_.peer);
    if (answer.kind == Admission::Kind::unchecked)
      log::info(kRecheckLog, "account admission: site unavailable (" + answer.reason + "), not admitted",
                {log::kv("peer", peer)});
    else log::info(kRecheckLog, "account admission: " + std::string(answer.label()), {log::kv("peer", peer)});
    // Failures are stored too: after a timeout, this connection stays unadmitted without a second
    // question.
    state_ = answer;
    // Without an owner group there is no re-check, and the first answer stands.
    if (answer.kind == Admission::Kind::admitted && p_.owner != nullptr) {
      auto self = shared_from_this();
      auto revisions = p_.admitter->revisions();
      auto closed = p_.closed;
      const auto ttl = answer.ttl;
      p_.owner->spawn(p_.ex, [self, ttl, revisions, closed]() mutable -> rt::awaitable<void> {
        co_await self->recheck(ttl, std::move(revisions), std::move(closed));
      });
    }
    co_return answer;
  }

 private:
  rt::awaitable<Admission> ask(bool recheck) {
    auto call = rt::with_timeout(p_.call_limit, p_.admitter->admit(p_.peer, recheck));
    auto r = co_await std::move(call);
    if (!r.ok()) co_return Admission::unchecked("timed out");
    co_return std::move(r).value();
  }

  rt::awaitable<void> recheck(std::chrono::seconds first_ttl, rt::WatchReceiver<std::uint64_t> revisions,
                              rt::WatchReceiver<bool> closed) {
    namespace asio = boost::asio;
    // Start of the grace period; only an admitted answer moves it forward.
    auto last_ok = p_.now();
    std::chrono::milliseconds ttl = first_ttl;
    std::chrono::milliseconds delay = first_ttl;
    std::mt19937 coin(std::random_device{}());
    for (;;) {
      // The connection may have ended while the last question was under way.
      if (closed.get()) co_return;
      // The three waits race; whichever ends first decides (ready ones are checked in random order).
      auto ex = co_await asio::this_coro::executor;
      auto woke = co_await race(ex, delay, revisions, closed, coin);
      if (woke == 2) co_return;
      Admission answer = co_await ask(true);
      if (answer.kind == Admission::Kind::admitted) {
        last_ok = p_.now();
        ttl = answer.ttl;
        delay = answer.ttl;
        continue;
      }
      const std::string peer = short_peer(p_.peer);
      // An outage is tolerated until twice the lifetime has passed since the last good answer; a
      // clear refusal closes at once. With a ttl of 60 s and instant answers, failures at 60 s and
      // 90 s are retried, and one at 120 s closes.
      if (answer.kind == Admission::Kind::unchecked && p_.now() - last_ok < 2 * ttl) {
        log::warn(kRecheckLog, "account re-check: site unavailable (" + answer.reason + "), retrying",
                  {log::kv("peer", peer)});
        // A ttl of 10 s retries after 10 s, one of 600 s after 30 s.
        delay = std::min<std::chrono::milliseconds>(ttl, kLongestRetry);
        continue;
      }
      log::info(kRecheckLog, "account re-check: " + std::string(answer.label()) + ", closing the connection",
                {log::kv("peer", peer)});
      const std::string text = answer.refusal() ? answer.refusal()->message : std::string();
      {
        // Scoped so the lock is released before the close callback runs.
        auto guard = co_await state_lock_.lock();
        state_ = answer;
      }
      if (p_.close) p_.close(text);
      co_return;
    }
  }

  // 0: the delay passed; 1: the revisions changed; 2: the connection ended. The receivers and the coin are
  // the caller's loop state, in its frame, which awaits this at once (the group below ends before it does).
  rt::awaitable<int> race(rt::Executor ex, std::chrono::milliseconds delay, rt::WatchReceiver<std::uint64_t>& revisions,
                          rt::WatchReceiver<bool>& closed, std::mt19937& coin) {
    namespace asio = boost::asio;
    // Ready events first, in random order.
    const bool order = (coin() & 1) != 0;
    for (int k = 0; k < 2; ++k) {
      // With order true, closed is tested first and revisions second; with order false, the
      // reverse.
      if ((k == 0) == order) {
        if (closed.has_changed() && closed.get_and_update()) co_return 2;
      } else {
        if (revisions.has_changed()) {
          (void)revisions.get_and_update();
          co_return 1;
        }
      }
    }
    // Deferred operations start only at async_wait. After the first one finishes the others are
    // cancelled, and the group waits for them to end, so the references to the caller's receivers
    // stay valid.
    auto g = asio::experimental::make_parallel_group(asio::co_spawn(ex, p_.sleep(delay), asio::deferred),
                                                     asio::co_spawn(ex, revisions.changed(), asio::deferred),
                                                     asio::co_spawn(ex, wait_closed(closed), asio::deferred));
    auto [order_done, e1, e2, changed, e3] =
        co_await g.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<rt::Executor>());
    (void)e1;
    (void)e2;
    (void)e3;
    (void)changed;
    // The first entry is the index of the wait that finished first; exceptions from the waits are
    // dropped.
    switch (order_done[0]) {
      case 0: co_return 0;
      // Marks the revision as seen, or the next round would wake at once. A false result ends the
      // loop without calling close.
      case 1: (void)revisions.get_and_update(); co_return changed ? 1 : 2;
      default: co_return 2;
    }
  }

  // Its own receiver, so the frame never points into the racing caller's.
  static rt::awaitable<void> wait_closed(rt::WatchReceiver<bool> closed) {
    bool more = true;
    while (more && !closed.get()) more = co_await closed.changed();  // false: the sender is gone
  }

  ConnAdmissionParts p_;
  // A coroutine mutex, because admit() holds it across a co_await.
  rt::Mutex state_lock_;
  // Empty until the first answer; replaced only when a re-check ends the admission.
  std::optional<Admission> state_;
};

}  // namespace

std::optional<Refusal> Admission::refusal() const {
  switch (kind) {
    case Kind::admitted: return std::nullopt;
    case Kind::not_linked: return Refusal{kNotAdmitted, "this machine isn't linked to a Quillory account"};
    case Kind::refused:
      return Refusal{kNotAdmitted, "not admitted: sign in to the Quillory account this machine is linked to"};
    // Has its own code, so an outage can be told from a refusal.
    case Kind::unchecked: return Refusal{kAccountUnchecked, "couldn't check your account (" + reason + ")"};
  }
  // Reached only for a value outside the enumerators, which then counts as not admitted.
  return Refusal{kNotAdmitted, "this machine isn't linked to a Quillory account"};
}

std::string_view Admission::label() const {
  switch (kind) {
    case Kind::admitted: return "admitted";
    case Kind::not_linked: return "not linked";
    case Kind::refused: return "refused";
    case Kind::unchecked: return "site unavailable";
  }
  return "not linked";
}

// Peers that share their first five bytes look the same in the log.
std::string short_peer(const PeerId& peer) { return site::hex(peer.data(), 5); }

std::shared_ptr<ConnAdmission> make_conn_admission(ConnAdmissionParts parts) {
  return std::make_shared<Record>(std::move(parts));
}

}  // namespace qz::account
