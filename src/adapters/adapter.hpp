#pragma once
// The one interface through which the engine drives every harness. The engine knows no harness's wire
// protocol: for each chat with a live harness it holds a shared adapter object and the chat's shared Handle,
// and calls the operations below (what it asks of a family without a live chat is in family.hpp). Adapter
// objects are shared between tasks and threads; every operation may run on any worker of the runtime,
// concurrently with the others (adapters serialise what must be).
//
// Operations an adapter leaves out keep the defaults here: rewind, set_goal, clear_goal and generate_title
// fail with Unsupported; stop does nothing; alive is true; busy_in_background is false; harness_session_id
// is none; prompt_tracked answers prompt's turn with nothing left to wait for.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/event_sink.hpp"
#include "adapters/handle.hpp"
#include "adapters/session_description.hpp"
#include "protocol/approvals.hpp"
#include "protocol/items.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::rt {
template <class T>
class OneshotReceiver;
}  // namespace qz::rt

namespace qz::adapters {

// The failure of an operation the adapter does not have. It travels as an Error of kind `unsupported` that
// carries the operation in a field of its own and the display form as its message, so it is still
// recognised (and its exact text kept) after contexts are added.
struct Unsupported {
  std::string operation;

  // "{operation} is not supported by this adapter".
  std::string display() const;
  // Unsupported { operation: "rewind" }
  std::string debug() const;
  Error error() const;
  // The Unsupported inside an error, whatever contexts were added to it.
  static std::optional<Unsupported> find(const Error& e);
  bool operator==(const Unsupported&) const = default;
};

using HandlePtr = std::shared_ptr<Handle>;
using ContentBlocks = std::vector<protocol::items::ContentBlock>;

// A prompt the adapter took, for a caller that may act only once the harness itself has the message: the
// turn's id, and `handed` (call it once), which succeeds once the harness has the message and fails once it
// never will (the turn was dropped before it went out, the harness went away). A prompt can be taken before
// the harness has it: queued behind the running turn, or waiting for a checkpoint or the writer. Without
// `handed` the harness had the message when the prompt was answered.
struct TrackedPrompt {
  std::string turn;
  std::function<rt::awaitable<Result<void>>()> handed;
};

// A TrackedPrompt's `handed` from a report answered true once the harness has the message and dropped
// unanswered when it never will; the failure then reads `lost`.
std::function<rt::awaitable<Result<void>>()> handed_by(rt::OneshotReceiver<bool> report, std::string lost);

class Adapter {
 public:
  virtual ~Adapter() = default;

  // A new harness for a chat.
  virtual rt::awaitable<Result<HandlePtr>> start(SessionSpec spec) = 0;
  // Reopens the harness's own chat `harness_session_id`.
  virtual rt::awaitable<Result<HandlePtr>> resume(SessionSpec spec, std::string harness_session_id) = 0;
  // A new chat (described by `spec`) copied from the harness's chat `harness_session_id`.
  virtual rt::awaitable<Result<HandlePtr>> fork(SessionSpec spec, std::string harness_session_id) = 0;

  // Success means the harness accepted the message (only then does the engine log it); the answer is the id
  // of the turn it started, the same id the chat's turn events carry, handed to the client unchanged.
  virtual rt::awaitable<Result<std::string>> prompt(HandlePtr h, ContentBlocks content) = 0;
  // As prompt, for a caller that must know when the harness has the message (see TrackedPrompt).
  virtual rt::awaitable<Result<TrackedPrompt>> prompt_tracked(HandlePtr h, ContentBlocks content);
  virtual rt::awaitable<Result<void>> steer(HandlePtr h, ContentBlocks content) = 0;
  // `cancel_queued`: also drop the turns queued behind the running one.
  virtual rt::awaitable<Result<void>> interrupt(HandlePtr h, bool cancel_queued) = 0;
  virtual rt::awaitable<Result<void>> respond(HandlePtr h, std::string approval_id,
                                              protocol::approvals::ApprovalDecision decision) = 0;
  // The workspace's files go back to their state before turn `turn`.
  virtual rt::awaitable<Result<void>> rewind(HandlePtr h, std::string turn);
  virtual rt::awaitable<Result<void>> set_model(HandlePtr h, std::string model) = 0;
  virtual rt::awaitable<Result<void>> set_effort(HandlePtr h, std::string effort) = 0;
  virtual rt::awaitable<Result<void>> set_goal(HandlePtr h, std::string objective);
  virtual rt::awaitable<Result<void>> clear_goal(HandlePtr h);
  virtual rt::awaitable<Result<std::optional<std::string>>> generate_title(HandlePtr h, std::string text);

  virtual protocol::session::Capabilities capabilities(const Handle& h) const = 0;
  // The harness's own id of the chat, for a later resume.
  virtual std::optional<std::string> harness_session_id(const Handle& h) const;
  // The harness still works although no turn runs.
  virtual bool busy_in_background(const Handle& h) const;
  // The chat's event stream, taken once per handle right after it was made; it ends when the harness's
  // output ends. A second call is a BrokenInvariant.
  virtual EventStream events(Handle& h) = 0;

  virtual rt::awaitable<Result<void>> shutdown(HandlePtr h) = 0;
  // Ends the adapter's own resources (the shared server of OpenCode).
  virtual rt::awaitable<Result<void>> stop();
  // Whether those resources still work; a dead shared runtime is not leased again.
  virtual bool alive() const;
};

}  // namespace qz::adapters
