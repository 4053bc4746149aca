#include "daemon/pty/serve.hpp"

#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

#include "daemon/pty/pumps.hpp"
#include "support/log.hpp"
#include "support/rt/mpsc.hpp"
#include "support/rt/rt.hpp"

namespace qz::pty {

namespace {

constexpr std::string_view kTarget = "qz::pty";

using Resize = std::pair<std::uint16_t, std::uint16_t>;

struct ClientEnd {
  std::atomic<bool> done{false};
};

// The client's frames: input to the input queue (waiting for room), sizes to the resize queue. Whatever
// ends it (the stream's end or failure, an oversized frame, the input thread gone) marks the client gone.
rt::awaitable<void> read_client(std::shared_ptr<Reader> reader, std::shared_ptr<InputQueue> input,
                                rt::MpscSender<Resize> resizes, std::shared_ptr<rt::Notify> wake,
                                std::shared_ptr<ClientEnd> end, std::uint64_t conn_id) {
  struct Mark {
    std::shared_ptr<ClientEnd> end;
    std::shared_ptr<rt::Notify> wake;
    ~Mark() {
      end->done = true;
      wake->notify_one();
    }
  } mark{end, wake};
  for (;;) {
    std::optional<std::uint32_t> oversized;
    auto next = read_client_frame(*reader, oversized);
    std::optional<ClientFrame> frame = co_await std::move(next);
    if (!frame) {
      if (oversized)
        log::warn(kTarget, "terminal: oversized client frame, closing",
                  {log::kv("len", *oversized), log::kv("conn_id", conn_id)});
      co_return;
    }
    if (frame->kind == kInput) {
      for (;;) {
        auto pushed = input->try_push(0, frame->payload);
        if (pushed == InputQueue::Push::sent) break;
        if (pushed == InputQueue::Push::closed) co_return;
        co_await input->room().notified();
      }
    } else if (auto size = resize_of(*frame)) {
      auto sending = resizes.send(*size);
      if (!co_await std::move(sending)) co_return;
      wake->notify_one();
    }
  }
}

}  // namespace

rt::awaitable<void> serve(Reader reader_in, Writer writer, Terminal terminal_in, std::uint64_t conn_id) {
  auto terminal = std::make_shared<Terminal>(std::move(terminal_in));
  auto reader = std::make_shared<Reader>(std::move(reader_in));
  const std::int64_t pid = terminal->pid();
  log::info(kTarget, "terminal opened",
            {log::kv("conn_id", conn_id), log::kv("shell", terminal->shell()), log::kv("pid", pid)});

  auto wake = std::make_shared<rt::Notify>();
  auto output = std::make_shared<OutputQueue>(kOutputQueue, wake);
  auto input = std::make_shared<InputQueue>(kInputQueue);
  std::shared_ptr<Pumps> pumps;
  std::string unavailable;
  try {
    PumpEnds ends{terminal->master(), terminal->pidfd(), terminal->pid(), output, input, nullptr, true, kDrain};
    // The output frames and the exit frame go out from the output thread, straight onto the socket.
    ends.client = writer.stream().native_handle();
    pumps = std::make_shared<Pumps>(std::move(ends));
  } catch (const std::exception& e) { unavailable = e.what(); }
  if (!pumps) {
    log::warn(kTarget, "terminal: pty handles unavailable: " + unavailable, {log::kv("conn_id", conn_id)});
    auto ending = rt::spawn_blocking([terminal] { terminal->end(false); });
    co_await std::move(ending);
    co_return;
  }

  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskGroup tasks;
  auto [resize_tx, resize_rx] = rt::Mpsc<Resize>::channel(kResizeQueue);
  auto client = std::make_shared<ClientEnd>();
  tasks.spawn(ex, read_client(reader, input, std::move(resize_tx), wake, client, conn_id));

  // The output thread writes every frame; this task applies sizes and learns how the stream ended: the
  // exit frame sent, or a send that failed (the client is gone), or the client reader's end.
  bool client_gone = false;
  for (;;) {
    while (auto size = resize_rx.try_recv())
      terminal->resize(clamp(size->second, 2, 1000), clamp(size->first, 2, 1000));
    if (client->done) {
      client_gone = true;
      break;
    }
    OutputItem item;
    auto popped = output->try_pop(item);
    if (popped == OutputQueue::Pop::ended) {
      client_gone = true;
      break;
    }
    if (popped == OutputQueue::Pop::item && item.exited) break;
    co_await wake->notified();
  }

  auto stopping = tasks.stop();
  co_await std::move(stopping);
  // The threads first (they use the master side), then the group.
  auto ending = rt::spawn_blocking([terminal, pumps, hang_up = client_gone] {
    pumps->stop();
    terminal->end(hang_up);
  });
  co_await std::move(ending);
  close_writing(writer);
  log::info(kTarget, "terminal closed", {log::kv("conn_id", conn_id), log::kv("client_gone", client_gone)});
}

}  // namespace qz::pty
