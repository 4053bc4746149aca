#pragma once
// What one request carries into its handler, and what the handler gives back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/wire/conn.hpp"
#include "daemon/wire/frames.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "support/error.hpp"
#include "support/json/json.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {
class Engine;
class LinkTokens;
class P2pStatus;
}  // namespace qz::engine
namespace qz::subs {
class SubsRegistry;
}
namespace qz::ports {
class Ports;
}
namespace qz::areas {
class Areas;
}
namespace qz::skills {
class Skills;
}
namespace qz::slack {
class Slack;
}
namespace qz::harness {
class Logins;
}
namespace qz::harness_install {
class Installs;
}
namespace qz::harness_models {
class Catalogs;
}
namespace qz::harness_status {
class Detection;
}
namespace qz::collab {
class Collab;
struct Parts;
}  // namespace qz::collab
namespace qz::tasks {
class TaskRunner;
}
namespace qz::account {
class Account;
}
namespace qz::push {
class Devices;
}

namespace qz::rpc {

using wire::kInternal;
using wire::kInvalidParams;
using wire::kMethodNotFound;

// The services of one daemon that its requests reach, made once by the daemon's assembly (app/) and shared
// by every connection of either transport. A member left empty is a service this daemon (or test) does not
// have: the methods that need it answer as unknown ones, unless their row says otherwise.
struct Services {
  std::shared_ptr<::qz::engine::Engine> engine;
  // The engine's parts the connections themselves use: the subscriptions, the linked machines' tokens,
  // the listening-port table, the data dir.
  std::shared_ptr<::qz::subs::SubsRegistry> subs;
  std::shared_ptr<::qz::engine::LinkTokens> peers;
  std::shared_ptr<::qz::ports::Ports> ports;
  std::filesystem::path data_dir;

  // Skills, Slack, harness detection, sign-ins, installs and model catalogs.
  std::shared_ptr<::qz::areas::Areas> areas;
  // Collaboration: its state and the parts it works with.
  std::shared_ptr<const ::qz::collab::Parts> collab;
  std::shared_ptr<::qz::tasks::TaskRunner> tasks;
  std::shared_ptr<::qz::account::Account> account;
  // The P2P listener, as far as requests ask it.
  std::shared_ptr<const ::qz::engine::P2pStatus> p2p;
  std::shared_ptr<::qz::push::Devices> push;

  // The engine and its parts above filled from `engine`; every other service empty.
  static Services over(std::shared_ptr<::qz::engine::Engine> engine);

  // The service of type S, or none: the members above, and the areas' parts.
  template <class S>
  std::shared_ptr<S> get() const;
};

using ServicesPtr = std::shared_ptr<const Services>;

template <>
std::shared_ptr<::qz::engine::Engine> Services::get<::qz::engine::Engine>() const;
template <>
std::shared_ptr<::qz::areas::Areas> Services::get<::qz::areas::Areas>() const;
template <>
std::shared_ptr<::qz::skills::Skills> Services::get<::qz::skills::Skills>() const;
template <>
std::shared_ptr<::qz::slack::Slack> Services::get<::qz::slack::Slack>() const;
template <>
std::shared_ptr<::qz::harness::Logins> Services::get<::qz::harness::Logins>() const;
template <>
std::shared_ptr<::qz::harness_install::Installs> Services::get<::qz::harness_install::Installs>() const;
template <>
std::shared_ptr<::qz::harness_models::Catalogs> Services::get<::qz::harness_models::Catalogs>() const;
template <>
std::shared_ptr<::qz::harness_status::Detection> Services::get<::qz::harness_status::Detection>() const;
template <>
std::shared_ptr<const ::qz::collab::Parts> Services::get<const ::qz::collab::Parts>() const;
template <>
std::shared_ptr<::qz::collab::Collab> Services::get<::qz::collab::Collab>() const;
template <>
std::shared_ptr<::qz::tasks::TaskRunner> Services::get<::qz::tasks::TaskRunner>() const;
template <>
std::shared_ptr<::qz::account::Account> Services::get<::qz::account::Account>() const;
template <>
std::shared_ptr<::qz::push::Devices> Services::get<::qz::push::Devices>() const;

// Lent to the method table for one request by the connection's request task.
struct RequestCtx {
  ServicesPtr services;
  wire::ConnCtxPtr conn;
  std::string host;

  // The daemon's engine; none only for a context without services.
  std::shared_ptr<::qz::engine::Engine> engine() const { return services ? services->engine : nullptr; }
  // The service of type S; none when the daemon has none.
  template <class S>
  std::shared_ptr<S> service() const {
    return services ? services->get<S>() : nullptr;
  }
};

// A handler's answer: a result, or the failure pair that becomes the reply's `error` unchanged. A result
// may come already written as JSON text (a large answer made from cached pieces), which the reply carries
// as it is; reading it as a tree parses it then.
class Outcome {
 public:
  Outcome(json::Value result) : result_(std::move(result)) {}        // NOLINT: a result converts implicitly
  Outcome(wire::RpcError failure) : failure_(std::move(failure)) {}  // NOLINT
  static Outcome fail(std::int64_t code, std::string message) {
    return Outcome(wire::RpcError{code, std::move(message)});
  }
  // `text` must be one JSON value as this daemon writes it (compact, in the writer's own form).
  static Outcome text(std::string text) {
    Outcome out{json::Value()};
    out.text_ = wire::ResultText{std::move(text), nullptr, {}, nullptr};
    return out;
  }
  // The same, written as `head`, a kept `body` answered without a copy, and `tail`.
  static Outcome text(std::string head, text::SharedBody body, std::string tail) {
    Outcome out{json::Value()};
    out.text_ = wire::ResultText{std::move(head), std::move(body), std::move(tail), nullptr};
    return out;
  }
  // The same around a body kept in parts.
  static Outcome text(std::string head, std::shared_ptr<const text::Parts> parts, std::string tail) {
    Outcome out{json::Value()};
    out.text_ = wire::ResultText{std::move(head), nullptr, std::move(tail), std::move(parts)};
    return out;
  }

  bool ok() const { return !failure_.has_value(); }
  const json::Value& result() const {
    tree();
    return result_;
  }
  json::Value& result() {
    tree();
    return result_;
  }
  // The result as given as text, moved out; none when it was given as a tree (or already read as one).
  std::optional<wire::ResultText> take_text() { return std::exchange(text_, std::nullopt); }
  const wire::RpcError& failure() const { return *failure_; }

 private:
  void tree() const;

  mutable json::Value result_;
  mutable std::optional<wire::ResultText> text_;
  std::optional<wire::RpcError> failure_;
};

// -32601 "unknown method: {method}"
inline Outcome unknown_method(std::string_view method) {
  return Outcome::fail(kMethodNotFound, "unknown method: " + std::string(method));
}

// An engine failure, by the one table of codes (wire::into_rpc_error).
inline Outcome engine_failure(const Error& e) { return Outcome(wire::into_rpc_error(e)); }

}  // namespace qz::rpc
