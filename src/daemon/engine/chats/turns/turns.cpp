// The user's prompts and steering.

#include "core/paths.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/chat_references.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/turns/titles.hpp"
#include "daemon/engine/chats/turns/turns.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace ev = protocol::events;
namespace it = protocol::items;

namespace {

bool has_file_reference(const adapters::ContentBlocks& blocks) {
  for (const auto& b : blocks)
    if (b.holds<it::FileReferenceBlock>()) return true;
  return false;
}

bool text_and_images_only(const adapters::ContentBlocks& blocks) {
  for (const auto& b : blocks)
    if (!b.holds<it::TextBlock>() && !b.holds<it::ImageBlock>()) return false;
  return true;
}

// Resolves the chat's workspace on the blocking pool (it may run git).
rt::awaitable<Result<file_references::ResolvedWorkspace>> resolve_workspace(std::shared_ptr<Workspaces> workspaces,
                                                                            SessionPtr session) {
  // Both shared pointers are captured by value, so the objects stay alive while the pool thread
  // uses them.
  auto resolve = [workspaces, session] { return workspaces->resolved_for(session); };
  auto resolving = rt::spawn_blocking(std::move(resolve));
  auto r = co_await std::move(resolving);
  co_return r;
}

// File references are checked on the file system: then on the blocking pool.
rt::awaitable<Result<file_references::LoweredSteer>> lower_steer_blocking(
    std::optional<file_references::ResolvedWorkspace> ws, std::string text, adapters::ContentBlocks refs) {
  // Only a starting value: both branches below replace it.
  Result<file_references::LoweredSteer> r = file_references::LoweredSteer{};
  if (has_file_reference(refs)) {
    auto lower = [ws = std::move(ws), text = std::move(text), refs = std::move(refs)] {
      return file_references::lower_steer(ws, text, refs);
    };
    auto lowering = rt::spawn_blocking(std::move(lower));
    auto done = co_await std::move(lowering);
    r = std::move(done);
  } else {
    r = file_references::lower_steer(ws, text, refs);
  }
  // Whatever made the lowering fail, the caller gets it as invalid parameters carrying just the
  // message. lower_prompt reports a bad file reference the same way.
  if (!r.ok()) co_return invalid_params(r.error().message());
  co_return r;
}

// The prompt as the harness gets it: every reference lowered to text; file references checked against the
// chat's workspace first (on the blocking pool).
rt::awaitable<Result<adapters::ContentBlocks>> lower_prompt(std::shared_ptr<Workspaces> workspaces, SessionPtr session,
                                                            adapters::ContentBlocks content) {
  // Nothing to lower in plain text and images, so such a prompt skips both the workspace and the
  // pool.
  if (text_and_images_only(content)) co_return content;
  // Set exactly when the content holds a file reference. The lowering below relies on that twice:
  // it dereferences ws only for a file reference, and an empty ws means the work can run right
  // here.
  std::optional<file_references::ResolvedWorkspace> ws;
  if (has_file_reference(content)) {
    auto resolving = resolve_workspace(workspaces, session);
    auto resolved = co_await std::move(resolving);
    // A workspace that cannot be resolved keeps its own error; it is not turned into invalid
    // parameters like a bad reference.
    if (!resolved.ok()) co_return resolved.error();
    ws = std::move(*resolved);
  }
  // Gives one block out for each block in, in the same order. prompt depends on this: the hint
  // indexes it gets for the original content are used on the lowered blocks. Dropping, merging or
  // splitting a block here would put hints on the wrong one.
  auto lower = [ws, content = std::move(content)]() -> Result<adapters::ContentBlocks> {
    adapters::ContentBlocks out;
    out.reserve(content.size());
    for (const auto& b : content) {
      if (const auto* f = b.get_if<it::FileReferenceBlock>()) {
        auto file = file_references::validate_reference(*ws, f->workspace_path, f->path);
        if (!file.ok()) return invalid_params(file.error().message());
        // The text is built from the path that validation returned, not from the one in the
        // request.
        out.emplace_back(it::TextBlock{file_references::format_reference(file->native())});
      } else if (const auto* i = b.get_if<it::IssueReferenceBlock>()) {
        out.emplace_back(it::TextBlock{i->text});
      } else if (const auto* s = b.get_if<it::SlackReferenceBlock>()) {
        out.emplace_back(it::TextBlock{s->text});
      } else if (const auto* c = b.get_if<it::ChatReferenceBlock>()) {
        out.emplace_back(it::TextBlock{c->text});
      } else {
        out.push_back(b);
      }
    }
    return out;
  };
  // Only file references touch the file system.
  if (!ws) co_return lower();
  auto lowering = rt::spawn_blocking(std::move(lower));
  auto done = co_await std::move(lowering);
  co_return done;
}

// Pairs a block's index in `blocks` with the text to add to it, so a caller must apply the pairs
// to that list or to one with the same order. The capabilities are handed over as a callable,
// which refers to `live` and so must not outlive this call.
std::vector<std::pair<std::size_t, std::string>> hints_for(CollabPort& collab, const SessionPtr& session,
                                                           const LiveAdapter& live,
                                                           const adapters::ContentBlocks& blocks) {
  const protocol::ids::Harness harness = session->read_meta([](const auto& m) { return m.harness; });
  auto caps = [&live] { return live.adapter->capabilities(*live.handle); };
  return turns::chat_reference_hints(caps, harness, blocks, collab.chat_access());
}

// Runs detached from the prompt that spawned it, so it takes everything by value: the caller's
// coroutine may be finished before the harness answers.
rt::awaitable<void> title_task(std::shared_ptr<EventHub> hub, SessionPtr session, LiveAdapter live,
                               std::string session_id, std::string seed) {
  auto asking = live.adapter->generate_title(live.handle, seed);
  auto answer = co_await std::move(asking);
  std::string title;
  if (answer.ok()) {
    // An answer without a title is not a failure: the chat keeps the title it has, and the
    // fallback is not used.
    if (!*answer) co_return;
    title = std::move(**answer);
  } else {
    // A harness that cannot make titles is an ordinary case and logs nothing; other errors leave a
    // warning. Both then take the title from the seed.
    if (!adapters::Unsupported::find(answer.error())) {
      auto error = answer.error().to_string();
      log::warn(targets::kTurns, "title generation failed; titling from the message",
                {log::kv("session", session_id), log::kv("error", error)});
    }
    title = turns::fallback_title(seed);
  }
  ev::EventPayload payload = ev::SessionTitle{std::move(title)};
  auto offer = hub->on_event_inner(session_id, session, std::move(payload), std::nullopt, true);
  co_await std::move(offer);
}

}  // namespace

Turns::Turns(rt::Executor ex, const Ports& ports, std::shared_ptr<ChatTable> table, std::shared_ptr<EventHub> hub,
             std::shared_ptr<Launcher> launcher, std::shared_ptr<Workspaces> workspaces,
             std::shared_ptr<PromptMarks> prompt_marks)
    : ex_(std::move(ex)),
      ports_(ports),
      table_(std::move(table)),
      hub_(std::move(hub)),
      launcher_(std::move(launcher)),
      workspaces_(std::move(workspaces)),
      prompt_marks_(std::move(prompt_marks)) {}

// Callers hold the turn and have the adapter's acceptance by now. The mark is set before the log
// write is awaited, so it already stands while the write is pending.
rt::awaitable<void> Turns::took_input(std::string session_id, SessionPtr session, adapters::ContentBlocks logged) {
  prompt_marks_->mark(session_id, core::now_ms());
  auto logging = hub_->log_user_message(session_id, session, std::move(logged));
  co_await std::move(logging);
}

// Called once the turn is released. `refs` need not be chat references alone: prompt passes a
// filtered list, steering passes all the blocks it logged.
rt::awaitable<void> Turns::after_input(std::string session_id, SessionPtr session, adapters::ContentBlocks refs,
                                       std::optional<protocol::issues::IssueLink> issue) {
  auto resuming = ports_.collab->resume_reception(session_id);
  co_await std::move(resuming);
  turns::grant_chat_references(session_id, refs, ports_.collab->chat_access());
  auto linking = hub_->link_first_issue(session_id, session, std::move(issue));
  co_await std::move(linking);
}

// Works in a fixed order: wait for the chat's setup, lower the content, bring the harness up, add
// hints, then send and log under the turn. A failure before the send returns with nothing logged
// and the chat not marked as prompted.
rt::awaitable<Result<std::string>> Turns::prompt(std::string session_id, adapters::ContentBlocks content) {
  // Keeps this object alive across the suspension points below, even if the owner lets it go
  // meanwhile.
  auto self = shared_from_this();
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);

  auto waiting = ports_.setups->wait(session_id);
  auto setup = co_await std::move(waiting);
  if (!setup.ok()) co_return internal(setup.error().to_string());

  // Lowered before the harness is touched: a bad reference never starts one.
  auto lowering = lower_prompt(workspaces_, session, content);
  auto lowered_r = co_await std::move(lowering);
  if (!lowered_r.ok()) co_return lowered_r.error();
  adapters::ContentBlocks lowered = std::move(*lowered_r);

  auto bringing = launcher_->ensure_live(session_id, session);
  auto brought = co_await std::move(bringing);
  if (!brought.ok()) co_return brought.error();
  LiveAdapter live = std::move(*brought);

  // The indexes are those of the original content and fit the lowered blocks because lowering
  // keeps count and order. With a text block followed by a chat reference, a hint for index 1 is
  // appended to lowered[1], which is a text block by now. `content` itself stays without hints for
  // the log.
  for (const auto& [index, hint] : hints_for(*ports_.collab, session, live, content))
    if (index < lowered.size())
      if (auto* t = std::get_if<it::TextBlock>(&lowered[index])) t->text += "\n\n" + hint;

  // What the rest needs of the content is taken now, so the content itself moves into the log: a huge
  // prompt is not held twice more.
  auto chat_refs = turns::chat_references_of(content);
  auto issue = turns::first_issue_link(content);
  // Taken from the content as the user gave it, so text that references were lowered to doesn't
  // end up in the title.
  auto seed = turns::title_seed(content);

  std::string turn_id;
  {
    // The turn is held from the check for an ended harness until the message is logged, so no
    // other holder of the turn can put its input between the sending and the logging. The closing
    // brace releases it.
    auto turn = co_await session->hold_turn();
    if (live.handle->ended()) {
      // The harness died after the chat was brought up. Its event pump lets it go (it needs the turn for
      // that); then the chat comes up on a new harness, which gets the prompt.
      turn.unlock();
      auto retiring = Retirement::wait(live.retired);
      co_await std::move(retiring);
      auto again = launcher_->ensure_live(session_id, session);
      auto brought_again = co_await std::move(again);
      if (!brought_again.ok()) co_return brought_again.error();
      live = std::move(*brought_again);
      // Taken again before sending, since it was given up for the wait; the move puts it back into
      // the variable that holds it to the end of the block.
      auto held = co_await session->hold_turn();
      turn = std::move(held);
    }
    auto sending = live.adapter->prompt(live.handle, std::move(lowered));
    auto sent = co_await std::move(sending);
    // A refused prompt leaves here before took_input, so it is neither marked nor logged.
    if (!sent.ok()) co_return adapter_err(sent.error());
    turn_id = std::move(*sent);
    auto taking = took_input(session_id, session, std::move(content));
    co_await std::move(taking);
  }
  // The turn's start, which the adapter emitted while it took the prompt, is logged before its id is
  // answered: a client holding the id finds the turn in the log, whatever becomes of this daemon.
  auto announcing = PumpProgress::caught_up(live.pumped);
  // Awaited with the turn released, because the pump needs the turn when it lets an ended harness
  // go.
  co_await std::move(announcing);

  auto after = after_input(session_id, session, std::move(chat_refs), std::move(issue));
  co_await std::move(after);
  // Asked only while the chat still has its default title, so a title it already got is not
  // replaced. The task belongs to the session, and the turn id is answered without waiting for it.
  if (seed && has_default_title(*session))
    session->tasks.spawn(ex_, title_task(hub_, session, live, session_id, std::move(*seed)));
  co_return turn_id;
}

rt::awaitable<Result<void>> Turns::steer(std::string session_id, std::string text) {
  auto op = steer_with_file_references(std::move(session_id), std::move(text), {});
  auto r = co_await std::move(op);
  co_return r;
}

// References are lowered before the harness is brought up, so a bad one is refused without
// starting it. That pass also fixes what is logged. A second pass runs only when there are hints,
// and changes just the text that is sent.
rt::awaitable<Result<void>> Turns::steer_with_file_references(std::string session_id, std::string text,
                                                              adapters::ContentBlocks refs) {
  auto self = shared_from_this();
  SessionPtr session = table_->get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);

  std::string to_send = text;
  // Without references this single text block is what gets logged; otherwise the lowering supplies
  // the blocks.
  adapters::ContentBlocks to_log{it::TextBlock{text}};
  std::optional<file_references::ResolvedWorkspace> ws;
  if (!refs.empty()) {
    if (has_file_reference(refs)) {
      auto resolving = resolve_workspace(workspaces_, session);
      auto resolved = co_await std::move(resolving);
      if (!resolved.ok()) co_return resolved.error();
      ws = std::move(*resolved);
    }
    auto lowering = lower_steer_blocking(ws, text, refs);
    auto lowered = co_await std::move(lowering);
    if (!lowered.ok()) co_return lowered.error();
    to_send = std::move(lowered->text);
    to_log = std::move(lowered->blocks);
  }

  auto bringing = launcher_->ensure_live(session_id, session);
  auto brought = co_await std::move(bringing);
  if (!brought.ok()) co_return brought.error();
  LiveAdapter live = std::move(*brought);

  // Hints go to the harness only; the log keeps the references as given.
  if (auto hints = hints_for(*ports_.collab, session, live, refs); !hints.empty()) {
    // A copy takes the hints, because they must be in the reference's text before lower_steer
    // builds the message from it.
    adapters::ContentBlocks hinted = refs;
    for (const auto& [index, hint] : hints)
      if (index < hinted.size())
        if (auto* c = hinted[index].get_if<it::ChatReferenceBlock>()) c->text += "\n\n" + hint;
    if (has_file_reference(hinted)) {
      // Bringing the harness up was awaited since the first look, so the workspace is resolved
      // afresh and the files are checked against the result.
      auto resolving = resolve_workspace(workspaces_, session);
      auto resolved = co_await std::move(resolving);
      if (!resolved.ok()) co_return resolved.error();
      ws = std::move(*resolved);
    }
    auto lowering = lower_steer_blocking(ws, text, hinted);
    auto lowered = co_await std::move(lowering);
    if (!lowered.ok()) co_return lowered.error();
    // Just the text is taken from this pass: its blocks come from the hinted references, and
    // to_log must keep the ones from the first.
    to_send = std::move(lowered->text);
  }

  {
    auto turn = co_await session->hold_turn();
    // Whatever was referred to, the harness gets one text block; the separate blocks exist for the
    // log only.
    auto sending = live.adapter->steer(live.handle, adapters::ContentBlocks{it::TextBlock{std::move(to_send)}});
    auto sent = co_await std::move(sending);
    if (!sent.ok()) co_return adapter_err(sent.error());
    // Passed as a copy, since the issue link and the grants below still read to_log.
    auto taking = took_input(session_id, session, to_log);
    co_await std::move(taking);
  }

  // Read before the next line moves to_log away.
  auto issue = turns::first_issue_link(to_log);
  auto after = after_input(session_id, session, std::move(to_log), std::move(issue));
  co_await std::move(after);
  co_return ok();
}

}  // namespace qz::engine
