#pragma once
// A value kept on the heap that copies, assigns and compares as the value itself. A variant whose rare kinds
// are large keeps them boxed, so that a list of its common small kind is not as wide as the largest.
//
//   struct Block : std::variant<Small, Box<Large>> { using variant::variant; };
//   Block b = Large{...};                 // boxed on the way in
//   if (auto* l = std::get_if<Box<Large>>(&b)) (*l)->field;
//
// A box that was moved from holds nothing: it may be assigned, copied (to another empty box), compared or
// destroyed, and not read.

#include <cassert>
#include <memory>
#include <type_traits>
#include <utility>

namespace qz {

template <class T>
class Box {
 public:
  using value_type = T;

  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() {
    assert(p_);
    return *p_;
  }
  const T& operator*() const {
    assert(p_);
    return *p_;
  }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

  bool operator==(const Box& o) const { return p_ && o.p_ ? *p_ == *o.p_ : p_ == o.p_; }

 private:
  std::unique_ptr<T> p_;
};

template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<Box<T>> : std::true_type {};

namespace detail {
template <class T>
struct unboxed {
  using type = T;
};
template <class T>
struct unboxed<Box<T>> {
  using type = T;
};
}  // namespace detail

// T itself for a Box<T>, any other type as it is.
template <class T>
using unboxed_t = typename detail::unboxed<T>::type;

// The value in a box, or the value itself.
template <class T>
const T& unbox(const T& v) {
  return v;
}
template <class T>
T& unbox(T& v) {
  return v;
}
template <class T>
const T& unbox(const Box<T>& v) {
  return *v;
}
template <class T>
T& unbox(Box<T>& v) {
  return *v;
}

}  // namespace qz
