#include "daemon/ssh/conn.hpp"

// The message accessors are deprecated in favour of callbacks, but only a kept message can answer a channel
// open after a dial, so this file stays with messages throughout.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/ssh/channel.hpp"
#include "daemon/ssh/forward.hpp"
#include "daemon/ssh/session.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::ssh {

namespace {

constexpr std::string_view kConnTarget = "qz::ssh";
constexpr std::string_view kUnknownChannelRefused =
    "ssh: channel open refused: this build serves no channel of that type (forwarding to a Unix-domain socket "
    "is one)";
using Kind = ChannelEvent::Kind;
using Op = ChannelSink::Op;
using Clock = std::chrono::steady_clock;

struct Pending {
  Op op;
  std::string bytes;
  std::size_t off = 0;
  std::uint32_t code = 0;
  std::function<void(bool)> done;
};

class Loop;

// One channel as the connection thread keeps it.
struct ChanState {
  Loop* loop = nullptr;
  std::uint64_t id = 0;
  ssh_channel chan = nullptr;      // none while its open waits for an answer
  ssh_message open_msg = nullptr;  // the open waiting for an answer
  std::shared_ptr<Inbox> inbox;
  std::deque<Pending> ops;
  bool released = false;
  // The client's data the library still holds because the runner's queue was full: the client's end and
  // close wait behind it, so the process reads every byte before its input ends.
  bool holding = false;
  bool eof_pending = false;
  bool close_pending = false;
  // The last flush stopped at a shut window of the client's.
  bool window_shut = false;
  ssh_channel_callbacks_struct cb{};
};

struct Command {
  std::uint64_t id;
  Op op;
  std::string bytes;
  std::uint32_t code;
  std::function<void(bool)> done;
};

class Loop final : public Conn, public ChannelSink, public std::enable_shared_from_this<Loop> {
 public:
  Loop(std::shared_ptr<const Settings> settings, sys::Fd stream, ConnContext ctx,
       std::function<void(std::string)> on_end)
      : settings_(std::move(settings)), stream_(std::move(stream)), ctx_(std::move(ctx)), on_end_(std::move(on_end)) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  ~Loop() override {
    if (thread_.joinable()) thread_.detach();  // not reached: the owner joins first
  }

  void launch() {
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  void stop() override {
    stop_requested_ = true;
    wake();
  }

  void join() override {
    if (thread_.joinable()) thread_.join();
  }

  void note_client_bytes(std::size_t n) override { client_bytes_ += n; }

  void post(std::uint64_t id, Op op, std::string bytes, std::uint32_t code, std::function<void(bool)> done) override {
    {
      std::lock_guard l(m_);
      if (ended_) return;  // `done` goes unanswered: its waiter learns that nothing went out
      commands_.push_back(Command{id, op, std::move(bytes), code, std::move(done)});
    }
    wake();
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
  }

  static int on_wake(socket_t fd, int, void*) {
    std::uint64_t n;
    while (::read(fd, &n, sizeof n) > 0) {}
    return 0;
  }

  // ---- the thread

  void run() {
    std::string why = serve();
    std::vector<std::unique_ptr<ChanState>> chans;
    {
      std::lock_guard l(m_);
      ended_ = true;
      commands_.clear();
    }
    for (auto& [id, st] : chans_) chans.push_back(std::move(st));
    chans_.clear();
    by_chan_.clear();
    for (auto& st : chans) {
      st->inbox->end();
      if (st->chan) ssh_remove_channel_callbacks(st->chan, &st->cb);
      if (st->open_msg) ssh_message_free(st->open_msg);
      for (auto& p : st->ops)
        if (p.done) p.done(false);
    }
    if (event_) {
      if (session_) ssh_event_remove_session(event_, session_);
      if (wake_.valid()) ssh_event_remove_fd(event_, wake_.get());
      ssh_event_free(event_);
      event_ = nullptr;
    }
    if (session_) {
      ssh_disconnect(session_);
      ssh_free(session_);  // closes the library's end of the stream
      session_ = nullptr;
    }
    if (bind_) ssh_bind_free(bind_);
    bind_ = nullptr;
    on_end_(std::move(why));
  }

  std::string error_text() {
    const char* e = session_ ? ssh_get_error(session_) : nullptr;
    return e && *e ? std::string(e) : std::string("the stream ended");
  }

  std::string serve() {
    bind_ = ssh_bind_new();
    session_ = ssh_new();
    if (!bind_ || !session_) return "handshake: out of memory";
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(settings_->host_key->text().c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
      return "handshake: the host key does not load";
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns the key now
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BANNER, settings_->identification.c_str());
    if (ssh_bind_accept_fd(bind_, session_, stream_.get()) != SSH_OK) {
      const char* e = ssh_get_error(bind_);
      return "handshake: " + std::string(e ? e : "accept failed");
    }
    stream_.release();  // the session closes it
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_NONE | SSH_AUTH_METHOD_PUBLICKEY);
    // Answered as they arrive, inside the library's packet handling, so that a channel's requests and its
    // data reach the runner in the client's order.
    ssh_set_message_callback(session_, &Loop::on_message, this);
    // Without this hook the library answers a keep-alive probe itself, with success.
    session_cb_.userdata = this;
    session_cb_.global_request_function = &Loop::on_global_request;
    ssh_callbacks_init(&session_cb_);
    ssh_set_callbacks(session_, &session_cb_);
    std::uint64_t rekey_bytes = settings_->rekey_bytes;
    std::uint32_t rekey_time = settings_->rekey_seconds;
    ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_time);
    ssh_set_blocking(session_, 0);

    event_ = ssh_event_new();
    if (!event_) return "handshake: out of memory";
    int rc = ssh_handle_key_exchange(session_);
    if (ssh_event_add_session(event_, session_) != SSH_OK) return "handshake: " + error_text();
    ssh_event_add_fd(event_, wake_.get(), POLLIN, &Loop::on_wake, this);
    while (rc == SSH_AGAIN) {
      if (stop_requested_) return "handshake: stopped";
      if (ssh_event_dopoll(event_, -1) == SSH_ERROR) return "handshake: " + error_text();
      rc = ssh_handle_key_exchange(session_);
    }
    if (rc != SSH_OK) return "handshake: " + error_text();

    auto next_check = Clock::now() + settings_->keepalive_interval;
    std::uint64_t seen_bytes = client_bytes_.load();
    int misses = 0;
    for (;;) {
      auto now = Clock::now();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - now).count();
      if (work_waiting()) wait = 0;
      int rc = ssh_event_dopoll(event_, static_cast<int>(std::clamp<long long>(wait, 0, 60000)));
      if (rc == SSH_ERROR) return ended_reason();
      run_commands();
      flush_all();
      if (stop_requested_) return "stopped";
      if (ended_by_peer_) return why_;
      const int status = ssh_get_status(session_);
      if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(session_)) return ended_reason();
      if (Clock::now() >= next_check) {
        const std::uint64_t bytes = client_bytes_.load();
        if (bytes == seen_bytes) {
          if (++misses > settings_->keepalive_misses) return "keep-alive: the client stopped answering";
          ssh_send_keepalive(session_);
        } else {
          misses = 0;
          seen_bytes = bytes;
        }
        next_check = Clock::now() + settings_->keepalive_interval;
      }
    }
  }

  // The library polls the wake and the socket itself while it writes or reads a channel: a runner's post
  // made during such a poll finds its wake already taken, and a window the client widened there wakes
  // nothing later. What waits is looked at before the loop sleeps.
  bool work_waiting() {
    if (stop_requested_) return true;
    {
      std::lock_guard l(m_);
      if (!commands_.empty()) return true;
    }
    for (auto& [id, st] : chans_)
      if (st->window_shut && st->chan && ssh_channel_window_size(st->chan) > 0) return true;
    return false;
  }

  std::string ended_reason() {
    const char* e = ssh_get_error(session_);
    std::string text = e ? e : "";
    // A client that says goodbye, or closes its stream after its channels, ends without error.
    if (text.empty() || text.find("SSH_MSG_DISCONNECT") != std::string::npos) return "disconnected";
    if (text.find("Socket closed") != std::string::npos || text.find("Socket error: disconnected") != std::string::npos)
      return authenticated_ ? "disconnected" : text;
    return text;
  }

  // ---- messages: authentication, channel opens, channel and global requests

  static int on_message(ssh_session, ssh_message msg, void* user) {
    auto* self = static_cast<Loop*>(user);
    switch (ssh_message_type(msg)) {
      case SSH_REQUEST_AUTH: self->on_auth(msg); break;
      case SSH_REQUEST_SERVICE:
        if (std::string_view(ssh_message_service_service(msg)) == "ssh-userauth")
          ssh_message_service_reply_success(msg);
        else ssh_message_reply_default(msg);
        break;
      case SSH_REQUEST_CHANNEL_OPEN: self->on_open(msg); break;
      case SSH_REQUEST_CHANNEL: self->on_request(msg); break;
      default: ssh_message_reply_default(msg); break;
    }
    return 0;  // answered here; the library frees the message
  }

  // Every global request is refused (no forwarding from this machine back to the client, and keep-alive
  // probes get a failure like any other name).
  static void on_global_request(ssh_session, ssh_message msg, void*) { ssh_message_reply_default(msg); }

  void reject_auth(ssh_message msg) {
    ++rejections_;
    ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_NONE | SSH_AUTH_METHOD_PUBLICKEY);
    ssh_message_reply_default(msg);
  }

  void on_auth(ssh_message msg) {
    if (rejections_ >= settings_->max_auth_rejections) {
      why_ = "too many authentication failures";
      ended_by_peer_ = true;  // the loop disconnects once the library is out of its packet handling
      return;
    }
    switch (ssh_message_subtype(msg)) {
      case SSH_AUTH_METHOD_NONE:
        // The client connection under this stream was admitted by the transport already.
        authenticated_ = true;
        ssh_message_auth_reply_success(msg, 0);
        return;
      case SSH_AUTH_METHOD_PUBLICKEY: {
        const auto state = ssh_message_auth_publickey_state(msg);
        ssh_key key = ssh_message_auth_pubkey(msg);
        const char* type = key ? ssh_key_type_to_char(ssh_key_type(key)) : nullptr;
        const bool cert = type && std::string_view(type).find("-cert") != std::string_view::npos;
        if (state == SSH_PUBLICKEY_STATE_NONE && key) {
          ssh_message_auth_reply_pk_ok_simple(msg);
          return;
        }
        if (state == SSH_PUBLICKEY_STATE_VALID && !cert) {
          authenticated_ = true;
          ssh_message_auth_reply_success(msg, 0);
          return;
        }
        reject_auth(msg);
        return;
      }
      default: reject_auth(msg); return;
    }
  }

  ChanState& add_channel(std::shared_ptr<Inbox> inbox, std::uint64_t id) {
    auto st = std::make_unique<ChanState>();
    st->loop = this;
    st->id = id;
    st->inbox = std::move(inbox);
    auto& ref = *st;
    chans_[id] = std::move(st);
    return ref;
  }

  void attach(ChanState& st, ssh_channel chan) {
    st.chan = chan;
    by_chan_[chan] = st.id;
    st.cb = {};
    st.cb.userdata = &st;
    st.cb.channel_data_function = &Loop::on_data;
    st.cb.channel_eof_function = &Loop::on_eof;
    st.cb.channel_close_function = &Loop::on_close;
    st.cb.channel_signal_function = &Loop::on_signal;
    ssh_callbacks_init(&st.cb);
    ssh_set_channel_callbacks(chan, &st.cb);
  }

  void on_open(ssh_message msg) {
    if (!authenticated_) {
      ssh_message_reply_default(msg);
      return;
    }
    const int type = ssh_message_subtype(msg);
    if (type == SSH_CHANNEL_SESSION) {
      ssh_channel chan = ssh_message_channel_request_open_reply_accept(msg);
      if (!chan) return;
      const std::uint64_t id = ++next_id_;
      auto channel = std::make_shared<Channel>(id, shared_from_this());
      attach(add_channel(channel->inbox(), id), chan);
      ctx_.tasks->spawn(ctx_.ex, session::run(std::move(channel), ctx_.groups, ctx_.conn_id));
      return;
    }
    if (type == SSH_CHANNEL_DIRECT_TCPIP) {
      const char* host = ssh_message_channel_request_open_destination(msg);
      const int port = ssh_message_channel_request_open_destination_port(msg);
      // The library answers an open only while its message lives, so the dial happens here: loopback
      // answers at once unless a listener's backlog is full, which holds this connection up to the limit.
      auto dialled = forward::dial_direct_tcpip(host ? host : "", static_cast<std::uint32_t>(port), ctx_);
      if (!dialled) {
        ssh_message_reply_default(msg);
        return;
      }
      ssh_channel chan = ssh_message_channel_request_open_reply_accept(msg);
      if (!chan) return;
      const std::uint64_t id = ++next_id_;
      auto channel = std::make_shared<Channel>(id, shared_from_this());
      attach(add_channel(channel->inbox(), id), chan);
      forward::pump(std::move(channel), std::move(*dialled), host ? host : "", static_cast<std::uint32_t>(port), ctx_);
      return;
    }
    // The library keeps neither the name nor the fields of a type it does not know, forwarding to a
    // Unix-domain socket among them: such an open cannot be served, and is refused at once.
    if (type == SSH_CHANNEL_UNKNOWN)
      log::info(kConnTarget, std::string(kUnknownChannelRefused), {log::kv("conn_id", ctx_.conn_id)});
    // x11, forwarded-tcpip, agent and unknown types
    ssh_message_reply_default(msg);
  }

  void push(ssh_channel chan, ChannelEvent ev) {
    auto it = by_chan_.find(chan);
    if (it == by_chan_.end()) return;
    auto st = chans_.find(it->second);
    if (st != chans_.end()) st->second->inbox->push(std::move(ev));
  }

  void on_request(ssh_message msg) {
    ssh_channel chan = ssh_message_channel_request_channel(msg);
    const bool ours = by_chan_.count(chan) != 0;
    ChannelEvent ev;
    bool ok = true;
    bool queue = true;
    switch (ssh_message_subtype(msg)) {
      case SSH_CHANNEL_REQUEST_PTY: {
        ev.kind = Kind::pty_request;
        const char* term = ssh_message_channel_request_pty_term(msg);
        ev.name = term ? term : "";
        ev.cols = static_cast<std::uint32_t>(ssh_message_channel_request_pty_width(msg));
        ev.rows = static_cast<std::uint32_t>(ssh_message_channel_request_pty_height(msg));
        ev.px_width = static_cast<std::uint32_t>(ssh_message_channel_request_pty_pxwidth(msg));
        ev.px_height = static_cast<std::uint32_t>(ssh_message_channel_request_pty_pxheight(msg));
        break;
      }
      case SSH_CHANNEL_REQUEST_ENV: {
        ev.kind = Kind::env;
        const char* n = ssh_message_channel_request_env_name(msg);
        const char* v = ssh_message_channel_request_env_value(msg);
        ev.name = n ? n : "";
        ev.value = v ? v : "";
        break;
      }
      case SSH_CHANNEL_REQUEST_SHELL: ev.kind = Kind::shell; break;
      case SSH_CHANNEL_REQUEST_EXEC: {
        ev.kind = Kind::exec;
        const char* c = ssh_message_channel_request_command(msg);
        ev.bytes = c ? c : "";
        break;
      }
      case SSH_CHANNEL_REQUEST_SUBSYSTEM: {
        ev.kind = Kind::subsystem;
        const char* s = ssh_message_channel_request_subsystem(msg);
        ev.name = s ? s : "";
        if (ev.name != "sftp") {
          ok = false;
        } else if (!session::sftp_server()) {
          log::warn(kConnTarget, "ssh: no sftp-server on this machine", {log::kv("conn_id", ctx_.conn_id)});
          ok = false;
        }
        break;
      }
      case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
        ev.kind = Kind::window_change;
        ev.cols = static_cast<std::uint32_t>(ssh_message_channel_request_pty_width(msg));
        ev.rows = static_cast<std::uint32_t>(ssh_message_channel_request_pty_height(msg));
        ev.px_width = static_cast<std::uint32_t>(ssh_message_channel_request_pty_pxwidth(msg));
        ev.px_height = static_cast<std::uint32_t>(ssh_message_channel_request_pty_pxheight(msg));
        break;
      case SSH_CHANNEL_REQUEST_X11:
        ev.kind = Kind::x11_request;
        ok = false;
        break;
      default:
        ok = false;
        queue = false;
        break;
    }
    if (ours && queue) push(chan, std::move(ev));
    if (ok && ours) ssh_message_channel_request_reply_success(msg);
    else ssh_message_reply_default(msg);
  }

  // ---- channel callbacks (on this thread, inside the library's packet handling)

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* user) {
    auto* st = static_cast<ChanState*>(user);
    // Room is judged on what the runner has not taken yet; what stays here holds the client's window back.
    if (!is_stderr && (st->holding || full(*st))) {
      st->holding = true;
      return 0;
    }
    ChannelEvent ev;
    ev.kind = is_stderr ? Kind::extended_data : Kind::data;
    if (is_stderr) ev.code = 1;
    ev.bytes.assign(static_cast<const char*>(data), len);
    st->inbox->push(std::move(ev));
    return static_cast<int>(len);
  }

  static void on_eof(ssh_session, ssh_channel, void* user) {
    auto* st = static_cast<ChanState*>(user);
    if (st->holding) st->eof_pending = true;
    else st->inbox->push(ChannelEvent::of(Kind::eof));
  }

  static void on_close(ssh_session, ssh_channel, void* user) {
    auto* st = static_cast<ChanState*>(user);
    if (st->holding) st->close_pending = true;
    else push_close(*st);
  }

  static void on_signal(ssh_session, ssh_channel, const char* sig, void* user) {
    ChannelEvent ev;
    ev.kind = Kind::signal;
    ev.name = sig ? sig : "";
    static_cast<ChanState*>(user)->inbox->push(std::move(ev));
  }

  // ---- the runners' sends

  void run_commands() {
    std::vector<Command> cmds;
    {
      std::lock_guard l(m_);
      cmds.swap(commands_);
    }
    for (auto& c : cmds) {
      auto it = chans_.find(c.id);
      if (it == chans_.end()) continue;  // `done` goes unanswered
      ChanState& st = *it->second;
      if (c.op == Op::resume) {
        resume(st);
        continue;
      }
      st.ops.push_back(Pending{c.op, std::move(c.bytes), 0, c.code, std::move(c.done)});
    }
  }

  void resume(ChanState& st) {
    if (!st.chan) return;
    char buf[32768];
    for (;;) {
      if (full(st)) return;  // the runner's next take asks again
      int n = ssh_channel_read_nonblocking(st.chan, buf, sizeof buf, 0);
      if (n <= 0) break;
      ChannelEvent ev;
      ev.kind = Kind::data;
      ev.bytes.assign(buf, static_cast<std::size_t>(n));
      st.inbox->push(std::move(ev));
    }
    st.holding = false;
    if (std::exchange(st.eof_pending, false)) st.inbox->push(ChannelEvent::of(Kind::eof));
    if (std::exchange(st.close_pending, false)) push_close(st);
  }

  // Whether the runner's queue has no room; when so, marks the channel stalled so that the runner's next
  // take asks for a resume. The room is judged again after the mark: a take between the first look and
  // the mark did not see it, and must not leave the channel stalled with room.
  static bool full(ChanState& st) {
    if (st.inbox->data_bytes() < Channel::kQueuedDataLimit) return false;
    st.inbox->stalled = true;
    return st.inbox->data_bytes() >= Channel::kQueuedDataLimit;
  }

  static void push_close(ChanState& st) {
    st.inbox->push(ChannelEvent::of(Kind::close));
    st.inbox->end();
  }

  void flush_all() {
    std::vector<std::uint64_t> gone;
    for (auto& [id, st] : chans_) {
      flush(*st);
      if (st->released) gone.push_back(id);
    }
    for (auto id : gone) {
      auto it = chans_.find(id);
      if (it->second->chan) by_chan_.erase(it->second->chan);
      chans_.erase(it);
    }
  }

  void flush(ChanState& st) {
    st.window_shut = false;
    while (!st.ops.empty() && !st.released) {
      Pending& p = st.ops.front();
      if (p.op == Op::write || p.op == Op::write_stderr) {
        if (!st.chan || !ssh_channel_is_open(st.chan)) {
          finish_front(st, false);
          continue;
        }
        const std::uint32_t window = ssh_channel_window_size(st.chan);
        if (window == 0) {
          st.window_shut = true;  // the client's window adjust wakes the poll, or work_waiting() sees it
          return;
        }
        const std::size_t left = p.bytes.size() - p.off;
        const auto len = static_cast<std::uint32_t>(std::min<std::size_t>({left, window, 1u << 20}));
        int n = p.op == Op::write ? ssh_channel_write(st.chan, p.bytes.data() + p.off, len)
                                  : ssh_channel_write_stderr(st.chan, p.bytes.data() + p.off, len);
        if (n == SSH_ERROR) {
          finish_front(st, false);
          continue;
        }
        if (n <= 0) return;
        p.off += static_cast<std::size_t>(n);
        if (p.off >= p.bytes.size()) finish_front(st, true);
        continue;
      }
      bool ok = true;
      switch (p.op) {
        case Op::eof:
          if (st.chan) ok = ssh_channel_send_eof(st.chan) == SSH_OK;
          break;
        case Op::exit_status:
          if (st.chan) ok = ssh_channel_request_send_exit_status(st.chan, static_cast<int>(p.code)) == SSH_OK;
          break;
        case Op::exit_signal:
          if (st.chan) ok = ssh_channel_request_send_exit_signal(st.chan, p.bytes.c_str(), 0, "", "") == SSH_OK;
          break;
        case Op::close:
          if (st.chan && ssh_channel_is_open(st.chan)) ok = ssh_channel_close(st.chan) == SSH_OK;
          break;
        case Op::accept:
          if (st.open_msg) {
            ssh_channel chan = ssh_message_channel_request_open_reply_accept(st.open_msg);
            ssh_message_free(st.open_msg);
            st.open_msg = nullptr;
            if (chan) attach(st, chan);
            ok = chan != nullptr;
          }
          break;
        case Op::refuse:
          if (st.open_msg) {
            ssh_message_reply_default(st.open_msg);
            ssh_message_free(st.open_msg);
            st.open_msg = nullptr;
          }
          break;
        case Op::release: release(st); break;
        default: break;
      }
      finish_front(st, ok);
    }
  }

  void finish_front(ChanState& st, bool ok) {
    auto done = std::move(st.ops.front().done);
    st.ops.pop_front();
    if (done) done(ok);
  }

  void release(ChanState& st) {
    st.released = true;
    st.inbox->end();
    if (st.open_msg) {
      ssh_message_reply_default(st.open_msg);  // an open nobody answered is refused
      ssh_message_free(st.open_msg);
      st.open_msg = nullptr;
    }
    if (st.chan) {
      ssh_remove_channel_callbacks(st.chan, &st.cb);
      ssh_channel_free(st.chan);  // closes it first when it is still open
    }
    for (std::size_t i = 1; i < st.ops.size(); ++i)
      if (st.ops[i].done) st.ops[i].done(false);
    if (st.ops.size() > 1) st.ops.erase(st.ops.begin() + 1, st.ops.end());
  }

  std::shared_ptr<const Settings> settings_;
  sys::Fd stream_;
  ConnContext ctx_;
  std::function<void(std::string)> on_end_;
  sys::Fd wake_;
  std::thread thread_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint64_t> client_bytes_{0};

  std::mutex m_;
  std::vector<Command> commands_;
  bool ended_ = false;

  // the thread's own
  ssh_bind bind_ = nullptr;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_callbacks_struct session_cb_{};
  std::map<std::uint64_t, std::unique_ptr<ChanState>> chans_;
  std::map<ssh_channel, std::uint64_t> by_chan_;
  std::uint64_t next_id_ = 0;
  bool authenticated_ = false;
  int rejections_ = 0;
  bool ended_by_peer_ = false;
  std::string why_;
};

}  // namespace

std::shared_ptr<Conn> Conn::start(std::shared_ptr<const Settings> settings, sys::Fd stream, ConnContext ctx,
                                  std::function<void(std::string)> on_end) {
  auto loop = std::make_shared<Loop>(std::move(settings), std::move(stream), std::move(ctx), std::move(on_end));
  loop->launch();
  return loop;
}

}  // namespace qz::ssh
