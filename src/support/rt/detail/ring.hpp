#pragma once
// The queue behind the runtime's channels: a growable ring of values in one block. A deque keeps large
// values (an adapter's event is about half a kilobyte) one to a block, so every send would allocate and every
// receive free, on two different threads; the ring reuses its slots. A ring that drains empty after growing
// beyond kKeepBytes gives its block back, so one burst does not pin its peak for the queue's life, unless the
// fill before this one was as large too: a stream of such bursts keeps its block instead of growing it anew
// (allocating and moving every value again) each time. A block given back is not grown anew through every
// doubling either: the next fill allocates at once what the recent fills held (halved at each fill that held
// less, and at most kRegrowBytes), so fills of uneven sizes, as an agent's reads of its pipe are, move no
// value to grow.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qz::rt::detail {

template <class T>
class Ring {
 public:
  static constexpr std::size_t kKeepBytes = 64 * 1024;
  static constexpr std::size_t kRegrowBytes = 1024 * 1024;

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() { reset(); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }

  void push_back(T&& value) { emplace_back(std::move(value)); }

  // A value made in its slot from `args` (braces for an aggregate).
  template <class... Args>
  void emplace_back(Args&&... args) {
    if (size_ == cap_) grow();
    if constexpr (std::is_aggregate_v<T>) ::new (static_cast<void*>(slot(size_))) T{std::forward<Args>(args)...};
    else ::new (static_cast<void*>(slot(size_))) T(std::forward<Args>(args)...);
    ++size_;
    if (size_ > peak_) peak_ = size_;
  }

  T& front() { return *slot(0); }

  void pop_front() {
    slot(0)->~T();
    head_ = (head_ + 1) & (cap_ - 1);
    if (--size_ == 0) {
      head_ = 0;
      const bool large = peak_ * sizeof(T) > kKeepBytes;
      if (cap_ * sizeof(T) > kKeepBytes && !(large && last_large_)) reset();
      last_large_ = large;
      regrow_ = std::min(std::max(peak_, regrow_ / 2), kRegrowBytes / sizeof(T));
      peak_ = 0;
    }
  }

  // Moves every value of `other` to the back, in order, leaving it empty: its block itself when this one
  // is empty.
  void take_all(Ring& other) {
    if (empty()) {
      swap(other);
      return;
    }
    for (; !other.empty(); other.pop_front()) push_back(std::move(other.front()));
  }

  void swap(Ring& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(cap_, other.cap_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
    std::swap(peak_, other.peak_);
    std::swap(last_large_, other.last_large_);
    std::swap(regrow_, other.regrow_);
  }

 private:
  // Capacity is zero or a power of two.
  T* slot(std::size_t k) const { return data_ + ((head_ + k) & (cap_ - 1)); }

  void grow() {
    const std::size_t cap = cap_ == 0 ? std::bit_ceil(std::max<std::size_t>(8, regrow_)) : cap_ * 2;
    T* data = std::allocator<T>().allocate(cap);
    for (std::size_t k = 0; k < size_; ++k) {
      T* from = slot(k);
      ::new (static_cast<void*>(data + k)) T(std::move(*from));
      from->~T();
    }
    if (data_) std::allocator<T>().deallocate(data_, cap_);
    data_ = data;
    cap_ = cap;
    head_ = 0;
  }

  void reset() {
    while (size_ > 0) {
      slot(0)->~T();
      head_ = (head_ + 1) & (cap_ - 1);
      --size_;
    }
    if (data_) std::allocator<T>().deallocate(data_, cap_);
    data_ = nullptr;
    cap_ = 0;
    head_ = 0;
  }

  T* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t peak_ = 0;     // the most values held since the ring was last empty
  bool last_large_ = false;  // that peak, at the last drain, was over kKeepBytes
  std::size_t regrow_ = 0;   // the slots an empty block grows to at once: the recent peaks, halving
};

}  // namespace qz::rt::detail
