#pragma once
// Errors are values: a root message, a chain of lower-case context phrases added at each fallible step,
// and a typed kind that survives the chain (so "not supported by this adapter" still maps to its RPC code
// after contexts were added).

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qz {

enum class ErrorKind {
  other,
  not_found,        // unknown session or object
  invalid_params,   // bad input from a caller
  unsupported,      // an operation this adapter does not have (adapters::Unsupported)
  unavailable,      // a facility this machine or library does not offer
  no_live_process,  // the session has no live harness
  orphaned,
  refused,  // refused by this machine's settings or file system
  io,       // an operating-system call failed
  parse,    // data that does not read
  timeout,
  cancelled,
  closed,  // the other side is gone
};

std::string_view error_kind_name(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit Error(std::string message) : Error(ErrorKind::other, std::move(message)) {}

  // An io error from errno: "{what}: {strerror}".
  static Error from_errno(std::string_view what, int err);
  // An error of kind `unsupported` that names the refused operation in a field of its own, so callers
  // never read it back out of the text.
  static Error unsupported(std::string operation, std::string message);

  ErrorKind kind() const { return kind_; }
  // The innermost message, without contexts.
  const std::string& message() const { return message_; }
  // Contexts, outermost first.
  const std::vector<std::string>& contexts() const { return contexts_; }
  int os_error() const { return os_error_; }
  // The operation an error made by unsupported() refuses; none for every other error.
  const std::optional<std::string>& unsupported_operation() const { return unsupported_operation_; }

  Error& context(std::string phrase) & {
    contexts_.insert(contexts_.begin(), std::move(phrase));
    return *this;
  }
  Error&& context(std::string phrase) && { return std::move(context(std::move(phrase))); }

  // "outer: inner: message".
  std::string to_string() const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::vector<std::string> contexts_;
  int os_error_ = 0;
  std::optional<std::string> unsupported_operation_;
};

// A value or an error. Kept small on purpose: value(), error(), ok(), and context() to wrap the error.
// The error type is Error unless a caller's errors carry more than a kind and a message.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  // clang-format off
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // clang-format on

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // clang-format off
  Result&& context(std::string phrase) &&
    requires std::is_same_v<E, Error>
  {
    // clang-format on
    if (!ok()) std::get<1>(v_).context(std::move(phrase));
    return std::move(*this);
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Written out, not defaulted: `return {}` and `ok()` value-initialize, which for a defaulted constructor
  // would zero the room of the error (over a hundred bytes) on every success first.
  constexpr Result() noexcept {}
  Result(E error) : e_(std::in_place, std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & {
    assert(!ok());
    return *e_;
  }
  const E& error() const& {
    assert(!ok());
    return *e_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*e_);
  }
  // clang-format off
  Result&& context(std::string phrase) &&
    requires std::is_same_v<E, Error>
  {
    // clang-format on
    if (e_) e_->context(std::move(phrase));
    return std::move(*this);
  }

 private:
  std::optional<E> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace qz

// Propagates the error of a Result expression out of the enclosing function (which returns a Result).
// Usage: QZ_TRY(auto v, read_file(p)); or QZ_TRY_VOID(write_file(p)).
#define QZ_CONCAT_INNER(a, b) a##b
#define QZ_CONCAT(a, b) QZ_CONCAT_INNER(a, b)
#define QZ_TRY(decl, expr)                                                                        \
  auto QZ_CONCAT(qz_try_, __LINE__) = (expr);                                                     \
  if (!QZ_CONCAT(qz_try_, __LINE__).ok()) return std::move(QZ_CONCAT(qz_try_, __LINE__)).error(); \
  decl = std::move(QZ_CONCAT(qz_try_, __LINE__)).value()
#define QZ_TRY_VOID(expr)                                   \
  do {                                                      \
    auto qz_try_v = (expr);                                 \
    if (!qz_try_v.ok()) return std::move(qz_try_v).error(); \
  } while (0)
