#include <algorithm>
#include <utility>

#include "sys/http.hpp"

namespace qz::sys::http {

void StreamWindow::consumed(std::size_t n) {
  std::function<void()> resume;
  {
    std::lock_guard l(m_);
    held_ -= std::min(n, held_);
    // Half the window is still there to be read while the exchange takes up again.
    if (!paused_ || held_ > limit_ / 2) return;
    paused_ = false;
    resume = resume_;
  }
  if (resume) resume();
}

void StreamWindow::consumed(std::string piece) {
  const std::size_t n = piece.size();
  {
    std::lock_guard l(m_);
    // Kept up to a window's worth: as much as the reads between a resume and the next pause take.
    if (resume_ && piece.capacity() >= read_size_ && spare_bytes_ + piece.capacity() <= limit_) {
      spare_bytes_ += piece.capacity();
      piece.clear();
      spares_.push_back(std::move(piece));
    }
  }
  consumed(n);
}

std::string StreamWindow::spare() {
  std::lock_guard l(m_);
  if (spares_.empty()) return {};
  std::string out = std::move(spares_.back());
  spares_.pop_back();
  spare_bytes_ -= out.capacity();
  return out;
}

void StreamWindow::unlimit() {
  std::function<void()> resume;
  {
    std::lock_guard l(m_);
    unlimited_ = true;
    if (!paused_) return;
    paused_ = false;
    resume = resume_;
  }
  if (resume) resume();
}

std::size_t StreamWindow::held() const {
  std::lock_guard l(m_);
  return held_;
}

bool StreamWindow::taken(std::size_t n) {
  std::lock_guard l(m_);
  held_ += n;
  // Without a way to resume (no driver attached) it never pauses.
  if (unlimited_ || !resume_ || held_ < limit_ || paused_) return false;
  paused_ = true;
  return true;
}

void StreamWindow::attach(std::function<void()> resume, std::size_t read_size) {
  std::lock_guard l(m_);
  resume_ = std::move(resume);
  read_size_ = read_size;
}

void StreamWindow::detach() {
  std::vector<std::string> spares;
  {
    std::lock_guard l(m_);
    resume_ = nullptr;
    paused_ = false;
    spares.swap(spares_);
    spare_bytes_ = 0;
  }
}

}  // namespace qz::sys::http
