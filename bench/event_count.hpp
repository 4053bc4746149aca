#pragma once
// The consumer the adapter benchmarks put behind a chat's event sink: it takes the events as the engine's
// pump does (what is queued without waiting, else one receive) and counts them.

#include "adapters/event_sink.hpp"
#include "support/rt/rt.hpp"

namespace qz::bench {

// The events received until the stream ends or `limit` of them came.
inline rt::awaitable<long> count_events(adapters::EventStream stream, long limit) {
  long n = 0;
  while (n < limit) {
    if (stream.try_recv()) {
      ++n;
      continue;
    }
    auto event = co_await stream.recv();
    if (!event) break;
    ++n;
  }
  co_return n;
}

}  // namespace qz::bench
