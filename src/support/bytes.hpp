#pragma once
// A growable run of bytes whose new room is left unset: a buffer that a read fills goes through memory
// once, where a std::string grown for it would first write every byte of it with zeros.
//
//   Bytes buf;
//   buf.resize_for_overwrite(n);          // n bytes, unset
//   n = ::read(fd, buf.data(), n);
//   buf.resize_for_overwrite(n);          // shrinking keeps the bytes
//   std::string_view text = buf;

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace qz {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string_view text) { append(text); }
  Bytes(const Bytes& o) { append(o.view()); }
  Bytes(Bytes&& o) noexcept
      : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Bytes& operator=(const Bytes& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  Bytes& operator=(Bytes&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    return *this;
  }

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: read as text wherever text is taken

  // Room for `n` bytes in all, the bytes held kept.
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    auto grown = std::make_unique_for_overwrite<char[]>(n);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    cap_ = n;
  }
  // `n` bytes: those past the old size are unset, for the caller to write; a smaller size keeps the first.
  void resize_for_overwrite(std::size_t n) {
    if (n > cap_) reserve(std::max(n, 2 * cap_));
    size_ = n;
  }
  // Drops the first `n` bytes (at most all of them), moving the rest to the front.
  void erase_front(std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }
  void clear() { size_ = 0; }
  // `text` may be bytes of this buffer.
  void assign(std::string_view text) {
    if (!text.empty() && !std::less<const char*>()(text.data(), data_.get()) &&
        std::less<const char*>()(text.data(), data_.get() + size_)) {
      std::memmove(data_.get(), text.data(), text.size());
      size_ = text.size();
      return;
    }
    clear();
    append(text);
  }
  // `text` may be bytes of this buffer.
  void append(std::string_view text) {
    if (text.empty()) return;
    const std::size_t n = size_ + text.size();
    if (n > cap_) {
      const std::size_t cap = std::max(n, 2 * cap_);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      std::memcpy(grown.get() + size_, text.data(), text.size());
      data_ = std::move(grown);
      cap_ = cap;
    } else {
      std::memmove(data_.get() + size_, text.data(), text.size());
    }
    size_ = n;
  }
  Bytes& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  Bytes& operator+=(char c) {
    resize_for_overwrite(size_ + 1);
    data_[size_ - 1] = c;
    return *this;
  }

  friend bool operator==(const Bytes& a, std::string_view b) { return a.view() == b; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace qz
