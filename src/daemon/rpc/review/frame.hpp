#pragma once
// What every review method shares: reading its parameters, the error replies, and database steps run on
// the blocking pool. A storage failure answers -32000 with its whole chain ("adding review draft: …").

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "daemon/engine/engine.hpp"
#include "daemon/params/parse.hpp"
#include "daemon/rpc/blocking.hpp"
#include "daemon/rpc/review.hpp"

namespace qz::rpc::review {

using Method = rt::awaitable<Outcome> (*)(engine::EnginePtr engine, json::Value params);

inline Outcome empty_object() { return json::Value::object(); }
inline server::RpcError engine_failure(const Error& e) { return engine::into_rpc_error(e); }
inline server::RpcError storage_failure(const Error& e) { return {kInternal, e.to_string()}; }
inline server::RpcError params_failure(const Error& e) { return {kInvalidParams, e.message()}; }

template <class P>
Result<P> read(const json::Value& params) {
  return params::parse<P>(params);
}

// What a step gives back: its value, or the failure pair the request answers with.
struct Done {};
template <class T>
class Step {
 public:
  Step(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: a value converts implicitly
  Step(server::RpcError failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const server::RpcError& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, server::RpcError> v_;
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

// Draft comments (drafts.cpp).
rt::awaitable<Outcome> comment_add(engine::EnginePtr engine, json::Value params);
rt::awaitable<Outcome> comment_list(engine::EnginePtr engine, json::Value params);
rt::awaitable<Outcome> comment_delete(engine::EnginePtr engine, json::Value params);
// Sending and the watermark (send.cpp).
rt::awaitable<Outcome> send(engine::EnginePtr engine, json::Value params);
rt::awaitable<Outcome> set_reviewed(engine::EnginePtr engine, json::Value params);
// The queue, the diff and reviewer chats (chats.cpp).
rt::awaitable<Outcome> queue(engine::EnginePtr engine, json::Value params);
rt::awaitable<Outcome> diff(engine::EnginePtr engine, json::Value params);
rt::awaitable<Outcome> dispatch(engine::EnginePtr engine, json::Value params);
rt::awaitable<Outcome> list(engine::EnginePtr engine, json::Value params);
rt::awaitable<Outcome> forward(engine::EnginePtr engine, json::Value params);

}  // namespace qz::rpc::review
