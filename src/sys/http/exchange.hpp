#pragma once
// One exchange's libcurl easy handle, set up from its request, and what it comes to. Both drivers (the
// runtime's shared multi handle, and the blocking one) run it; neither touches the handle while the other
// could. Not thread-safe: the driver that runs it owns it until the transfer has ended.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/http.hpp"
#include "sys/http/libcurl.hpp"

namespace qz::sys::http::detail {

// Sets close-on-exec on every descriptor opened after `before` was listed (libcurl opens some of its own
// without it). Another thread's descriptor opened meanwhile gets it too, which every descriptor of this
// process should have anyway. A descriptor is known by its number and the file it holds: another thread
// may close a number listed in `before` and libcurl be given it again.
struct OpenDescriptor {
  int fd;
  dev_t dev;
  ino_t ino;
  auto operator<=>(const OpenDescriptor&) const = default;
};
std::vector<OpenDescriptor> open_descriptors();
void close_on_exec_since(const std::vector<OpenDescriptor>& before);
void close_on_exec(int fd);

class Exchange {
 public:
  // `sink` set: the body goes there as it arrives; otherwise it is kept whole. Bad input (a method or a
  // header that cannot be sent) is an error of kind invalid_params, and nothing is sent.
  static Result<std::unique_ptr<Exchange>> make(Request request, std::optional<StreamSink> sink);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* easy() const { return easy_; }
  // The stop the request carries (for the driver to watch).
  const std::stop_token& stop_token() const { return stop_; }

  // Ends the exchange as stopped from now on: the next piece of it aborts. Any thread.
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // The driver's account of the end: libcurl's result (the status is read from the handle), or a
  // failure of the driver itself.
  void ended(CURLcode code);
  void failed(Error error);
  // Lets go of the sink (and what its callbacks hold).
  void drop_sink();
  // What take() gathered from the last read, handed to the sink (the driver calls it once libcurl has
  // returned): none, taken, taken and the window asks to pause reading (curl_easy_pause), or refused (the
  // exchange is stopped, and the driver ends it).
  enum class Flush { none, taken, pause, refused };
  Flush flush();
  // How the driver takes up reading again after the sink's window paused it (on the driver's thread:
  // curl_easy_pause). Without one the window never pauses the exchange.
  void on_resume(std::function<void()> resume);

  Result<Response> response();
  Result<StreamEnd> stream_end();

 private:
  Exchange() = default;
  static std::size_t on_data(char* data, std::size_t size, std::size_t n, void* self);
  std::size_t take(char* data, std::size_t len);
  Error transport_error() const;
  long status() const;

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_out_;
  std::string body_in_;                          // the whole body, without a sink
  std::string read_;                             // what the sink is handed at the next flush
  std::size_t read_size_ = CURL_MAX_WRITE_SIZE;  // the most one read brings
  std::optional<StreamSink> sink_;
  bool status_told_ = false;
  std::stop_token stop_;
  std::atomic<bool> stopped_{false};
  std::optional<CURLcode> code_;
  std::optional<Error> failure_;
  char detail_[CURL_ERROR_SIZE] = {0};
};

}  // namespace qz::sys::http::detail
