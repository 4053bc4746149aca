#include "daemon/pty/persistent/manager.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

#include "daemon/switches/switches.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::pty::persistent {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr int kAttempts = 2;

rt::awaitable<void> detach(Commands commands, std::uint64_t id) {
  auto sending = commands.send(Detach{id});
  co_await std::move(sending);
}

}  // namespace

Attachment::Attachment(std::string session_id, const Handles& h, Attached attached, std::weak_ptr<Manager> manager)
    : session_id_(std::move(session_id)),
      shell_(h.shell),
      replay_(std::move(attached.replay)),
      frames_(std::move(attached.frames)),
      current_watch_(h.current_watch),
      commands_(h.commands),
      input_(h.input),
      current_(h.current),
      id_(attached.id),
      cols_(attached.cols),
      rows_(attached.rows),
      manager_(std::move(manager)) {}

Attachment::~Attachment() {
  // Without the manager's tasks the terminal still learns of it: this attachment's frame queue closes now.
  if (auto m = manager_.lock()) m->tasks_.spawn(m->ex_, detach(commands_, id_));
}

rt::awaitable<std::optional<std::string>> Attachment::write(std::string bytes) {
  for (;;) {
    if (!is_current()) co_return std::string(kReplaced);
    switch (input_->try_push(id_, bytes)) {
      case InputQueue::Push::sent: co_return std::nullopt;
      case InputQueue::Push::closed: co_return std::string(kShellEnded);
      case InputQueue::Push::full: break;
    }
    // Room, or a newer attachment (or the terminal's end), whichever comes first.
    auto waiting = input_->room().notified() || current_watch_.changed();
    auto woke = co_await std::move(waiting);
    if (woke.index() == 1 && !std::get<1>(woke)) co_return std::string(kReplaced);
  }
}

rt::awaitable<std::optional<std::string>> Attachment::resize(std::uint16_t cols, std::uint16_t rows) {
  if (!is_current()) co_return std::string(kReplaced);
  // Input read after this frame goes to the shell only once the terminal has the size: the two travel
  // different ways (the input thread, the terminal's task), and a program started by that input must see it.
  auto [applied_tx, applied_rx] = rt::Oneshot<std::monostate>::channel();
  auto sending = commands_.send(Resize{id_, cols, rows, std::move(applied_tx)});
  if (!co_await std::move(sending)) co_return std::string(kShellEnded);
  auto applying = applied_rx.recv();
  auto applied = co_await std::move(applying);
  (void)applied;  // not applied (replaced, or ended): the next frame is refused for that reason
  co_return std::nullopt;
}

Manager::Manager(rt::Executor ex, std::chrono::milliseconds idle, Timings timings)
    : ex_(std::move(ex)), idle_(idle), timings_(std::move(timings)) {}

Manager::~Manager() = default;

std::size_t Manager::size() const { return count_.load(); }

rt::awaitable<Attaching> Manager::attach_chat(fs::path dir, std::string chat, OpenParams params) {
  auto op = attach_keyed(Key::of_chat(std::move(chat)), std::move(dir), std::move(params));
  auto out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Attaching> Manager::attach_folder(fs::path dir, OpenParams params) {
  Key key = Key::of_folder(dir);
  auto op = attach_keyed(std::move(key), std::move(dir), std::move(params));
  auto out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Attaching> Manager::attach_keyed(Key key, std::optional<fs::path> dir, OpenParams params) {
  if (DISABLED.load() || closed_.load()) co_return std::string(kTurnedOff);
  const std::optional<std::chrono::milliseconds> idle =
      key.kind == Key::Kind::chat ? std::nullopt : std::optional<std::chrono::milliseconds>(idle_);
  auto locking = lock_.lock();
  auto guard = co_await std::move(locking);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto found = sessions_.find(key);
    if (found == sessions_.end() || found->second.handles.commands.closed()) {
      const std::uint16_t cols = clamp(params.cols, 2, kMaxCols), rows = clamp(params.rows, 2, kMaxRows);
      OpenParams sized{cols, rows, std::nullopt};
      auto opening = rt::spawn_blocking([sized, dir] { return open_in(sized, dir); });
      std::variant<Terminal, std::string> opened = co_await std::move(opening);
      if (auto* refused = std::get_if<std::string>(&opened)) co_return std::move(*refused);
      auto started = Session::start(std::move(std::get<Terminal>(opened)), rows, cols, idle, tasks_, ex_, timings_);
      if (auto* failed = std::get_if<std::string>(&started)) co_return "could not attach PTY handles: " + *failed;
      if (found != sessions_.end()) sessions_.erase(found);
      found = sessions_.emplace(key, Entry{text::uuid_v4(), std::move(std::get<Handles>(started))}).first;
      count_ = sessions_.size();
    }
    Entry& entry = found->second;
    auto [reply_tx, reply_rx] = rt::Oneshot<Attached>::channel();
    auto sending = entry.handles.commands.send(Attach{std::move(reply_tx)});
    bool sent = co_await std::move(sending);
    if (sent) {
      auto receiving = reply_rx.recv();
      Result<Attached> attached = co_await std::move(receiving);
      if (attached.ok())
        co_return std::unique_ptr<Attachment>(
            new Attachment(entry.id, entry.handles, std::move(attached).value(), weak_from_this()));
    }
    sessions_.erase(key);
    count_ = sessions_.size();
  }
  co_return std::string("the shell ended while attaching; try again");
}

rt::awaitable<std::optional<std::string>> Manager::end(std::string session_id, std::uint64_t attachment) {
  std::optional<Commands> commands;
  {
    auto locking = lock_.lock();
    auto guard = co_await std::move(locking);
    for (auto& [key, entry] : sessions_)
      if (entry.id == session_id) commands.emplace(entry.handles.commands);
  }
  if (!commands) co_return std::string("this terminal session has already ended");
  auto [ack_tx, ack_rx] = rt::Oneshot<std::monostate>::channel();
  auto sending = commands->send(End{attachment, std::move(ack_tx)});
  if (!co_await std::move(sending)) co_return std::string(kShellEnded);
  auto waiting = ack_rx.recv();
  auto acked = co_await std::move(waiting);
  if (!acked.ok()) co_return std::string("this terminal attachment was replaced");
  co_return std::nullopt;
}

rt::awaitable<void> Manager::end_chat(std::string chat) {
  std::optional<Entry> removed;
  {
    auto locking = lock_.lock();
    auto guard = co_await std::move(locking);
    auto found = sessions_.find(Key::of_chat(std::move(chat)));
    if (found == sessions_.end()) co_return;
    removed.emplace(std::move(found->second));
    sessions_.erase(found);
    count_ = sessions_.size();
  }
  auto [ack_tx, ack_rx] = rt::Oneshot<std::monostate>::channel();
  auto sending = removed->handles.commands.send(Close{std::move(ack_tx)});
  if (!co_await std::move(sending)) co_return;
  auto waiting = ack_rx.recv();
  co_await std::move(waiting);
}

rt::awaitable<void> Manager::shutdown() {
  closed_ = true;
  std::map<Key, Entry> all;
  {
    auto locking = lock_.lock();
    auto guard = co_await std::move(locking);
    all.swap(sessions_);
    count_ = 0;
  }
  for (auto& [key, entry] : all) {
    auto [ack_tx, ack_rx] = rt::Oneshot<std::monostate>::channel();
    auto sending = entry.handles.commands.send(Close{std::move(ack_tx)});
    if (!co_await std::move(sending)) continue;
    auto waiting = ack_rx.recv();
    co_await std::move(waiting);
  }
  auto stopping = tasks_.stop();
  co_await std::move(stopping);
}

}  // namespace qz::pty::persistent
