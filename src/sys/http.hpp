#pragma once
// The HTTP(S) client of every outside call the process makes, on libcurl.
//
// On the runtime (send, stream) every exchange of one runtime shares one multi handle, driven by the
// runtime's workers: libcurl's sockets wait on the io_context, its timer is a steady timer there, and all
// of libcurl's work for them runs on one strand. Plain threads that live outside the runtime (the crash
// reporter, tests) use send_blocking, which sets up the exchange the same way and drives it on the calling
// thread.
//
// Every exchange: its sockets are close-on-exec (and so are the descriptors libcurl opens for itself, as
// soon as they show); no proxy unless the request asks for the environment's; redirects refused (a 3xx is
// the answer) unless the request follows them; the URL and any redirect limited to the request's schemes;
// TLS peers verified against the system's authorities or the request's own file. A transport failure is an
// error of kind timeout for a time limit, unavailable when no connection could be made (refused, host not
// resolved) and io otherwise, worded by libcurl, with no URL added: callers add their own label. Any HTTP
// status is an answer, not an error.
//
// Cancelling the awaiting task (abort, with_timeout) ends the exchange at once: the await throws
// operation_aborted, as every wait of the runtime does. A stop through `Request::stop` ends it too; a
// stream then ends as stopped, a send with an error of kind cancelled.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::sys::http {

enum class Redirects { refuse, follow };

struct Request {
  std::string method = "GET";  // sent as is; letters, digits, '-' and '_' only
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // no line breaks in names or values
  // Sent as is, with its length; a POST without one sends an empty body.
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> timeout;          // the whole exchange; none: no limit
  std::optional<std::chrono::milliseconds> connect_timeout;  // connecting only; none: libcurl's own
  Redirects redirects = Redirects::refuse;
  long max_redirects = 10;               // when following
  std::string protocols = "http,https";  // the schemes the URL and any redirect may use
  bool environment_proxy = false;        // use the proxy the environment names (http_proxy, no_proxy, ...)
  std::string ca_file;                   // trust only the authorities in this file; empty: the system's
  // Bytes taken per read; 0: libcurl's default. A read takes what has arrived, so a larger buffer never
  // delays a piece of a stream; a long fast stream then comes in fewer, larger pieces.
  std::size_t receive_buffer = 0;
  std::stop_token stop;
};

struct Response {
  long status = 0;
  std::string body;
  std::optional<std::string> retry_after;  // the first Retry-After header, as sent
  bool success() const { return status >= 200 && status <= 299; }
};

// Back-pressure for a stream: the bytes of the pieces handed to on_piece that their consumer has not given
// back yet. Once they come to `limit` the exchange reads no more, and the server is held back by the
// connection's own flow control, until the consumer has given back half of them; nothing is dropped or
// reordered. A piece is never split: the bytes held may pass the limit by the last read's. Shared by the
// exchange and its consumer; any thread may give back.
class StreamWindow {
 public:
  explicit StreamWindow(std::size_t limit) : limit_(limit) {}
  StreamWindow(const StreamWindow&) = delete;
  StreamWindow& operator=(const StreamWindow&) = delete;

  // The consumer is done with `n` bytes of the pieces it was handed.
  void consumed(std::size_t n);
  // consumed(piece.size()) with the piece itself, whose memory a coming read may then reuse: a fast stream
  // goes round the same few blocks instead of allocating (and faulting in) fresh ones for every read.
  void consumed(std::string piece);
  // The consumer has gone, and gives back nothing from now on: the exchange reads on without a limit (and
  // so comes to hear its sink refuse a piece).
  void unlimit();
  std::size_t held() const;

  // For the exchange's driver: `n` bytes were handed over; true when reading is to pause until `resume` is
  // called (it is called once for each pause, from the thread that gives back). Memory given back is kept
  // for reads only when it has room for a whole read (`read_size`).
  bool taken(std::size_t n);
  void attach(std::function<void()> resume, std::size_t read_size);
  void detach();
  // Memory a consumer gave back (empty when there is none), for the exchange's next read.
  std::string spare();

 private:
  mutable std::mutex m_;
  const std::size_t limit_;
  std::size_t held_ = 0;
  bool paused_ = false;
  bool unlimited_ = false;
  std::function<void()> resume_;
  std::vector<std::string> spares_;
  std::size_t spare_bytes_ = 0;
  std::size_t read_size_ = 0;
};

// Where a streamed body goes. Both run on the client's strand (on the calling thread for a blocking
// exchange), one call at a time, and must not block; they are destroyed before the exchange's await
// returns, so what they hold (a channel's sender) is let go when the stream ends.
struct StreamSink {
  // The status, once it is known: before the first piece of the body, or at the end of an answer without
  // one. False ends the exchange as stopped.
  std::function<bool(long status)> on_status;
  // Each piece of the body as it arrives, the sink's to keep (it is not copied again): what one read of
  // the connection brought, so the chunks of a chunked body that came together come as one piece. False
  // ends the exchange as stopped.
  std::function<bool(std::string piece)> on_piece;
  // The length the answer announces (Content-Length), right after on_status, when it announces one. False
  // ends the exchange as stopped.
  std::function<bool(std::uint64_t length)> on_length;
  // When set, the pieces handed to on_piece count against it.
  std::shared_ptr<StreamWindow> window;
};

struct StreamEnd {
  long status = 0;       // 0 when it stopped before the status was known
  bool stopped = false;  // by the sink or the request's stop, not by the end of the body
};

// One exchange on the runtime, its whole answer read.
rt::awaitable<Result<Response>> send(Request request);
// One exchange on the runtime whose body goes to `sink` as it arrives.
rt::awaitable<Result<StreamEnd>> stream(Request request, StreamSink sink);

// `send` on the calling thread, for plain threads outside the runtime; never on a worker (it blocks).
Result<Response> send_blocking(const Request& request);

// The standard reason phrase of a status ("Bad Gateway" for 502); empty for one without a known phrase.
std::string_view reason_phrase(long status);

}  // namespace qz::sys::http
