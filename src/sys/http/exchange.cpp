#include "sys/http/exchange.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

namespace qz::sys::http::detail {

std::vector<OpenDescriptor> open_descriptors() {
  std::vector<OpenDescriptor> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return out;
  const int own = ::dirfd(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (fd != own && ::fstat(fd, &st) == 0) out.push_back({fd, st.st_dev, st.st_ino});
  }
  dir.reset();
  std::sort(out.begin(), out.end());
  return out;
}

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void close_on_exec_since(const std::vector<OpenDescriptor>& before) {
  for (const OpenDescriptor& d : open_descriptors())
    if (d.fd > 2 && !std::binary_search(before.begin(), before.end(), d)) close_on_exec(d.fd);
}

namespace {

// Every connection's socket is made close-on-exec: a child started meanwhile would otherwise hold the
// connection open after we have closed it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

bool method_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool breaks_line(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

long clamp_ms(std::chrono::milliseconds d) {
  // libcurl reads 0 as "no limit": the shortest limit it can take is 1 ms.
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, LONG_MAX));
}

Error invalid(std::string message) { return Error(ErrorKind::invalid_params, std::move(message)); }

}  // namespace

Result<std::unique_ptr<Exchange>> Exchange::make(Request r, std::optional<StreamSink> sink) {
  if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), method_char))
    return invalid("an HTTP method is letters, digits, '-' and '_' only");
  if (breaks_line(r.url)) return invalid("a URL may not hold a line break");
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || name.find(':') != std::string::npos || breaks_line(name) || breaks_line(value))
      return invalid("a header needs a name without ':' and no line break in its name or value");
  }
  QZ_TRY_VOID(load_libcurl());
  std::unique_ptr<Exchange> e(new Exchange());
  e->easy_ = curl().easy_init();
  if (e->easy_ == nullptr) return Error("libcurl gave no handle");
  e->sink_ = std::move(sink);
  e->stop_ = std::move(r.stop);
  CURL* h = e->easy_;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl().easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, e->detail_);
  set(CURLOPT_PRIVATE, static_cast<void*>(e.get()));
  set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
  set(CURLOPT_WRITEFUNCTION, on_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(e.get()));
  set(CURLOPT_PROTOCOLS_STR, r.protocols.c_str());
  set(CURLOPT_REDIR_PROTOCOLS_STR, r.protocols.c_str());
  if (r.redirects == Redirects::follow) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, r.max_redirects);
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (!r.environment_proxy) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  if (!r.ca_file.empty()) {
    set(CURLOPT_CAINFO, r.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (r.timeout) set(CURLOPT_TIMEOUT_MS, clamp_ms(*r.timeout));
  if (r.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*r.connect_timeout));
  if (r.receive_buffer != 0) {
    set(CURLOPT_BUFFERSIZE, static_cast<long>(std::min<std::size_t>(r.receive_buffer, LONG_MAX)));
    e->read_size_ = r.receive_buffer;
  }

  const bool has_body = r.body.has_value();
  if (has_body) e->body_out_ = std::move(*r.body);
  if (r.method == "GET" && !has_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD" && !has_body) {
    set(CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST" || has_body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(e->body_out_.size()));
    set(CURLOPT_POSTFIELDS, e->body_out_.data());
    if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  // No "Expect: 100-continue": it holds a larger body back until the server answers or a second passes.
  e->headers_ = curl().slist_append(e->headers_, "Expect:");
  for (const auto& [name, value] : r.headers) {
    // "Name;" is how libcurl sends a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl().slist_append(e->headers_, line.c_str());
    if (grown == nullptr) return Error("libcurl could not hold the request's headers");
    e->headers_ = grown;
  }
  set(CURLOPT_HTTPHEADER, e->headers_);
  if (!ok) return Error("libcurl refused the request's settings");
  return e;
}

Exchange::~Exchange() {
  if (easy_ != nullptr) curl().easy_cleanup(easy_);
  if (headers_ != nullptr) curl().slist_free_all(headers_);
}

std::size_t Exchange::on_data(char* data, std::size_t size, std::size_t n, void* self) {
  return static_cast<Exchange*>(self)->take(data, size * n);
}

std::size_t Exchange::take(char* data, std::size_t len) {
  // Any count but `len` makes libcurl end the transfer.
  if (stopped()) return 0;
  if (len == 0) return 0;
  if (!sink_) {
    body_in_.append(data, len);
    return len;
  }
  if (!status_told_) {
    status_told_ = true;
    if (sink_->on_status && !sink_->on_status(status())) {
      stop();
      return 0;
    }
    curl_off_t length = -1;
    if (sink_->on_length && curl().easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0 && !sink_->on_length(static_cast<std::uint64_t>(length))) {
      stop();
      return 0;
    }
  }
  if (!sink_->on_piece) return len;
  // Gathered until libcurl is done with the read: one piece (one hand-over) for all the chunks it held. A
  // read that has filled its room goes at once, though: libcurl reads on while the socket has more.
  if (!read_.empty() && read_.size() + len > read_size_) {
    switch (flush()) {
      case Flush::refused: return 0;
      // Allowed inside the callback; this piece still comes at the next hand-over.
      case Flush::pause: curl().easy_pause(easy_, CURLPAUSE_RECV); break;
      case Flush::none:
      case Flush::taken: break;
    }
  }
  // In room for a whole read: the room the last short read left, or memory the consumer gave back.
  if (read_.empty() && read_.capacity() < read_size_) {
    if (sink_->window) read_ = sink_->window->spare();
    if (read_.capacity() < read_size_) read_.reserve(read_size_);
  }
  read_.append(data, len);
  return len;
}

Exchange::Flush Exchange::flush() {
  if (read_.empty()) return Flush::none;
  if (stopped() || !sink_ || !sink_->on_piece) {
    read_.clear();
    return Flush::none;
  }
  // A short read is copied out: a piece waiting for its consumer holds no more memory than it needs, and the
  // room stays for the next read.
  std::string piece;
  if (read_.size() < read_.capacity() / 2) {
    piece.assign(read_);
    read_.clear();
  } else {
    piece = std::exchange(read_, std::string());
  }
  // Counted before it is handed over: its consumer may give it back at once, on another thread.
  const bool pause = sink_->window && sink_->window->taken(piece.size());
  // Handed over at once: a reader that passes the piece on runs beside the next read.
  if (!sink_->on_piece(std::move(piece))) {
    stop();
    return Flush::refused;
  }
  return pause ? Flush::pause : Flush::taken;
}

long Exchange::status() const {
  long status = 0;
  curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

void Exchange::ended(CURLcode code) {
  // What the last read brought goes before the end (the handle has left its driver: no pause now).
  if (code == CURLE_OK) (void)flush();
  code_ = code;
  // An answer without a body tells its status at its end.
  if (code == CURLE_OK && !stopped() && sink_ && !status_told_) {
    status_told_ = true;
    if (sink_->on_status) sink_->on_status(status());
  }
}

void Exchange::failed(Error error) { failure_ = std::move(error); }

void Exchange::drop_sink() {
  if (sink_ && sink_->window) sink_->window->detach();
  sink_.reset();
}

void Exchange::on_resume(std::function<void()> resume) {
  if (sink_ && sink_->window) sink_->window->attach(std::move(resume), read_size_);
}

Error Exchange::transport_error() const {
  const CURLcode code = code_.value_or(CURLE_FAILED_INIT);
  std::string message = detail_[0] != '\0' ? std::string(detail_) : std::string(curl().easy_strerror(code));
  ErrorKind kind = ErrorKind::io;
  if (code == CURLE_OPERATION_TIMEDOUT) kind = ErrorKind::timeout;
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY)
    kind = ErrorKind::unavailable;
  return Error(kind, std::move(message));
}

Result<Response> Exchange::response() {
  if (failure_) return *failure_;
  if (stopped()) return Error(ErrorKind::cancelled, "the exchange was stopped");
  if (code_ != CURLE_OK) return transport_error();
  Response out;
  out.status = status();
  out.body = std::move(body_in_);
  struct curl_header* h = nullptr;
  if (curl().easy_header(easy_, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h != nullptr)
    out.retry_after = std::string(h->value);
  return out;
}

Result<StreamEnd> Exchange::stream_end() {
  if (failure_) return *failure_;
  if (stopped()) return StreamEnd{status(), true};
  if (code_ != CURLE_OK) return transport_error();
  return StreamEnd{status(), false};
}

}  // namespace qz::sys::http::detail
