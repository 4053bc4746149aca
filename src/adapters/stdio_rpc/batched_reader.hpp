#pragma once
// spawn_reader for a handler that reports to an event sink: the events the lines of one read of the pipe
// produced are held and reach the stream together, one wake-up of the chat's pump per read instead of one
// per line (see EmitBatch). Everything else, `claim` included, is spawn_reader's.

#include <memory>
#include <utility>

#include "adapters/event_sink.hpp"
#include "adapters/stdio_rpc/transport.hpp"

namespace qz::adapters::stdio_rpc {

template <class Decode, class Handler, class Claim = NoClaim>
rt::JoinHandle<void> spawn_batched_reader(rt::TaskGroup& tasks, const rt::Executor& ex, int fd, Decode decode,
                                          EventSink sink, Handler handler, Claim claim = {}) {
  auto batch = std::make_shared<EmitBatch>();
  return spawn_reader(
      tasks, ex, fd, std::move(decode),
      [batch, sink, handler = std::move(handler)](auto&& event) mutable {
        batch->hold(sink);
        handler(std::forward<decltype(event)>(event));
      },
      [batch] { batch->release(); },
      [batch, sink, claim = std::move(claim)](std::string& line) mutable {
        batch->hold(sink);
        return claim(line);
      });
}

}  // namespace qz::adapters::stdio_rpc
