#pragma once
// A chat's turns: the user's prompts and steering, interrupts, rewinding, and collaboration delivery's
// prompt. Input reaches the harness only through the chat's live adapter under the chat's turn lock
// (base/daemon_session.hpp), and the user's message is logged only once the harness took it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"
#include "daemon/engine/chats/hub/hub.hpp"
#include "daemon/engine/chats/launch/launcher.hpp"
#include "daemon/engine/chats/prompt_marks.hpp"
#include "daemon/engine/chats/table/table.hpp"
#include "daemon/engine/neighbours/ports.hpp"
#include "daemon/engine/workspaces/workspaces.hpp"
#include "protocol/issues.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class Turns : public std::enable_shared_from_this<Turns> {
 public:
  // `ports` complete, `setups` included.
  Turns(rt::Executor ex, const Ports& ports, std::shared_ptr<ChatTable> table, std::shared_ptr<EventHub> hub,
        std::shared_ptr<Launcher> launcher, std::shared_ptr<Workspaces> workspaces,
        std::shared_ptr<PromptMarks> prompt_marks);

  // Sends the content to the chat's harness (bringing it live first) and logs it as the user's message once
  // the harness took it; answers the id of the turn the harness started. References are lowered to text
  // for the harness; the log keeps them as given.
  rt::awaitable<Result<std::string>> prompt(std::string session_id, adapters::ContentBlocks content);
  rt::awaitable<Result<void>> steer(std::string session_id, std::string text);
  rt::awaitable<Result<void>> steer_with_file_references(std::string session_id, std::string text,
                                                         adapters::ContentBlocks file_references);
  // Never starts a harness and never waits for the turn lock.
  rt::awaitable<Result<void>> interrupt(std::string session_id, bool cancel_queued);
  // The user's stop: the chat's collaboration reception pauses first and stays paused when the interrupt
  // then fails (the user asked the chat to stop taking work), then the turn is interrupted.
  rt::awaitable<Result<void>> user_interrupt(std::string session_id, bool cancel_queued);
  // Takes the chat's running harness back to before `turn`; never starts one.
  rt::awaitable<Result<void>> rewind(std::string session_id, std::string turn);

  // A prompt the caller composes under the chat's turn lock (collaboration delivery): the harness is brought
  // up, the turn lock taken, and `gate` sees a copy of the chat's record there; it answers the text to send,
  // or none to send nothing. No user message is logged; an accepted prompt marks the chat prompted. Fails
  // (before the gate) for a chat that is not loaded or whose harness cannot start. The adapter may take the
  // prompt before its harness has it (queued behind a turn, waiting for a checkpoint or its writer): then
  // `handed`, awaited after the turn lock is released, tells when the harness has it.
  using PromptGate = std::function<rt::awaitable<std::optional<std::string>>(protocol::session::SessionMeta)>;
  struct GatedPrompt {
    bool sent = false;      // the gate gave a text and the adapter was called
    Result<void> accepted;  // the adapter's answer, when sent
    // When accepted and the harness may not have it yet: call once; succeeds once the harness has the
    // prompt, fails (as an adapter error) once it never will.
    std::function<rt::awaitable<Result<void>>()> handed;
  };
  rt::awaitable<Result<GatedPrompt>> prompt_unlogged_gated(std::string session_id, PromptGate gate);

 private:
  // The harness took the user's input: the chat is marked prompted and the input logged as the user's
  // message, still under the turn lock.
  rt::awaitable<void> took_input(std::string session_id, SessionPtr session, adapters::ContentBlocks logged);
  // After a user's input: collaboration reception resumes, the chats `refs` refers to are granted, and
  // `issue` is linked when the chat has none yet.
  rt::awaitable<void> after_input(std::string session_id, SessionPtr session, adapters::ContentBlocks refs,
                                  std::optional<protocol::issues::IssueLink> issue);

  const rt::Executor ex_;
  const Ports ports_;
  const std::shared_ptr<ChatTable> table_;
  const std::shared_ptr<EventHub> hub_;
  const std::shared_ptr<Launcher> launcher_;
  const std::shared_ptr<Workspaces> workspaces_;
  const std::shared_ptr<PromptMarks> prompt_marks_;
};

}  // namespace qz::engine
