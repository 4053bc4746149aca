#pragma once
// What every review method shares: the error replies, and database steps run on the blocking pool. A storage failure answers -32000 with its whole chain ("adding review draft: …").

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/blocking.hpp"
#include "daemon/rpc/review.hpp"

namespace qz::rpc::review {

inline Outcome empty_object() { return json::Value::object(); }
inline wire::RpcError engine_failure(const Error& e) { return wire::into_rpc_error(e); }
inline wire::RpcError storage_failure(const Error& e) { return {kInternal, e.to_string()}; }

// What a step gives back: its value, or the failure pair the request answers with.
struct Done {};
template <class T>
class Step {
 public:
  Step(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: a value converts implicitly
  Step(wire::RpcError failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const wire::RpcError& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, wire::RpcError> v_;
};

template <class R>
struct StepOf;
template <class T>
struct StepOf<Result<T>> {
  using type = T;
};
template <>
struct StepOf<Result<void>> {
  using type = Done;
};

// One database call (`fn` returns a Result) on the blocking pool; `fn` owns what it uses.
template <class F, class T = typename StepOf<std::invoke_result_t<F&>>::type>
rt::awaitable<Step<T>> on_db(F fn) {
  return blocking([fn = std::move(fn)]() mutable -> Step<T> {
    auto r = fn();
    if (!r.ok()) return storage_failure(r.error());
    if constexpr (std::is_same_v<T, Done>) {
      return Done{};
    } else {
      return std::move(*r);
    }
  });
}

// Completes an accepted delivery: its drafts go, the chat's watermark rises to the delivery's (never
// falls), the loaded record takes the stored value and `session.list` waiters wake. Finishing a completed
// delivery again changes nothing.
rt::awaitable<Step<Done>> finish_delivery(engine::EnginePtr engine, engine::SessionPtr session, std::string session_id,
                                          std::string delivery_id);

}  // namespace qz::rpc::review
