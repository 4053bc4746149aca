#pragma once
// Names every part of the runtime API shares.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>

namespace qz::rt {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using awaitable = boost::asio::awaitable<T, Executor>;
// Every deadline and timeout of the runtime is on this clock.
using Clock = std::chrono::steady_clock;

// True when `error` is the cancellation error (operation_aborted) a wait ends with.
bool is_cancellation(std::exception_ptr error);

}  // namespace qz::rt
