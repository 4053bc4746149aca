#pragma once
// A completion handler marked as the continuation of the task that waits on it: an operation that completes
// at once then resumes its task on the same worker instead of waking another to run it.
//
//   stream->async_read_some(buffer, rt::Continued<decltype(handler)>{std::move(handler)});
//
// The marked handler keeps the executor, allocator and cancellation slot of the handler it wraps (the
// associator below), so it may wrap any Asio completion handler.

#include <boost/asio/associator.hpp>

#include <utility>

namespace qz::rt {

template <class Handler>
struct Continued {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Continued*) { return true; }
};

}  // namespace qz::rt

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, qz::rt::Continued<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(const qz::rt::Continued<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const qz::rt::Continued<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
