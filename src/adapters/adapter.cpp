/*
 * Turns an operation that a harness lacks into a recognisable error, and a one-shot report into
 * the function a tracked prompt carries. The default operations build an Unsupported and convert
 * it with error(), which stores the operation's name beside the message; find() reads that name
 * back without parsing text. The default prompt_tracked awaits the adapter's own prompt and leaves
 * `handed` empty, so an adapter whose prompts can wait must override it.
 */
#include "adapters/adapter.hpp"

#include <boost/asio/awaitable.hpp>

#include "support/json/json.hpp"
#include "support/rt/oneshot.hpp"

namespace qz::adapters {

namespace {

constexpr std::string_view kSuffix = " is not supported by this adapter";

// Takes its parameters by value so that the coroutine's frame owns them, even when the function
// object that started it is gone. A dropped report and one answered false both end as `closed`.
rt::awaitable<Result<void>> await_hand_over(std::shared_ptr<rt::OneshotReceiver<bool>> report, std::string lost) {
  auto receiving = report->recv();
  auto got = co_await std::move(receiving);
  if (!got.ok() || !got.value()) co_return Error(ErrorKind::closed, lost);
  co_return ok();
}

}  // namespace

std::function<rt::awaitable<Result<void>>()> handed_by(rt::OneshotReceiver<bool> report, std::string lost) {
  // std::function needs a copyable target, so the receiver sits behind a shared pointer. Copies of
  // the function share the one report.
  auto rx = std::make_shared<rt::OneshotReceiver<bool>>(std::move(report));
  return [rx, lost = std::move(lost)] { return await_hand_over(rx, lost); };
}

std::string Unsupported::display() const { return operation + std::string(kSuffix); }

std::string Unsupported::debug() const {
  // The operation as a JSON string: quotes and control characters escaped.
  return "Unsupported { operation: " + json::to_text(operation) + " }";
}

Error Unsupported::error() const { return Error::unsupported(operation, display()); }

std::optional<Unsupported> Unsupported::find(const Error& e) {
  // An error of this kind without an operation field is not matched, since there would be no name
  // to return.
  if (e.kind() != ErrorKind::unsupported || !e.unsupported_operation()) return std::nullopt;
  return Unsupported{*e.unsupported_operation()};
}

rt::awaitable<Result<TrackedPrompt>> Adapter::prompt_tracked(HandlePtr h, ContentBlocks content) {
  auto prompting = prompt(std::move(h), std::move(content));
  auto turn = co_await std::move(prompting);
  if (!turn.ok()) co_return std::move(turn).error();
  TrackedPrompt out;
  out.turn = std::move(turn).value();
  co_return out;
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
