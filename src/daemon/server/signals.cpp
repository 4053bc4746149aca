#include "daemon/server/signals.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "support/rt/rt.hpp"

namespace qz::server {

namespace asio = boost::asio;

namespace {

rt::awaitable<void> count_signals(std::unique_ptr<asio::signal_set> set, rt::WatchSender<std::uint64_t> tx) {
  for (std::uint64_t n = 1;; ++n) {
    co_await set->async_wait(asio::use_awaitable);
    tx.send(n);
  }
}

}  // namespace

Result<std::shared_ptr<ShutdownSignals>> ShutdownSignals::install(const rt::Executor& ex) {
  auto set = std::make_unique<asio::signal_set>(ex);
  boost::system::error_code ec;
  set->add(SIGTERM, ec);
  if (ec) return Error::from_errno("install SIGTERM handler", ec.value());
  set->add(SIGINT, ec);
  if (ec) return Error::from_errno("install SIGINT handler", ec.value());
  // The terminal that started a foreground `qz serve` closing: the same orderly end as SIGTERM.
  set->add(SIGHUP, ec);
  if (ec) return Error::from_errno("install SIGHUP handler", ec.value());
  auto [tx, rx] = rt::Watch<std::uint64_t>::channel(0);
  auto self = std::make_shared<ShutdownSignals>(std::move(rx));
  // The counting task owns the handlers; it is this object's and ends with it.
  self->tasks_.spawn(ex, count_signals(std::move(set), std::move(tx)));
  return self;
}

namespace {

void exit_at_once(int) { ::_exit(1); }

}  // namespace

void ShutdownSignals::keep_handlers_until_exit() {
  // Asio puts the default action back only when the last registration of a signal goes; this one is never
  // destroyed (nor its context run), so Asio never touches these signals again.
  static auto* const kept = [] {
    auto* ctx = new asio::io_context(1);
    auto* set = new asio::signal_set(*ctx);
    boost::system::error_code ec;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) set->add(sig, ec);
    return set;
  }();
  (void)kept;
  // What is left of the exit is the runtime's shutdown: a signal now is a second one, and it ends the
  // process at once rather than waiting for whatever still holds the exit up.
  struct sigaction sa {};
  sa.sa_handler = &exit_at_once;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

rt::awaitable<void> ShutdownSignals::reached(std::uint64_t n) {
  auto rx = rx_;
  while (rx.get_and_update() < n) {
    auto next = rx.changed();
    bool counting = co_await std::move(next);
    if (!counting) throw std::runtime_error("shutdown signals are no longer counted");
  }
}

}  // namespace qz::server
