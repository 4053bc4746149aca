// The blocking driver: one exchange on a multi handle of its own, run on the calling thread. A multi
// handle rather than curl_easy_perform: the wake-up pair libcurl opens for it can be made close-on-exec
// here, and a stop wakes the wait at once.

#include <stop_token>

#include "support/rt/detail/core.hpp"
#include "sys/http.hpp"
#include "sys/http/exchange.hpp"

namespace qz::sys::http {

namespace {

using detail::curl;

class OwnMulti {
 public:
  OwnMulti() {
    auto before = detail::open_descriptors();
    multi_ = curl().multi_init();
    detail::close_on_exec_since(before);
  }
  ~OwnMulti() {
    if (multi_ != nullptr) curl().multi_cleanup(multi_);
  }
  OwnMulti(const OwnMulti&) = delete;
  OwnMulti& operator=(const OwnMulti&) = delete;
  CURLM* get() const { return multi_; }

 private:
  CURLM* multi_ = nullptr;
};

// Runs the exchange to its end, or until the driver itself fails (the exchange then holds why).
void run(detail::Exchange& e) {
  OwnMulti multi;
  if (multi.get() == nullptr) {
    e.failed(Error("libcurl gave no multi handle"));
    return;
  }
  if (CURLMcode mc = curl().multi_add_handle(multi.get(), e.easy()); mc != CURLM_OK) {
    e.failed(Error(std::string("libcurl could not start the exchange: ") + curl().multi_strerror(mc)));
    return;
  }
  std::optional<CURLcode> code;
  {
    std::stop_callback wake(e.stop_token(), [&] {
      e.stop();
      curl().multi_wakeup(multi.get());
    });
    for (;;) {
      if (e.stopped()) break;
      int running = 0;
      CURLMcode mc = curl().multi_perform(multi.get(), &running);
      int left = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      if (mc != CURLM_OK) {
        e.failed(Error(ErrorKind::io, std::string("libcurl failed: ") + curl().multi_strerror(mc)));
        break;
      }
      if (code || running == 0) break;
      // The wait's own limit only bounds how long a missed wake-up could go unnoticed.
      curl().multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  curl().multi_remove_handle(multi.get(), e.easy());
  e.ended(code.value_or(CURLE_ABORTED_BY_CALLBACK));
}

}  // namespace

Result<Response> send_blocking(const Request& request) {
  rt::detail::forbid_on_worker("sys::http::send_blocking");
  auto made = detail::Exchange::make(request, std::nullopt);
  if (!made.ok()) return std::move(made).error();
  auto& e = *made.value();
  run(e);
  e.drop_sink();
  return e.response();
}

}  // namespace qz::sys::http
