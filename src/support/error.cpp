#include "support/error.hpp"

#include <cstring>

namespace qz {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other: return "other";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::invalid_params: return "invalid_params";
    case ErrorKind::unsupported: return "unsupported";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::no_live_process: return "no_live_process";
    case ErrorKind::orphaned: return "orphaned";
    case ErrorKind::refused: return "refused";
    case ErrorKind::io: return "io";
    case ErrorKind::parse: return "parse";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::closed: return "closed";
  }
  return "other";
}

Error Error::from_errno(std::string_view what, int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  Error e(ErrorKind::io, std::string(what) + ": " + text);
  e.os_error_ = err;
  return e;
}

Error Error::unsupported(std::string operation, std::string message) {
  Error e(ErrorKind::unsupported, std::move(message));
  e.unsupported_operation_ = std::move(operation);
  return e;
}

// Each step names its context once: a phrase the next step already opens with (the same context added
// twice, or a bare message such as from_errno's "{what}: ...") is written once.
std::string Error::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    std::string_view next = i + 1 < contexts_.size() ? std::string_view(contexts_[i + 1]) : std::string_view(message_);
    const std::string& c = contexts_[i];
    if (next == c || (next.starts_with(c) && next.substr(c.size()).starts_with(": "))) continue;
    out += c;
    out += ": ";
  }
  out += message_;
  return out;
}

}  // namespace qz
