/*
 * Keeps one cached connection per machine and runs calls through it, dialling when none is usable.
 * A call looks its link up once, takes or makes a connection, sends the request and then sorts the
 * result: an answer, even an error answer, marks the machine reachable and keeps the connection,
 * while other failures drop it. Connections and marks sit under separate mutexes, and neither is
 * held while a coroutine waits. Entries taken out of the connection map are moved to a local
 * declared before the lock, so their destructors run after it is released.
 */
#include "daemon/collab/peers/connections.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "protocol/collab_answers.hpp"
#include "support/log.hpp"
#include "support/rt/time.hpp"

namespace qz::collab::peers {

namespace {

constexpr std::string_view kPeersLog = "qz::collab::peers";

// A short form of an endpoint id for the log: its first ten characters.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 10)); }

}  // namespace

PeerDeadlines PeerDeadlines::from_switch(const char* value) {
  if (value == nullptr) return {};
  std::string_view rest(value);
  std::chrono::milliseconds parts[3];
  // Only the last part may lack a comma after it. "500,1000,250" gives call 500, wait 1000 and
  // dial 250; "500,1000" runs out of commas and yields the defaults.
  for (int i = 0; i < 3; ++i) {
    const std::size_t comma = i < 2 ? rest.find(',') : rest.size();
    if (comma == std::string_view::npos) return {};
    std::string_view digits = rest.substr(0, comma);
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // The whole part must be digits, so a fourth value fails here: the last part of "1,2,3,4" is
    // "3,4", and parsing stops at its comma. The upper bound is one day.
    if (ec != std::errc() || end != digits.data() + digits.size() || ms == 0 || ms > 86'400'000) return {};
    parts[i] = std::chrono::milliseconds(ms);
    rest.remove_prefix(std::min(rest.size(), comma + 1));
  }
  return PeerDeadlines{parts[0], parts[1], parts[2]};
}

std::string PeerError::text() const {
  // Tested first, because an unreadable answer carries no call failure and would otherwise show
  // only its context.
  if (unreadable) return context + ": " + protocol::collab::unreadable_answer(*unreadable);
  if (!call) return context;
  if (context.empty()) return call->text();
  return context + ": " + call->text();
}

Connections::Connections(LinkLookup links, std::shared_ptr<Endpoint> endpoint, std::string client_version,
                         PeerDeadlines deadlines)
    : links_(std::move(links)),
      endpoint_(std::move(endpoint)),
      client_version_(std::move(client_version)),
      deadlines_(deadlines) {}

bool Connections::reachable(std::string_view machine) const {
  std::lock_guard l(marks_mutex_);
  auto it = marks_.find(std::string(machine));
  return it != marks_.end() && it->second;
}

void Connections::mark(const std::string& machine, bool answered) {
  std::lock_guard l(marks_mutex_);
  marks_[machine] = answered;
}

std::shared_ptr<NdjsonConn> Connections::cached(const std::string& machine) const {
  std::lock_guard l(conns_mutex_);
  auto it = conns_.find(machine);
  // A closed connection counts as absent but stays in the map until a new dial replaces it or it
  // is forgotten.
  if (it == conns_.end() || it->second.rpc->closed()) return nullptr;
  return it->second.rpc;
}

bool Connections::connected(std::string_view machine) const { return cached(std::string(machine)) != nullptr; }

void Connections::forget_connection(const std::string& machine) {
  Cached gone;
  std::lock_guard l(conns_mutex_);
  auto it = conns_.find(machine);
  if (it == conns_.end()) return;
  gone = std::move(it->second);
  conns_.erase(it);
  // `gone` is released after the unlock.
}

void Connections::forget_connection(const std::string& machine, const NdjsonConn* only) {
  Cached gone;
  std::lock_guard l(conns_mutex_);
  auto it = conns_.find(machine);
  // Another call may have cached a newer connection meanwhile; comparing the pointer keeps that
  // one in place.
  if (it == conns_.end() || it->second.rpc.get() != only) return;
  gone = std::move(it->second);
  conns_.erase(it);
}

void Connections::forget(std::string_view machine) {
  forget_connection(std::string(machine));
  std::lock_guard l(marks_mutex_);
  marks_.erase(std::string(machine));
}

rt::awaitable<void> Connections::close() {
  std::unordered_map<std::string, Cached> gone;
  {
    std::lock_guard l(conns_mutex_);
    gone.swap(conns_);
  }
  // Cached connections are released before the endpoint closes, and outside the lock.
  gone.clear();
  auto closing = endpoint_->close();
  co_await std::move(closing);
}

// "auth" must succeed before "hello" is sent. Each has its own answer deadline, and the caller's
// dial limit covers the whole sequence. On failure the opened stream is dropped with this
// coroutine and never reaches the cache.
rt::awaitable<Result<Opened>> Connections::dial(PeerLink link) {
  if (!link.target) co_return Error(ErrorKind::invalid_params, link.unreadable);
  auto opening = endpoint_->open(*link.target);
  auto opened = co_await std::move(opening);
  if (!opened.ok()) co_return std::move(opened).error();
  auto rpc = opened->rpc;
  // The answers are not read beyond success.
  auto authenticating = rpc->call("auth", json::Value{{"token", link.token}}, deadlines_.call);
  auto auth = co_await std::move(authenticating);
  if (!auth.ok()) co_return Error(ErrorKind::refused, "auth: " + auth.error().text());
  auto greeting =
      rpc->call("hello", json::Value{{"protocol", 1}, {"client_version", client_version_}}, deadlines_.call);
  auto hello = co_await std::move(greeting);
  if (!hello.ok()) co_return Error(ErrorKind::refused, "hello: " + hello.error().text());
  log::info(kPeersLog, "collab peer connected",
            {log::kv("machine", link.machine_name), log::kv("remote", short_id(link.target->endpoint_id))});
  co_return std::move(*opened);
}

rt::awaitable<PeerResult> Connections::call(std::string machine, std::string method, json::Value params) {
  // Keeps this object alive across the waits below; the guard further down holds a plain pointer
  // to it. This needs the object to be owned by a shared_ptr.
  auto self = shared_from_this();
  std::optional<PeerLink> link = links_(machine);
  if (!link) co_return PeerError{"machine " + machine + " isn't linked", std::nullopt};
  const std::chrono::milliseconds answer = method == "collab.wait" ? deadlines_.wait : deadlines_.call;

  for (int attempt = 1;; ++attempt) {
    std::optional<CallError> failure;
    std::shared_ptr<NdjsonConn> rpc = cached(link->machine);
    if (!rpc) {
      auto dialling = rt::with_timeout(deadlines_.dial, dial(*link));
      auto dialled = co_await std::move(dialling);
      // The outer result tells whether the time limit was met, the inner one whether the dial
      // succeeded. Both failures count as unsent, since the method's request had not been written
      // yet.
      if (!dialled.ok()) {
        failure = CallError::unsent("dialling " + link->machine_name + " timed out");
      } else if (!dialled->ok()) {
        failure = CallError::unsent(dialled->error().to_string());
      } else {
        Opened opened = std::move(**dialled);
        rpc = opened.rpc;
        Cached replaced;
        std::lock_guard l(conns_mutex_);
        auto& slot = conns_[link->machine];
        replaced = std::move(slot);
        slot = Cached{std::move(opened.connection), std::move(opened.rpc)};
      }
    }
    if (!failure) {
      // Given up from outside (a caller's own shorter limit) with the request perhaps on its way: the
      // connection may be one to a daemon that is gone, and the next call must not meet it again.
      struct Abandoned {
        Connections* self;
        const std::string& machine;
        const NdjsonConn* rpc;
        bool armed = true;
        ~Abandoned() {
          if (armed) self->forget_connection(machine, rpc);
        }
      } abandoned{this, link->machine, rpc.get()};
      auto calling = rpc->call(method, params, answer);
      auto got = co_await std::move(calling);
      // The wait returned, so the outcome is handled below. If the coroutine is destroyed while
      // suspended, this line is not reached and the guard drops the connection.
      abandoned.armed = false;
      if (got.ok()) {
        mark(link->machine, true);
        co_return std::move(got.value());
      }
      // An error answer still proves that the machine is up and the connection works, so both are
      // kept.
      if (got.error().kind() == CallError::Kind::Rpc) {
        mark(link->machine, true);
        co_return PeerError{{}, got.error()};
      }
      failure = got.error();
    }
    forget_connection(link->machine);
    // Repeating is limited to unsent requests, because after a timeout or a broken stream the
    // other daemon may already have run the method. Two dials that time out end as "laptop
    // (collab.status): dialling laptop timed out".
    if (attempt == 1 && failure->kind() == CallError::Kind::Unsent) continue;
    mark(link->machine, false);
    co_return PeerError{link->machine_name + " (" + method + ")", std::move(failure)};
  }
}

}  // namespace qz::collab::peers
