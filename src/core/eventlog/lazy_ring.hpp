#pragma once
// The newest values of a stream, at most `Max` of them, oldest first; no memory while it is empty. The
// values sit in one array used round. A value that falls out stays in its slot until the next push is
// assigned there, so a steady stream of like values (a streamed message's chunks) allocates nothing once
// the slots have room for them: a std::deque of values this large allocates and frees a block for each.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace qz::core::eventlog {

template <class T, std::size_t Max>
class LazyRing {
  struct Slots {
    std::vector<T> slots;
    std::size_t head = 0;
    std::size_t count = 0;
    // Value i, oldest first.
    T& at(std::size_t i) { return slots[(head + i) % slots.size()]; }
    const T& at(std::size_t i) const { return slots[(head + i) % slots.size()]; }
  };

  template <bool Const>
  class Iter {
    using Owner = std::conditional_t<Const, const Slots, Slots>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const T&, T&>;
    using pointer = std::conditional_t<Const, const T*, T*>;

    Iter() = default;
    Iter(Owner* s, std::size_t i) : s_(s), i_(i) {}
    reference operator*() const { return s_->at(i_); }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter was = *this;
      ++i_;
      return was;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    Owner* s_ = nullptr;
    std::size_t i_ = 0;
  };

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  LazyRing() = default;
  LazyRing(const LazyRing& other) {
    reserve(other.size());
    for (const T& v : other) push_back(v);
  }
  LazyRing(LazyRing&&) noexcept = default;
  LazyRing& operator=(const LazyRing& other) {
    if (this != &other) {
      LazyRing copy(other);
      s_ = std::move(copy.s_);
    }
    return *this;
  }
  LazyRing& operator=(LazyRing&&) noexcept = default;

  bool empty() const { return size() == 0; }
  size_type size() const { return s_ ? s_->count : 0; }

  T& operator[](size_type i) { return s_->at(i); }
  const T& operator[](size_type i) const { return s_->at(i); }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size() - 1]; }
  const T& back() const { return (*this)[size() - 1]; }

  iterator begin() { return iterator(s_.get(), 0); }
  iterator end() { return iterator(s_.get(), size()); }
  const_iterator begin() const { return const_iterator(s_.get(), 0); }
  const_iterator end() const { return const_iterator(s_.get(), size()); }

  // Room for `n` values (at most Max) without growing.
  void reserve(size_type n) {
    if (n == 0) return;
    if (!s_) s_ = std::make_unique<Slots>();
    grow_to(std::min(n, Max));
  }

  // At the back; the ring must hold fewer than Max values.
  void push_back(const T& value) { put(value); }
  void push_back(T&& value) { put(std::move(value)); }

  // The memory goes with the last value.
  void pop_front() {
    Slots& s = *s_;
    if (--s.count == 0) {
      s_.reset();
      return;
    }
    s.head = (s.head + 1) % s.slots.size();
  }
  void clear() { s_.reset(); }

  friend bool operator==(const LazyRing& a, const LazyRing& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  template <class U>
  void put(U&& value) {
    if (!s_) s_ = std::make_unique<Slots>();
    Slots& s = *s_;
    const std::size_t n = s.slots.size();
    if (s.count < n) {
      // A slot a popped value left: assigned, so its room is used again.
      s.at(s.count) = std::forward<U>(value);
    } else {
      // Every slot is taken: the values go in order first, so that the array can grow at its end.
      if (s.head != 0) {
        std::rotate(s.slots.begin(), s.slots.begin() + static_cast<std::ptrdiff_t>(s.head), s.slots.end());
        s.head = 0;
      }
      if (n == s.slots.capacity()) grow_to(std::min(Max, std::max<std::size_t>(1, 2 * n)));
      s.slots.push_back(std::forward<U>(value));
    }
    ++s.count;
  }

  void grow_to(std::size_t n) {
    if (s_->slots.capacity() < n) s_->slots.reserve(n);
  }

  std::unique_ptr<Slots> s_;
};

}  // namespace qz::core::eventlog
