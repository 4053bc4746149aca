#pragma once
// The binder of the collaboration rows of the method table. Every `collab.*` request goes, in this order:
// the collaboration state must exist (else -32030); a harness runtime's credential (`runtime`) becomes the
// calling chat's `token`; the params are read into the row's record; the handler runs; a collaboration
// failure becomes its (code, message) through CollabError's one conversion.
//
//   bind_collab<pp::CollabWhoamiParams>("collab.whoami", whoami)  // whoami(RequestCtx, CollabWhoamiParams)
//   bind_collab<NoParams>("collab.status", status)                 // params never read (the rewrite still runs)
//
// A handler takes the request's context (RequestCtx) or only its engine, then its record by value, and
// answers an rpc::Outcome, a collab::Outcome<T> (T a record, written as JSON, or a json::Value), or an
// awaitable of either. Params in array form are refused (-32602) by every row that reads a record. A name of
// the area without a row answers as any unknown method (-32601).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "daemon/collab/collab.hpp"
#include "daemon/collab/error.hpp"
#include "daemon/collab/outcome.hpp"
#include "daemon/rpc/bind.hpp"
#include "protocol/session.hpp"

namespace qz::rpc::collab {

// The collaboration state of the request's engine; the binder answered -32030 already when there is none.
::qz::collab::Collab& state(const RequestCtx& ctx);
std::shared_ptr<::qz::collab::Collab> state_of(engine::Engine& engine);

// Turns `runtime` {secret, session} into the `token` of the chat that runtime serves under that harness
// session id. Nothing to do for params that are not an object, have no `runtime`, or belong to
// `collab.tools` (which reads `runtime` itself). The refusal, or none to go on.
std::optional<wire::RpcError> rewrite_runtime(engine::Engine& engine, ::qz::collab::Collab& collab,
                                              std::string_view method, json::Value& params);

// The calling chat or external participant named by `token` (first) or `session_id`.
::qz::collab::Outcome<protocol::session::SessionMeta> caller(engine::Engine& engine,
                                                             const std::optional<std::string>& token,
                                                             const std::optional<std::string>& session_id);

namespace detail {

inline Outcome answer(Outcome out) { return out; }

template <class T>
Outcome answer(::qz::collab::Outcome<T> out) {
  if (!out.ok()) return Outcome(::qz::collab::to_rpc(std::move(out).error()));
  if constexpr (std::is_same_v<T, json::Value>)
    return Outcome(std::move(out).value());
  else
    return Outcome(json::to_tree(out.value()));
}

template <class R>
rt::awaitable<Outcome> answered(rt::awaitable<R> op) {
  R out = co_await std::move(op);
  co_return answer(std::move(out));
}

inline constexpr std::string_view kArrayRefusal = "invalid params: invalid type: sequence, expected a map";

// Whether the request needs the runtime rewrite (and so a copy of its params).
bool names_runtime(std::string_view method, const json::Value& params);
// -32030 when the request's engine has no collaboration state.
std::optional<wire::RpcError> refuse_without_state(const RequestCtx& ctx);

template <class P, class F>
Started start(F& fn, std::string_view name, RequestCtx ctx, const json::Value& params) {
  if (auto refused = refuse_without_state(ctx)) return Outcome(std::move(*refused));
  std::optional<json::Value> rewritten;
  if (names_runtime(name, params)) {
    rewritten = params;
    if (auto refused = rewrite_runtime(*ctx.engine, state(ctx), name, *rewritten)) return Outcome(std::move(*refused));
  }
  const json::Value& given = rewritten ? *rewritten : params;
  std::optional<P> p;
  if constexpr (std::is_same_v<P, NoParams>) {
    p.emplace();
  } else {
    // The reader would take an array as the record's fields in order; these methods take names only.
    if (given.is_array()) return Outcome::fail(kInvalidParams, std::string(kArrayRefusal));
    auto read = params::parse<P>(given);
    if (!read.ok()) return Outcome::fail(kInvalidParams, read.error().message());
    p.emplace(std::move(*read));
  }
  using R = decltype(rpc::detail::call(fn, ctx, std::move(*p)));
  if constexpr (rpc::detail::kIsAwaitable<R>)
    return Started(std::in_place_index<1>, answered(rpc::detail::call(fn, ctx, std::move(*p))));
  else
    return Started(std::in_place_index<0>, answer(rpc::detail::call(fn, ctx, std::move(*p))));
}

// What a row reads of the params: its record's fields, and the caller's keys, which the runtime rewrite
// and a collaboration peer's scope look at whether the record declares them or not.
inline constexpr std::array<std::string_view, 4> kCallerKeys = {"runtime", "token", "session_id", "via"};

constexpr json::Shape params_shape_of_record(json::Shape record) {
  return json::keeping(record, kCallerKeys.data(), kCallerKeys.size());
}

template <class P>
constexpr json::Shape params_shape() {
  if constexpr (std::is_same_v<P, NoParams>)
    return params_shape_of_record(json::Shape{json::Shape::Kind::record});
  else
    return params_shape_of_record(*json::shape_of<P>());
}

template <class P>
inline constexpr json::Shape kParamsShape = params_shape<P>();

}  // namespace detail

template <class P>
struct CollabBinder {
  // `shape`: what the handler reads of the params, when it reads them itself (P is json::Value).
  template <class F>
  Method operator()(std::string_view name, F fn, const json::Shape* shape = &detail::kParamsShape<P>) const {
    return Method{name,
                  [fn, name](RequestCtx ctx, const json::Value& params) mutable {
                    return detail::start<P>(fn, name, std::move(ctx), params);
                  },
                  nullptr, nullptr, shape};
  }
};

template <class P>
inline constexpr CollabBinder<P> bind_collab{};

}  // namespace qz::rpc::collab
