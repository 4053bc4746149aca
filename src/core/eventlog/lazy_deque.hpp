#pragma once
// A deque that holds no memory while it is empty. A std::deque allocates its map and a first block when it
// is made, some 600 bytes even if nothing is ever pushed, and again for the one left behind by a move; the
// in-memory tails of most chats stay empty after a start, and there are thousands of them.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <utility>

namespace qz::core::eventlog {

template <class T>
class LazyDeque {
  using Base = std::deque<T>;

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = typename Base::iterator;
  using const_iterator = typename Base::const_iterator;

  LazyDeque() = default;
  LazyDeque(std::initializer_list<T> init) { assign(init.begin(), init.end()); }
  LazyDeque(Base d) : d_(d.empty() ? nullptr : std::make_unique<Base>(std::move(d))) {}
  template <class It>
  LazyDeque(It first, It last) {
    assign(first, last);
  }
  LazyDeque(const LazyDeque& other) : d_(other.empty() ? nullptr : std::make_unique<Base>(*other.d_)) {}
  LazyDeque(LazyDeque&&) noexcept = default;
  LazyDeque& operator=(const LazyDeque& other) {
    if (this != &other) d_ = other.empty() ? nullptr : std::make_unique<Base>(*other.d_);
    return *this;
  }
  LazyDeque& operator=(LazyDeque&&) noexcept = default;
  LazyDeque& operator=(std::initializer_list<T> init) {
    assign(init.begin(), init.end());
    return *this;
  }

  bool empty() const { return !d_ || d_->empty(); }
  size_type size() const { return d_ ? d_->size() : 0; }

  T& front() { return d_->front(); }
  const T& front() const { return d_->front(); }
  T& back() { return d_->back(); }
  const T& back() const { return d_->back(); }
  T& operator[](size_type i) { return (*d_)[i]; }
  const T& operator[](size_type i) const { return (*d_)[i]; }

  iterator begin() { return d_ ? d_->begin() : none().begin(); }
  iterator end() { return d_ ? d_->end() : none().end(); }
  const_iterator begin() const { return d_ ? d_->cbegin() : none().cbegin(); }
  const_iterator end() const { return d_ ? d_->cend() : none().cend(); }

  void push_back(T value) {
    if (!d_) d_ = std::make_unique<Base>();
    d_->push_back(std::move(value));
  }
  // The memory goes with the last element.
  void pop_front() {
    d_->pop_front();
    if (d_->empty()) d_.reset();
  }
  void clear() { d_.reset(); }
  template <class It>
  void assign(It first, It last) {
    if (first == last) {
      d_.reset();
    } else if (d_) {
      d_->assign(first, last);
    } else {
      d_ = std::make_unique<Base>(first, last);
    }
  }

  friend bool operator==(const LazyDeque& a, const LazyDeque& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // The iterators of an empty deque stand for those of an unallocated one; nothing ever writes to it.
  static Base& none() {
    static Base empty;
    return empty;
  }

  std::unique_ptr<Base> d_;
};

}  // namespace qz::core::eventlog
