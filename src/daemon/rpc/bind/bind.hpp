#pragma once
// The binder of the method table (methods.cpp): one row binds a method's name to its parameter record and
// its handler, so the table reads as the list of every method. The binder reads a request's params into the
// record with the one parameter reader (params::parse: absent params are an empty object) and answers a
// refusal itself, -32602 "invalid params: …", before the handler runs.
//
//   bind<pp::SessionArchiveParams>("session.archive", archive)     // archive(EnginePtr, SessionArchiveParams)
//   bind<NoParams>("task.list", &tasks::TaskRunner::list)           // a member of the service, called on it
//   bind<NoParams>("hello", hello)                                  // the params are never read
//   bind<pp::ListParams>("port.list", list, net_enabled)            // the gate answers before params are read
//   bind<pp::CollabSendParams, collab::Caller>("collab.send", send)  // the caller step runs first
//   by_connection<pp::PtyOpenParams>("pty.open")                    // served by the connection itself
//   by_connection<pp::PortParams>("net.connect", &upgrade)          // ... through its upgrade handler
//
// A row may name a caller step (the second argument): it runs before the params are read, even for a row
// that reads none, and may refuse the request or rewrite a copy of its params (a credential turned into the
// caller it names). The keys it reads are read from an object whether the record declares them or not; an
// array fills the record's fields by position, as for any row, and names no key for the step. A step is a
// type with
//
//   static constexpr std::array<std::string_view, N> keys;
//   static std::optional<wire::RpcError> resolve(const RequestCtx&, std::string_view method,
//                                                const json::Value& params, std::optional<json::Value>& rewritten);
//
// A handler takes the request's context (RequestCtx) or one service of the daemon's (a std::shared_ptr of
// one that Services::get names: the engine, the task runner, Slack, ...), then its record by value. A member
// of a service takes the record or nothing, and is called on the daemon's service. A row whose service the
// daemon does not have answers as an unknown method. A handler answers an Outcome (or what converts to one:
// a result tree, a failure pair), a Result (its value written as JSON, its error mapped to its code by
// wire::into_rpc_error), or an awaitable of either. GCC 12 miscompiles init-captures of a coroutine's
// parameters: a coroutine handler copies the record's members into locals before a lambda captures them.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "daemon/params/parse.hpp"
#include "daemon/rpc/bind/context.hpp"
#include "support/json/shape.hpp"

namespace qz::wire {
class Upgrade;
}

namespace qz::rpc {

// The record of a method that reads no params: whatever the request carries is left unread.
struct NoParams {};

// The caller step of a row that has none.
struct NoCaller {};

// A refusal answered before a method's params are read, or none to go on.
using Gate = std::optional<wire::RpcError> (*)();

// A request's params read and its handler called: the answer at once (a refusal, or a handler that does not
// wait), or the handler's awaitable.
using Started = std::variant<Outcome, rt::awaitable<Outcome>>;

struct Method {
  std::string_view name;
  // Reads the params and calls the handler; empty for a method the connection serves itself.
  std::function<Started(RequestCtx, const json::Value&)> start;
  Gate gate = nullptr;
  // For a method the connection serves: its params read exactly as sent (absent params are null, which no
  // record takes); the refusal, or none.
  std::optional<wire::RpcError> (*read_as_sent)(const json::Value&) = nullptr;
  // What of a request's params is read (json/shape.hpp): nothing for NoParams, the record's fields for a
  // bound record (and a caller step's keys); a large request's params are built only as far as that.
  const json::Shape* params_shape = &json::kWhole;
  // For a method the connection serves: what turns the connection into the method's raw stream, over the
  // halves it serves; none when every connection refuses the method.
  const wire::Upgrade* upgrade = nullptr;

  bool by_connection() const { return !start; }
  // Serves one request: the gate, then the params, then the handler. The params are read before this
  // returns; the handler runs when the answer is awaited (at once for one that does not wait).
  rt::awaitable<Outcome> run(RequestCtx ctx, const json::Value& params) const;
};

namespace detail {

template <class T>
inline constexpr bool kIsAwaitable = false;
template <class T>
inline constexpr bool kIsAwaitable<rt::awaitable<T>> = true;

template <class T>
struct SharedOf {
  static constexpr bool value = false;
};
template <class S>
struct SharedOf<std::shared_ptr<S>> {
  static constexpr bool value = true;
  using type = S;
};

template <class T>
struct ResultOf {
  static constexpr bool value = false;
};
template <class T>
struct ResultOf<Result<T>> {
  static constexpr bool value = true;
};

// The first parameter of a handler: a plain function or a callable object.
template <class F>
struct FirstParam : FirstParam<decltype(&F::operator())> {};
template <class R, class A, class... B>
struct FirstParam<R (*)(A, B...)> {
  using type = std::decay_t<A>;
};
template <class R, class C, class A, class... B>
struct FirstParam<R (C::*)(A, B...) const> {
  using type = std::decay_t<A>;
};
template <class R, class C, class A, class... B>
struct FirstParam<R (C::*)(A, B...)> {
  using type = std::decay_t<A>;
};

// The service a member is called on, and whether it takes the record.
template <class M>
struct MemberOf;
template <class R, class S, class... A>
struct MemberOf<R (S::*)(A...)> {
  using Service = S;
  static constexpr bool takes_params = sizeof...(A) > 0;
};
template <class R, class S, class... A>
struct MemberOf<R (S::*)(A...) const> {
  using Service = S;
  static constexpr bool takes_params = sizeof...(A) > 0;
};

// A handler's answer as the method's outcome.
template <class R>
Outcome outcome_of(R r) {
  if constexpr (ResultOf<R>::value) {
    if (!r.ok()) return engine_failure(r.error());
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, json::Value>) return Outcome(std::move(*r));
    else return Outcome(json::to_tree(*r));
  } else if constexpr (std::is_same_v<R, std::variant<json::Value, wire::RpcError>>) {
    if (auto* e = std::get_if<wire::RpcError>(&r)) return Outcome(std::move(*e));
    return Outcome(std::move(std::get<json::Value>(r)));
  } else {
    return Outcome(std::move(r));
  }
}

// Awaits a handler's answer and converts it, keeping `held` (the service a member runs on) meanwhile.
template <class T, class Held>
rt::awaitable<Outcome> converted(Held held, rt::awaitable<T> op) {
  T out = co_await std::move(op);
  (void)held;
  co_return detail::outcome_of(std::move(out));
}

// What a handler answered, as the row's start: at once, or the awaitable of the outcome. An awaitable of an
// Outcome from a handler that is no member keeps what it needs itself (as a coroutine keeps its parameters);
// every other awaitable keeps `held`, the service it was made by, until it is done.
template <bool Member, class R, class Held>
Started started_of(Held held, R r) {
  if constexpr (std::is_same_v<R, Started>) {
    return r;
  } else if constexpr (kIsAwaitable<R>) {
    using T = typename R::value_type;
    if constexpr (std::is_same_v<T, Outcome> && !Member) return Started(std::in_place_index<1>, std::move(r));
    else return Started(std::in_place_index<1>, converted<T>(std::move(held), std::move(r)));
  } else {
    return Started(std::in_place_index<0>, detail::outcome_of(std::move(r)));
  }
}

// Calls the handler with what it takes of the context; a service the daemon does not have answers as an
// unknown method.
template <class F, class P>
Started call(F& fn, std::string_view name, RequestCtx& ctx, P&& p) {
  if constexpr (std::is_member_function_pointer_v<F>) {
    using S = typename MemberOf<F>::Service;
    std::shared_ptr<S> service = ctx.service<S>();
    if (!service) return unknown_method(name);
    S& on = *service;
    if constexpr (MemberOf<F>::takes_params) return started_of<true>(std::move(service), (on.*fn)(std::forward<P>(p)));
    else return started_of<true>(std::move(service), (on.*fn)());
  } else {
    using A = typename FirstParam<F>::type;
    if constexpr (std::is_same_v<A, RequestCtx>) {
      return started_of<false>(nullptr, fn(std::move(ctx), std::forward<P>(p)));
    } else {
      static_assert(SharedOf<A>::value, "a handler takes the request's context or a service");
      A service = ctx.service<typename SharedOf<A>::type>();
      if (!service) return unknown_method(name);
      A held = service;
      return started_of<false>(std::move(held), fn(std::move(service), std::forward<P>(p)));
    }
  }
}

// Plain code, not a coroutine: the one coroutine of every method is Method::run's. A handler may answer
// Started itself, when only some of its calls wait.
template <class P, class Caller, class F>
Started start(F& fn, std::string_view name, RequestCtx ctx, const json::Value& params) {
  std::optional<json::Value> rewritten;
  if constexpr (!std::is_same_v<Caller, NoCaller>)
    if (auto refused = Caller::resolve(ctx, name, params, rewritten)) return Outcome(std::move(*refused));
  const json::Value& given = rewritten ? *rewritten : params;
  std::optional<P> p;
  if constexpr (std::is_same_v<P, NoParams>) {
    p.emplace();
  } else {
    auto read = params::parse<P>(given);
    if (!read.ok()) return Outcome::fail(kInvalidParams, read.error().message());
    p.emplace(std::move(*read));
  }
  return call(fn, name, ctx, std::move(*p));
}

template <class P, class Caller>
constexpr json::Shape caller_shape() {
  if constexpr (std::is_same_v<P, NoParams>)
    return json::keeping(json::Shape{json::Shape::Kind::record}, Caller::keys.data(), Caller::keys.size());
  else return json::keeping(*json::shape_of<P>(), Caller::keys.data(), Caller::keys.size());
}

template <class P, class Caller>
inline constexpr json::Shape kCallerShape = caller_shape<P, Caller>();

}  // namespace detail

// What a row reads of the params: nothing for NoParams, else its record's fields; with a caller step, the
// step's keys as well.
template <class P, class Caller = NoCaller>
const json::Shape* params_shape_of() {
  if constexpr (!std::is_same_v<Caller, NoCaller>) return &detail::kCallerShape<P, Caller>;
  else if constexpr (std::is_same_v<P, NoParams>) return &json::kUnread;
  else return json::shape_of<P>();
}

// bind and by_connection are objects, not functions: a call of one never looks for a function of the same
// name in the namespaces of its arguments (std::bind through a shared_ptr handler).
template <class P, class Caller = NoCaller>
struct Binder {
  template <class F>
  Method operator()(std::string_view name, F fn, Gate gate = nullptr) const {
    return row(name, std::move(fn), gate, params_shape_of<P, Caller>());
  }
  // `shape`: what the handler reads of the params when it reads them itself (P is json::Value).
  template <class F>
  Method operator()(std::string_view name, F fn, const json::Shape* shape) const {
    return row(name, std::move(fn), nullptr, shape);
  }

 private:
  template <class F>
  static Method row(std::string_view name, F fn, Gate gate, const json::Shape* shape) {
    return Method{name,
                  [fn, name](RequestCtx ctx, const json::Value& params) mutable {
                    return detail::start<P, Caller>(fn, name, std::move(ctx), params);
                  },
                  gate, nullptr, shape};
  }
};

template <class P>
struct ConnectionRow {
  Method operator()(std::string_view name, const wire::Upgrade* upgrade = nullptr) const {
    return Method{name,
                  {},
                  nullptr,
                  [](const json::Value& params) -> std::optional<wire::RpcError> {
                    if constexpr (std::is_same_v<P, NoParams>) {
                      return std::nullopt;
                    } else {
                      auto read = json::from_tree<P>(params);
                      if (read.ok()) return std::nullopt;
                      return wire::RpcError{kInvalidParams, "invalid params: " + read.error().to_string()};
                    }
                  },
                  params_shape_of<P>(),
                  upgrade};
  }
};

template <class P, class Caller = NoCaller>
inline constexpr Binder<P, Caller> bind{};
template <class P>
inline constexpr ConnectionRow<P> by_connection{};

}  // namespace qz::rpc
