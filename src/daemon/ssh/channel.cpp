#include "daemon/ssh/channel.hpp"

#include "support/rt/oneshot.hpp"
#include "support/rt/sync.hpp"

namespace qz::ssh {

using Kind = ChannelEvent::Kind;

Inbox::Inbox() : ready_(std::make_unique<rt::Notify>()) {}
Inbox::~Inbox() = default;

void Inbox::push(ChannelEvent ev) {
  {
    std::lock_guard l(m_);
    if (ended_) return;
    if (ev.kind == Kind::data) data_bytes_ += ev.bytes.size();
    q_.push_back(std::move(ev));
  }
  ready_->notify_one();
}

void Inbox::end() {
  {
    std::lock_guard l(m_);
    ended_ = true;
  }
  ready_->notify_one();
}

bool Inbox::ended() const {
  std::lock_guard l(m_);
  return ended_;
}

std::optional<ChannelEvent> Inbox::try_next() {
  std::lock_guard l(m_);
  if (q_.empty()) return std::nullopt;
  ChannelEvent ev = std::move(q_.front());
  q_.pop_front();
  if (ev.kind == Kind::data) data_bytes_ -= ev.bytes.size();
  return ev;
}

rt::awaitable<std::optional<ChannelEvent>> Inbox::next() {
  for (;;) {
    if (auto ev = try_next()) co_return ev;
    if (ended()) {
      // What was pushed between the two looks still comes first.
      if (auto ev = try_next()) co_return ev;
      co_return std::nullopt;
    }
    co_await ready_->notified();
  }
}

Channel::Channel(std::uint64_t id, std::shared_ptr<ChannelSink> sink)
    : id_(id), sink_(std::move(sink)), inbox_(std::make_shared<Inbox>()) {}

Channel::~Channel() {
  inbox_->end();
  sink_->post(id_, ChannelSink::Op::release, {}, 0, nullptr);
}

rt::awaitable<std::optional<ChannelEvent>> Channel::next() {
  auto op = inbox_->next();
  std::optional<ChannelEvent> ev = co_await std::move(op);
  if (ev && ev->kind == Kind::data && inbox_->stalled.load() && inbox_->data_bytes() < kQueuedDataLimit) {
    inbox_->stalled = false;
    sink_->post(id_, ChannelSink::Op::resume, {}, 0, nullptr);
  }
  co_return ev;
}

rt::awaitable<bool> Channel::send_data(std::string bytes, ChannelSink::Op op) {
  if (bytes.empty()) co_return true;
  auto [tx, rx] = rt::Oneshot<bool>::channel();
  auto sender = std::make_shared<rt::Oneshot<bool>::Sender>(std::move(tx));
  sink_->post(id_, op, std::move(bytes), 0, [sender](bool ok) { sender->send(ok); });
  auto wait = rx.recv();
  Result<bool> sent = co_await std::move(wait);
  co_return sent.ok() && *sent;
}

rt::awaitable<bool> Channel::write(std::string bytes) { return send_data(std::move(bytes), ChannelSink::Op::write); }
rt::awaitable<bool> Channel::write_stderr(std::string bytes) {
  return send_data(std::move(bytes), ChannelSink::Op::write_stderr);
}

void Channel::send_eof() { sink_->post(id_, ChannelSink::Op::eof, {}, 0, nullptr); }
void Channel::send_exit_status(std::uint32_t code) {
  sink_->post(id_, ChannelSink::Op::exit_status, {}, code, nullptr);
}
void Channel::send_exit_signal(std::string name) {
  sink_->post(id_, ChannelSink::Op::exit_signal, std::move(name), 0, nullptr);
}
void Channel::send_close() { sink_->post(id_, ChannelSink::Op::close, {}, 0, nullptr); }

rt::awaitable<bool> Channel::accept() {
  auto [tx, rx] = rt::Oneshot<bool>::channel();
  auto sender = std::make_shared<rt::Oneshot<bool>::Sender>(std::move(tx));
  sink_->post(id_, ChannelSink::Op::accept, {}, 0, [sender](bool ok) { sender->send(ok); });
  auto wait = rx.recv();
  Result<bool> answered = co_await std::move(wait);
  co_return answered.ok() && *answered;
}

void Channel::refuse() { sink_->post(id_, ChannelSink::Op::refuse, {}, 0, nullptr); }

}  // namespace qz::ssh
