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
#include <optional>
#include <type_traits>
#include <utility>

namespace qz {

namespace detail {

// A value on the heap or none, copied deeply: what Box and OptionalBox share.
template <class T>
class Heaped {
 public:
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

 protected:
  Heaped() noexcept = default;
  explicit Heaped(std::unique_ptr<T> p) noexcept : p_(std::move(p)) {}
  Heaped(const Heaped& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Heaped(Heaped&&) noexcept = default;
  Heaped& operator=(const Heaped& o) {
    if (this != &o) assign(o.p_.get());
    return *this;
  }
  Heaped& operator=(Heaped&&) noexcept = default;
  ~Heaped() = default;

  // Copies into the value held, when there is one, so that its storage is reused.
  void assign(const T* from) {
    if (!from) p_.reset();
    else if (p_) *p_ = *from;
    else p_ = std::make_unique<T>(*from);
  }
  bool same(const Heaped& o) const { return p_ && o.p_ ? *p_ == *o.p_ : p_ == o.p_; }

  std::unique_ptr<T> p_;
};

}  // namespace detail

template <class T>
class Box : public detail::Heaped<T> {
 public:
  using value_type = T;

  Box() : detail::Heaped<T>(std::make_unique<T>()) {}
  Box(T value) : detail::Heaped<T>(std::make_unique<T>(std::move(value))) {}

  bool operator==(const Box& o) const { return this->same(o); }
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

// An optional kept on the heap: a record with several large members that most values leave empty (a chat's
// usage, its agent, its issue) is as wide as a pointer for each, not as the member. It reads, assigns and
// compares as std::optional<T> does, and converts to one; one that was moved from holds nothing.
template <class T>
class OptionalBox : public detail::Heaped<T> {
  using detail::Heaped<T>::p_;

 public:
  using value_type = T;

  OptionalBox() noexcept = default;
  OptionalBox(std::nullopt_t) noexcept {}
  OptionalBox(T value) : detail::Heaped<T>(std::make_unique<T>(std::move(value))) {}
  OptionalBox(const std::optional<T>& o) : detail::Heaped<T>(o ? std::make_unique<T>(*o) : nullptr) {}
  OptionalBox(std::optional<T>&& o) : detail::Heaped<T>(o ? std::make_unique<T>(std::move(*o)) : nullptr) {}
  OptionalBox& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  OptionalBox& operator=(T value) {
    if (p_) *p_ = std::move(value);
    else p_ = std::make_unique<T>(std::move(value));
    return *this;
  }
  OptionalBox& operator=(const std::optional<T>& o) {
    this->assign(o ? &*o : nullptr);
    return *this;
  }
  OptionalBox& operator=(std::optional<T>&& o) {
    if (!o) p_.reset();
    else *this = std::move(*o);
    return *this;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  template <class U>
  T value_or(U&& other) const {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(other));
  }
  void reset() noexcept { p_.reset(); }
  template <class... A>
  T& emplace(A&&... args) {
    p_ = std::make_unique<T>(std::forward<A>(args)...);
    return *p_;
  }
  operator std::optional<T>() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  bool operator==(const OptionalBox& o) const { return this->same(o); }
  bool operator==(std::nullopt_t) const noexcept { return !p_; }
  bool operator==(const std::optional<T>& o) const { return p_ && o ? *p_ == *o : !p_ && !o; }
  bool operator==(const T& v) const { return p_ && *p_ == v; }
};

}  // namespace qz
