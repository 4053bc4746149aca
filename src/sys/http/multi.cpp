// The runtime's driver: one libcurl multi handle per io_context (an Asio service of it), on a strand of
// that context. libcurl says which sockets to wait on and when its timer is due; each socket is watched
// by a descriptor on the strand, and every call into libcurl, every callback out of it (and so every
// sink) runs on that strand, one at a time.
//
// A waiter is answered by posting, never inline. Cancellation and stops reach the strand by posting too; a
// transfer that is no longer in the table has already been answered, so each is answered exactly once.

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <map>
#include <memory>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "support/log.hpp"
#include "support/rt/detail/core.hpp"
#include "support/rt/detail/wait.hpp"
#include "sys/http.hpp"
#include "sys/http/exchange.hpp"

namespace qz::sys::http {

namespace {

namespace asio = boost::asio;
using rt::detail::error_code;
using DoneSig = void(error_code);
using Waiter = rt::detail::Waiter<DoneSig>;
using detail::curl;
using Strand = asio::strand<asio::io_context::executor_type>;

// A socket libcurl waits on.
struct Watch {
  explicit Watch(const Strand& strand) : descriptor(strand) {}
  asio::posix::stream_descriptor descriptor;
  int want = 0;          // CURL_POLL_IN and CURL_POLL_OUT bits
  bool reading = false;  // a wait for readable is armed
  bool writing = false;
  bool gone = false;  // let go: its armed waits end with nothing to do
};

class Multi;

// Posts a request's stop to the strand. The exchange is marked first: a stop that comes before the
// exchange reaches the table is seen when it does.
struct StopPost {
  std::weak_ptr<Multi> multi;
  detail::Exchange* exchange;
  std::uint64_t id;
  void operator()() const;
};

struct Transfer {
  std::uint64_t id = 0;
  std::shared_ptr<detail::Exchange> exchange;
  Waiter waiter;
  // Declared after the exchange it points to, so it goes first.
  std::unique_ptr<std::stop_callback<StopPost>> stop;
};

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(asio::io_context& ctx) : strand_(asio::make_strand(ctx)), timer_(strand_) {
    if (!detail::load_libcurl().ok()) return;
    // libcurl opens a wake-up pair for the handle without close-on-exec.
    auto before = detail::open_descriptors();
    multi_ = curl().multi_init();
    detail::close_on_exec_since(before);
    if (multi_ == nullptr) return;
    curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::socket_callback);
    curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::timer_callback);
    curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  bool usable() const { return multi_ != nullptr; }

  // From the awaiting task, which owns the waiter's cancellation slot.
  void start(std::shared_ptr<detail::Exchange> exchange, Waiter w) {
    rt::detail::hook_cancel(w, shared_from_this());
    auto t = std::make_unique<Transfer>();
    t->id = w.id;
    t->exchange = std::move(exchange);
    t->waiter = std::move(w);
    if (t->exchange->stop_token().stop_possible())
      t->stop = std::make_unique<std::stop_callback<StopPost>>(t->exchange->stop_token(),
                                                               StopPost{weak_from_this(), t->exchange.get(), t->id});
    asio::post(strand_, [self = shared_from_this(), t = std::move(t)]() mutable { self->add(std::move(t)); });
  }

  // From a cancellation slot, on the cancelling task's strand.
  void cancel_waiter(std::uint64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] { self->end_by_id(id, true); });
  }

  void post_stop(std::uint64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] { self->end_by_id(id, false); });
  }

  // The io_context is going and no thread runs it any more: every transfer is dropped unanswered (its
  // task is gone with the runtime), then the handle and its connections.
  void shutdown() {
    closed_ = true;
    auto transfers = std::move(transfers_);
    transfers_.clear();
    for (auto& [exchange, t] : transfers) {
      if (multi_ != nullptr) curl().multi_remove_handle(multi_, exchange->easy());
      t->stop.reset();
      t->exchange->drop_sink();
    }
    transfers.clear();
    error_code ignored;
    timer_.cancel(ignored);
    if (multi_ != nullptr) curl().multi_cleanup(std::exchange(multi_, nullptr));
    for (auto& [fd, w] : watches_) let_go(*w);
    watches_.clear();
  }

 private:
  void add(std::unique_ptr<Transfer> t) {
    if (closed_) return;
    detail::Exchange* exchange = t->exchange.get();
    if (exchange->stopped()) {
      exchange->ended(CURLE_ABORTED_BY_CALLBACK);
      answer(std::move(t), error_code());
      return;
    }
    CURL* easy = exchange->easy();
    exchange->on_resume([weak = weak_from_this(), id = t->id] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self, id] { self->resume_by_id(id); });
    });
    curl().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::close_callback);
    curl().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    auto& slot = transfers_[exchange];
    slot = std::move(t);
    if (CURLMcode mc = curl().multi_add_handle(multi_, easy); mc != CURLM_OK) {
      auto failed = std::move(slot);
      transfers_.erase(exchange);
      exchange->failed(Error(std::string("libcurl could not start the exchange: ") + curl().multi_strerror(mc)));
      answer(std::move(failed), error_code());
    }
  }

  // Ends a transfer still in the table: cancelled (the await throws operation_aborted) or stopped.
  void end_by_id(std::uint64_t id, bool cancelled) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->second->id != id) continue;
      auto t = std::move(it->second);
      transfers_.erase(it);
      curl().multi_remove_handle(multi_, t->exchange->easy());
      if (!cancelled) {
        t->exchange->stop();
        t->exchange->ended(CURLE_ABORTED_BY_CALLBACK);
      }
      answer(std::move(t), cancelled ? rt::detail::aborted() : error_code());
      return;
    }
  }

  // Takes up reading a transfer its window paused, unless it has ended meanwhile. libcurl may hand over
  // what it kept back, and the transfer may end, right here.
  void resume_by_id(std::uint64_t id) {
    if (multi_ == nullptr) return;
    CURL* easy = nullptr;
    for (const auto& [exchange, t] : transfers_)
      if (t->id == id) easy = exchange->easy();
    if (easy == nullptr) return;
    curl().easy_pause(easy, CURLPAUSE_CONT);
    hand_over_reads();
    finish_done();
  }

  void answer(std::unique_ptr<Transfer> t, error_code ec) {
    t->stop.reset();
    t->exchange->drop_sink();
    rt::detail::complete(std::move(t->waiter), ec);
  }

  void act(curl_socket_t fd, int select) {
    if (multi_ == nullptr) return;
    int running = 0;
    curl().multi_socket_action(multi_, fd, select, &running);
    hand_over_reads();
    finish_done();
  }

  // Hands each transfer's last read to its sink, pausing the ones whose window is full; one the sink
  // refused ends as stopped.
  void hand_over_reads() {
    std::vector<std::uint64_t> refused;
    for (const auto& [exchange, t] : transfers_) {
      switch (exchange->flush()) {
        case detail::Exchange::Flush::pause: curl().easy_pause(exchange->easy(), CURLPAUSE_RECV); break;
        case detail::Exchange::Flush::refused: refused.push_back(t->id); break;
        case detail::Exchange::Flush::none:
        case detail::Exchange::Flush::taken: break;
      }
    }
    for (std::uint64_t id : refused) end_by_id(id, false);
  }

  // Answers the transfers libcurl reports done.
  void finish_done() {
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      char* exchange = nullptr;
      curl().easy_getinfo(easy, CURLINFO_PRIVATE, &exchange);
      auto it = transfers_.find(reinterpret_cast<detail::Exchange*>(exchange));
      curl().multi_remove_handle(multi_, easy);
      if (it == transfers_.end()) continue;
      auto t = std::move(it->second);
      transfers_.erase(it);
      t->exchange->ended(code);
      answer(std::move(t), error_code());
    }
  }

  void watch(curl_socket_t fd, int what) {
    auto it = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // libcurl says so before it closes the socket: its number may come back as another socket.
      if (it != watches_.end()) {
        let_go(*it->second);
        watches_.erase(it);
      }
      return;
    }
    std::shared_ptr<Watch> w;
    if (it == watches_.end()) {
      // libcurl's own descriptors (a name lookup's pair) come without close-on-exec.
      detail::close_on_exec(fd);
      w = std::make_shared<Watch>(strand_);
      error_code ec;
      w->descriptor.assign(fd, ec);
      if (ec) {
        log::warn("qz::sys::http", "cannot watch a socket", {log::kv("error", ec.message())});
        asio::post(strand_, [self = shared_from_this(), fd] { self->act(fd, CURL_CSELECT_ERR); });
        return;
      }
      watches_.emplace(fd, w);
    } else {
      w = it->second;
    }
    w->want = what;
    if ((what & CURL_POLL_IN) != 0) arm(fd, w, true);
    if ((what & CURL_POLL_OUT) != 0) arm(fd, w, false);
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w, bool read) {
    bool& armed = read ? w->reading : w->writing;
    if (armed) return;
    armed = true;
    auto wait = read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    w->descriptor.async_wait(wait, [weak = weak_from_this(), w, fd, read](error_code ec) {
      (read ? w->reading : w->writing) = false;
      if (w->gone || ec == asio::error::operation_aborted) return;
      auto self = weak.lock();
      if (!self) return;
      const int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
      if ((w->want & flag) == 0) return;
      self->act(fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
      if (!w->gone && (w->want & flag) != 0) self->arm(fd, w, read);
    });
  }

  void let_go(Watch& w) {
    w.gone = true;
    w.descriptor.release();  // deregisters it; the socket stays libcurl's to close
  }

  void set_timer(long ms) {
    if (ms < 0) {
      error_code ignored;
      timer_.cancel(ignored);
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  static int socket_callback(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Multi*>(self)->watch(fd, what);
    return 0;
  }
  static int timer_callback(CURLM*, long ms, void* self) {
    static_cast<Multi*>(self)->set_timer(ms);
    return 0;
  }
  // A socket closed without a removal first is let go before its number can come back.
  static int close_callback(void* self, curl_socket_t fd) {
    auto* multi = static_cast<Multi*>(self);
    if (auto it = multi->watches_.find(fd); it != multi->watches_.end()) {
      multi->let_go(*it->second);
      multi->watches_.erase(it);
    }
    return ::close(fd);
  }

  Strand strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  bool closed_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::map<detail::Exchange*, std::unique_ptr<Transfer>> transfers_;
};

void StopPost::operator()() const {
  exchange->stop();
  if (auto m = multi.lock()) m->post_stop(id);
}

// Holds the io_context's multi handle.
class Service : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Service(asio::io_context& ctx) : asio::execution_context::service(ctx) {
    // The services of descriptors and timers are made before this one, so that they outlive it: its
    // shutdown still lets descriptors go and cancels its timer.
    asio::posix::stream_descriptor first(ctx);
    multi_ = std::make_shared<Multi>(ctx);
  }
  void shutdown() override { multi_->shutdown(); }
  const std::shared_ptr<Multi>& multi() const { return multi_; }

 private:
  std::shared_ptr<Multi> multi_;
};

Result<std::shared_ptr<Multi>> multi_of(const rt::Executor& ex) {
  if (rt::detail::core_of(ex) == nullptr)
    return Error(ErrorKind::unavailable, "the HTTP client runs on the runtime's workers only");
  // The context of the runtime's workers is its io_context.
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto& service = asio::use_service<Service>(io);
  if (!service.multi()->usable()) return Error("libcurl gave no multi handle");
  return service.multi();
}

// The awaitable of one exchange on the multi handle; made outside coroutine frames (GCC 12 mishandles
// captures made inside them).
auto run_on(std::shared_ptr<Multi> multi, std::shared_ptr<detail::Exchange> exchange) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, DoneSig>(
      [multi = std::move(multi), exchange = std::move(exchange)](auto handler) mutable {
        multi->start(std::move(exchange), rt::detail::make_waiter<DoneSig>(std::move(handler)));
      },
      asio::use_awaitable);
}

rt::awaitable<Result<std::shared_ptr<detail::Exchange>>> run(Request request, std::optional<StreamSink> sink) {
  auto made = detail::Exchange::make(std::move(request), std::move(sink));
  if (!made.ok()) co_return std::move(made).error();
  std::shared_ptr<detail::Exchange> exchange = std::move(made).value();
  auto ex = co_await asio::this_coro::executor;
  auto multi = multi_of(ex);
  if (!multi.ok()) co_return std::move(multi).error();
  auto op = run_on(std::move(multi).value(), exchange);
  co_await std::move(op);
  co_return exchange;
}

}  // namespace

rt::awaitable<Result<Response>> send(Request request) {
  auto running = run(std::move(request), std::nullopt);
  auto ran = co_await std::move(running);
  if (!ran.ok()) co_return std::move(ran).error();
  co_return ran.value()->response();
}

rt::awaitable<Result<StreamEnd>> stream(Request request, StreamSink sink) {
  auto running = run(std::move(request), std::move(sink));
  auto ran = co_await std::move(running);
  if (!ran.ok()) co_return std::move(ran).error();
  co_return ran.value()->stream_end();
}

}  // namespace qz::sys::http
