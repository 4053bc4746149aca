#include "daemon/pty/persistent/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>

#include "support/rt/rt.hpp"

namespace qz::pty::persistent {

namespace asio = boost::asio;

namespace {

struct Served {
  Reader reader;
  Writer writer;
  std::unique_ptr<Attachment> attachment;
};

rt::awaitable<void> output(std::shared_ptr<Served> s, std::string replay, rt::Receiver<Frame> frames) {
  const Attachment& a = *s->attachment;
  auto sizing = write_frame(s->writer, kSize, size_payload(a.cols(), a.rows()));
  if (co_await std::move(sizing)) co_return;
  for (std::size_t at = 0; at < replay.size(); at += kReplayFrame) {
    auto part = std::string_view(replay).substr(at, kReplayFrame);
    auto writing = write_frame(s->writer, kOutput, part);
    if (co_await std::move(writing)) co_return;
  }
  auto ended = write_frame(s->writer, kReplayEnd, {});
  if (co_await std::move(ended)) co_return;
  for (;;) {
    auto next = frames.recv();
    std::optional<Frame> frame = co_await std::move(next);
    if (!frame) co_return;
    // Whatever is queued by now goes out in one write: a round trip per frame would let a fast terminal
    // fill the queue of a client that reads all the time, and the terminal would drop it as a slow one.
    std::string batch;
    append_frame(batch, frame->kind, frame->payload);
    while (auto more = frames.try_recv()) append_frame(batch, more->kind, more->payload);
    auto writing = write_frames(s->writer, std::move(batch));
    if (co_await std::move(writing)) co_return;
  }
}

rt::awaitable<void> input(std::shared_ptr<Served> s) {
  for (;;) {
    std::optional<std::uint32_t> oversized;
    auto next = read_client_frame(s->reader, oversized);
    std::optional<ClientFrame> frame = co_await std::move(next);
    if (!frame) co_return;
    if (frame->kind == kInput) {
      auto writing = s->attachment->write(std::move(frame->payload));
      if (co_await std::move(writing)) co_return;
    } else if (auto size = resize_of(*frame)) {
      auto resizing = s->attachment->resize(size->first, size->second);
      if (co_await std::move(resizing)) co_return;
    }
  }
}

rt::awaitable<void> replacement(rt::WatchReceiver<std::uint64_t> watch, std::uint64_t id) {
  for (;;) {
    auto changing = watch.changed();
    bool changed = co_await std::move(changing);
    if (!changed) break;
    if (watch.get() != id) co_return;
  }
  // The terminal has ended: its frame queue closing ends the output side.
  rt::Notify never;
  co_await never.notified();
}

}  // namespace

rt::awaitable<void> serve(Reader reader, Writer writer, std::unique_ptr<Attachment> attachment) {
  auto ex = co_await asio::this_coro::executor;
  std::string replay = attachment->take_replay();
  rt::Receiver<Frame> frames = attachment->take_frames();
  auto watch = attachment->watch();
  const std::uint64_t id = attachment->id();
  auto s = std::make_shared<Served>(Served{std::move(reader), std::move(writer), std::move(attachment)});
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, output(s, std::move(replay), std::move(frames)), asio::deferred),
      asio::co_spawn(ex, input(s), asio::deferred),
      asio::co_spawn(ex, replacement(std::move(watch), id), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto outcome = co_await std::move(wait);
  (void)outcome;
  s->attachment.reset();
  close_writing(s->writer);
}

}  // namespace qz::pty::persistent
