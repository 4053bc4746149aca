// A completion handler marked as a continuation keeps what the handler it wraps is associated with.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <optional>

#include "support/rt/continuation.hpp"

namespace qz::rt {
namespace {

namespace asio = boost::asio;

template <class H>
Continued<H> continued(H h) {
  return Continued<H>{std::move(h)};
}

TEST(RtContinued, IsMarkedAsAContinuation) {
  auto h = continued([] {});
  EXPECT_TRUE(boost_asio_handler_cont_helpers::is_continuation(h));
}

// The wrapped handler's strand runs the completion, and its cancellation slot reaches the operation.
TEST(RtContinued, KeepsTheWrappedHandlersExecutorAndCancellationSlot) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  asio::cancellation_signal cancel;
  asio::steady_timer timer(io, std::chrono::seconds(30));
  std::optional<boost::system::error_code> ended;
  bool on_strand = false;
  timer.async_wait(continued(
      asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(strand, [&](boost::system::error_code ec) {
                                     on_strand = strand.running_in_this_thread();
                                     ended = ec;
                                   }))));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();  // returns once the wait has completed
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, asio::error::operation_aborted);  // cancelled, not expired
  EXPECT_TRUE(on_strand);
}

}  // namespace
}  // namespace qz::rt
