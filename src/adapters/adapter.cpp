#include "adapters/adapter.hpp"

#include <boost/asio/awaitable.hpp>

#include "support/json/json.hpp"

namespace qz::adapters {

namespace {
constexpr std::string_view kSuffix = " is not supported by this adapter";
}

std::string Unsupported::display() const { return operation + std::string(kSuffix); }

std::string Unsupported::debug() const {
  // The operation as a JSON string: quotes and control characters escaped.
  return "Unsupported { operation: " + json::to_text(operation) + " }";
}

Error Unsupported::error() const { return Error::unsupported(operation, display()); }

std::optional<Unsupported> Unsupported::find(const Error& e) {
  if (e.kind() != ErrorKind::unsupported || !e.unsupported_operation()) return std::nullopt;
  return Unsupported{*e.unsupported_operation()};
}

rt::awaitable<Result<void>> Adapter::rewind(HandlePtr, std::string) { co_return Unsupported{"rewind"}.error(); }

rt::awaitable<Result<void>> Adapter::set_goal(HandlePtr, std::string) { co_return Unsupported{"set_goal"}.error(); }

rt::awaitable<Result<void>> Adapter::clear_goal(HandlePtr) { co_return Unsupported{"clear_goal"}.error(); }

rt::awaitable<Result<std::optional<std::string>>> Adapter::generate_title(HandlePtr, std::string) {
  co_return Unsupported{"generate_title"}.error();
}

std::optional<std::string> Adapter::harness_session_id(const Handle&) const { return std::nullopt; }

bool Adapter::busy_in_background(const Handle&) const { return false; }

rt::awaitable<Result<void>> Adapter::stop() { co_return ok(); }

bool Adapter::alive() const { return true; }

}  // namespace qz::adapters
