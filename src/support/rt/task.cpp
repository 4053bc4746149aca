#include "support/rt/task.hpp"

#include "support/log.hpp"

namespace qz::rt {

bool is_cancellation(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) { return false; }
}

std::string describe_failure(std::exception_ptr error) {
  if (!error) return {};
  if (is_cancellation(error)) return "task was cancelled";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) { return e.what(); } catch (...) {
    return "task failed with an exception of unknown type";
  }
}

namespace detail {

void log_task_failure(const std::string& failure) { log::error("qz::rt", "task failed", {log::kv("error", failure)}); }

void log_blocking_failure(std::string_view message, const std::string& failure) {
  log::error("qz::rt", message, {log::kv("error", failure)});
}

void BlockingCallBase::start(Core& core, Waiter<Sig> w) {
  {
    std::lock_guard l(m_);
    hook_cancel(w, shared_from_this());
    waiter_.emplace(std::move(w));
  }
  post_blocking(core, [self = shared_from_this()] { self->run(); });
}

void BlockingCallBase::cancel_waiter(std::uint64_t id) {
  std::optional<Waiter<Sig>> w;
  {
    std::lock_guard l(m_);
    if (!waiter_ || waiter_->id != id) return;
    w.swap(waiter_);
  }
  complete(std::move(*w), aborted_exception());
}

void BlockingCallBase::run() {
  std::exception_ptr error;
  try {
    run_fn();
  } catch (...) { error = std::current_exception(); }
  std::optional<Waiter<Sig>> w;
  {
    std::lock_guard l(m_);
    w.swap(waiter_);
  }
  if (w) complete(std::move(*w), std::move(error));
  else if (error)
    log_blocking_failure("blocking call failed after its caller stopped waiting", describe_failure(error));
}

awaitable<void> await_blocking_call(std::shared_ptr<BlockingCallBase> call) {
  auto ex = co_await boost::asio::this_coro::executor;
  Core* core = core_of(ex);
  if (core == nullptr) throw std::logic_error("spawn_blocking outside a qz runtime");
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, BlockingCallBase::Sig>(
      [call, core](auto h) { call->start(*core, make_waiter<BlockingCallBase::Sig>(std::move(h))); },
      boost::asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace detail
}  // namespace qz::rt
