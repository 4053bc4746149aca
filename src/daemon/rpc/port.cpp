#include "daemon/rpc/port.hpp"

namespace qz::rpc::port {

// The port table is not part of this build yet: every method of the area answers as unknown.
rt::awaitable<Outcome> handle(const RequestCtx&, const std::string& method, json::Value) {
  co_return unknown_method(method);
}

}  // namespace qz::rpc::port
