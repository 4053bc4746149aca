#include "daemon/pty/persistent/session.hpp"

#include <utility>

#include "daemon/pty/frames.hpp"
#include "daemon/pty/persistent/history/history.hpp"
#include "daemon/pty/pumps.hpp"
#include "support/rt/rt.hpp"

namespace qz::pty::persistent {

namespace {

using Clock = std::chrono::steady_clock;

// Output chunks taken in one round before the task yields, so one busy terminal does not hold a worker.
constexpr int kRound = 16;

struct Task {
  std::optional<std::chrono::milliseconds> idle;
  rt::Receiver<Command> commands;
  std::weak_ptr<void> senders;
  std::shared_ptr<rt::Notify> wake;
  std::shared_ptr<OutputQueue> output;
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<std::atomic<std::uint64_t>> current;
  rt::WatchSender<std::uint64_t> watch;
  std::shared_ptr<Terminal> terminal;
  std::shared_ptr<Pumps> pumps;
  std::uint16_t rows, cols;
  history::History history;
  Timings timings;

  std::uint64_t last_id = 0;
  std::optional<rt::MpscSender<Frame>> active{};
  std::optional<Clock::time_point> idle_since{};
  std::optional<Ack> done{};
  std::optional<std::uint32_t> exit_code{};  // set: the terminal ends with it

  void detached() {
    active.reset();
    if (!idle_since) idle_since = timings.now();
  }

  void handle(Command& command) {
    if (auto* a = std::get_if<Attach>(&command)) {
      ++last_id;
      current->store(last_id);
      watch.send(last_id);
      auto [tx, rx] = rt::Mpsc<Frame>::channel(kFrameQueue);
      Attached attached{history.replay(), std::move(rx), last_id, cols, rows};
      active.reset();
      if (a->reply.send(std::move(attached))) {
        active.emplace(std::move(tx));
        idle_since.reset();
      } else {
        idle_since = timings.now();  // `current` keeps the new number: the previous attachment stays replaced
      }
    } else if (auto* d = std::get_if<Detach>(&command)) {
      if (d->id == last_id) detached();
    } else if (auto* r = std::get_if<Resize>(&command)) {
      if (r->id != last_id || !active) return;
      const std::uint16_t c = clamp(r->cols, 2, kMaxCols), w = clamp(r->rows, 2, kMaxRows);
      if (!terminal->resize(w, c)) return;
      rows = w;
      cols = c;
      history.resize(rows, cols);
      if (r->applied) r->applied->send(std::monostate{});
    } else if (auto* e = std::get_if<End>(&command)) {
      if (e->id != last_id || !active) return;  // the dropped acknowledgement says "replaced"
      done = std::move(e->ack);
      exit_code = 0;
    } else if (auto* c = std::get_if<Close>(&command)) {
      done.emplace(std::move(c->ack));
      exit_code = 0;
    }
  }

  void offer(std::string bytes, bool drop_slow) {
    if (!active) return;
    Frame frame{std::move(bytes), kOutput};
    if (active->try_send(std::move(frame)) == rt::TrySend::sent) return;
    if (!drop_slow) return;
    // A client that does not keep up loses its attachment, not the terminal's pace.
    detached();
    idle_since = timings.now();
    current->store(0);
    watch.send(0);
  }

  // The shell has exited: what its group still writes reaches the attachment for `drain` more.
  rt::awaitable<void> drain() {
    const auto until = Clock::now() + timings.drain;
    for (;;) {
      OutputItem item;
      auto popped = output->try_pop(item);
      if (popped == OutputQueue::Pop::ended) co_return;
      if (popped == OutputQueue::Pop::item) {
        if (!item.exited) offer(std::move(item.bytes), false);
        continue;
      }
      const auto now = Clock::now();
      if (now >= until) co_return;
      auto waiting = rt::with_timeout(until - now, wake->notified());
      auto woke = co_await std::move(waiting);
      (void)woke;
    }
  }

  rt::awaitable<void> run() {
    while (!exit_code) {
      while (!exit_code) {
        auto c = commands.try_recv();
        if (!c) break;
        handle(*c);
      }
      if (exit_code) break;
      if (senders.expired()) {
        exit_code = 0;
        break;
      }
      bool more = false;
      for (int i = 0; i < kRound; ++i) {
        OutputItem item;
        auto popped = output->try_pop(item);
        if (popped == OutputQueue::Pop::empty) break;
        if (popped == OutputQueue::Pop::ended) {
          exit_code = 1;
          break;
        }
        if (item.exited) {
          auto draining = drain();
          co_await std::move(draining);
          exit_code = item.exited;
          break;
        }
        history.feed(item.bytes);
        offer(std::move(item.bytes), true);
        more = i + 1 == kRound;
      }
      if (exit_code) break;
      if (active && active->is_closed()) detached();
      const auto now = timings.now();
      if (!active && idle && idle_since && now - *idle_since >= *idle) {
        exit_code = 0;
        break;
      }
      if (more) {
        auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        continue;
      }
      auto waiting = rt::with_timeout(timings.tick, wake->notified());
      auto woke = co_await std::move(waiting);
      (void)woke;
    }
    co_await finish();
  }

  rt::awaitable<void> finish() {
    commands.close();
    while (auto c = commands.try_recv()) {}
    current->store(0);
    // The threads first: they use the master side, which ending the terminal closes.
    auto ending = rt::spawn_blocking([terminal = terminal, pumps = pumps] {
      pumps->stop();
      terminal->end(false);
    });
    co_await std::move(ending);
    if (active) {
      Frame last{be32(*exit_code), kExit};
      (void)active->try_send(std::move(last));
      active.reset();
    }
    if (done) done->send(std::monostate{});
    { auto gone = std::move(watch); }  // every attachment's watch reports closed
  }
};

}  // namespace

rt::awaitable<bool> Commands::send(Command command) {
  auto sending = tx_.send(std::move(command));
  bool sent = co_await std::move(sending);
  wake_->notify_one();
  co_return sent;
}

std::variant<Handles, std::string> Session::start(Terminal terminal_in, std::uint16_t rows, std::uint16_t cols,
                                                  std::optional<std::chrono::milliseconds> idle, rt::TaskGroup& tasks,
                                                  const rt::Executor& ex, Timings timings) {
  auto terminal = std::make_shared<Terminal>(std::move(terminal_in));
  auto wake = std::make_shared<rt::Notify>();
  auto output = std::make_shared<OutputQueue>(16, wake);
  auto input = std::make_shared<InputQueue>(64);
  auto current = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Pumps> pumps;
  try {
    pumps = std::make_shared<Pumps>(PumpEnds{terminal->master(), terminal->pidfd(), terminal->pid(), output, input,
                                             [current](std::uint64_t id) { return current->load() == id; }, false});
  } catch (const std::exception& e) {
    terminal.reset();  // kills the shell's group and gives the slot back
    return std::string(e.what());
  }
  auto [cmd_tx, cmd_rx] = rt::Mpsc<Command>::channel(kCommandQueue);
  auto [watch_tx, watch_rx] = rt::Watch<std::uint64_t>::channel(0);
  // Every command sender shares this; its end wakes the task.
  std::shared_ptr<void> life(static_cast<void*>(nullptr), [wake](void*) { wake->notify_one(); });
  std::string shell = terminal->shell();

  auto task =
      std::make_shared<Task>(Task{idle, std::move(cmd_rx), life, wake, output, input, current, std::move(watch_tx),
                                  terminal, pumps, rows, cols, history::History(rows, cols), std::move(timings)});
  task->idle_since = task->timings.now();
  auto started = tasks.spawn(ex, [task]() -> rt::awaitable<void> { co_await task->run(); });
  (void)started;
  return Handles{std::move(shell), Commands(std::move(cmd_tx), wake, std::move(life)), input, current,
                 std::move(watch_rx)};
}

}  // namespace qz::pty::persistent
