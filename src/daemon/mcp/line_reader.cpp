#include "daemon/mcp/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

namespace qz::mcp {

Result<bool> LineReader::read_more() {
  if (start_ == buf_.size()) {
    // Nothing unread: a long line's room is not kept for the short ones after it.
    if (buf_.capacity() > 16 * chunk_) buf_ = std::string();
    buf_.clear();
    start_ = searched_ = 0;
  } else if (start_ > 0) {
    // Moved once: after this the unread line starts the buffer until it ends.
    buf_.erase(0, start_);
    searched_ -= start_;
    start_ = 0;
  }
  const std::size_t old = buf_.size();
  if (old + chunk_ > buf_.capacity()) {
    // A line is held up to the cap and a read past it, never more: once doubling would pass the cap, the
    // buffer takes that size at once rather than being copied again into twice the cap.
    const std::size_t most = cap_ + chunk_;
    const std::size_t doubled = 2 * buf_.capacity();
    buf_.reserve(std::max(doubled >= cap_ ? most : doubled, old + chunk_));
  }
  buf_.resize(old + chunk_);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + old, chunk_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      buf_.resize(old);
      // An input its writer made non-blocking: nothing yet, not a failure.
      if (e == EAGAIN || e == EWOULDBLOCK) return false;
      return Error::from_errno("reading standard input", e);
    }
    buf_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) ended_ = true;
    return true;
  }
}

Result<LineReader::Kind> LineReader::next() {
  for (;;) {
    if (auto kind = take()) return *kind;
    auto more = read_more();
    if (!more.ok()) return std::move(more).error();
    if (!*more) {
      pollfd p{fd_, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
  }
}

std::optional<LineReader::Kind> LineReader::take() {
  text_ = {};
  const char* from = buf_.data() + searched_;
  const void* nl = searched_ < buf_.size() ? std::memchr(from, '\n', buf_.size() - searched_) : nullptr;
  if (nl != nullptr) {
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
    std::string_view line(buf_.data() + start_, at - start_);
    start_ = searched_ = at + 1;
    // The carriage return counts against the cap, as the daemon counts it.
    if (std::exchange(skipping_, false)) {
      text_ = head_;
      return Kind::too_long;
    }
    if (line.size() > cap_) {
      text_ = line.substr(0, head_cap_);
      return Kind::too_long;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text_ = line;
    return Kind::line;
  }
  searched_ = buf_.size();
  if (skipping_ || buf_.size() - start_ > cap_) {
    // Nothing of an over-long line is kept but its start.
    if (!skipping_) head_.assign(buf_, start_, head_cap_);
    skipping_ = true;
    buf_.clear();
    start_ = searched_ = 0;
  }
  if (ended_) {
    if (std::exchange(skipping_, false)) {
      text_ = head_;
      return Kind::too_long;
    }
    if (start_ == buf_.size()) return Kind::end;
    text_ = std::string_view(buf_).substr(start_);
    start_ = searched_ = buf_.size();
    return Kind::line;
  }
  return std::nullopt;
}

}  // namespace qz::mcp
