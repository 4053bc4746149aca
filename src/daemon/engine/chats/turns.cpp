// A user's turn: prompts, steering and interrupts. Input reaches the harness only through the chat's live
// adapter under the chat's turn lock, and the user's message is logged only once the harness took it.

#include "core/paths.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/chats/turns.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace ev = protocol::events;
namespace it = protocol::items;

namespace {

// Both limits count characters (scalar values), not bytes, because first_chars applies them.
constexpr std::size_t kSeedChars = 2000;
constexpr std::size_t kFallbackTitleChars = 60;

bool has_file_reference(const adapters::ContentBlocks& blocks) {
  for (const auto& b : blocks)
    if (b.holds<it::FileReferenceBlock>()) return true;
  return false;
}

// Also true for empty content. A prompt that passes this check needs no lowering, so its blocks
// reach the harness as given.
bool text_and_images_only(const adapters::ContentBlocks& blocks) {
  for (const auto& b : blocks)
    if (!b.holds<it::TextBlock>() && !b.holds<it::ImageBlock>()) return false;
  return true;
}

// The first `n` characters (scalar values) of `s`.
std::string first_chars(std::string_view s, std::size_t n) {
  // `i` is a byte offset that moves by whole decoded characters, so the cut never splits a UTF-8
  // sequence. For "aé" and n = 2 it goes 0, 1, 3 and all three bytes are returned.
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += text::decode_utf8(s, i).len;
  return std::string(s.substr(0, i));
}

// Resolves the chat's workspace on the blocking pool (it may run git).
rt::awaitable<Result<file_references::ResolvedWorkspace>> resolve_workspace(std::shared_ptr<Workspaces> workspaces,
                                                                          SessionPtr session) {
  // The shared pointers are captured by value, so the workspaces and the chat stay alive while the
  // pool thread works on them.
  auto resolve = [workspaces, session] { return workspaces->resolved_for(session); };
  auto resolving = rt::spawn_blocking(std::move(resolve));
  auto r = co_await std::move(resolving);
  co_return r;
}

// File references are checked on the file system: then on the blocking pool.
rt::awaitable<Result<file_references::LoweredSteer>> lower_steer_blocking(std::optional<file_references::ResolvedWorkspace> ws,
                                                                        std::string text, adapters::ContentBlocks refs) {
  // Only a starting value: both branches below replace it before it is read.
  Result<file_references::LoweredSteer> r = file_references::LoweredSteer{};
  if (has_file_reference(refs)) {
    // The arguments are moved into the job because this branch does not read them again; the other
    // branch lowers in place on the calling coroutine.
    auto lower = [ws = std::move(ws), text = std::move(text), refs = std::move(refs)] {
      return file_references::lower_steer(ws, text, refs);
    };
    auto lowering = rt::spawn_blocking(std::move(lower));
    auto done = co_await std::move(lowering);
    r = std::move(done);
  } else {
    r = file_references::lower_steer(ws, text, refs);
  }
  // Whatever the lowering reports becomes an invalid-params error, and only its message is kept.
  if (!r.ok()) co_return invalid_params(r.error().message());
  co_return r;
}

// Called once the harness has accepted the input and while the turn lock is still held, so refused
// input leaves no mark.
void mark_prompted(Chats& chats, const std::string& session_id) {
  chats.prompt_marks().mark(session_id, core::now_ms());
}

// Each pair is an index into `blocks` and the hint for that block. Callers apply it to another
// list, which must therefore keep the same positions. Capabilities are passed as a callable, so
// the adapter is asked only if the hint code calls it.
std::vector<std::pair<std::size_t, std::string>> hints_for(CollabPort& collab, const SessionPtr& session,
                                                           const LiveAdapter& live, const adapters::ContentBlocks& blocks) {
  const protocol::ids::Harness harness = session->read_meta([](const auto& m) { return m.harness; });
  auto caps = [&live] { return live.adapter->capabilities(*live.handle); };
  return turns::chat_reference_hints(caps, harness, blocks, collab.chat_access());
}

// Runs detached from the prompt that started it, so it takes everything by value. The title comes
// from the harness, or from the seed when the harness reports an error.
rt::awaitable<void> title_task(std::shared_ptr<Chats> chats, SessionPtr session, LiveAdapter live, std::string session_id,
                               std::string seed) {
  auto asking = live.adapter->generate_title(live.handle, seed);
  auto answer = co_await std::move(asking);
  std::string title;
  if (answer.ok()) {
    // A successful answer without a title ends the task: no event is sent and no fallback is used.
    if (!*answer) co_return;
    title = std::move(**answer);
  } else {
    // A harness that does not support titles is an expected case, so it gets the fallback title
    // without a warning.
    if (!adapters::Unsupported::find(answer.error())) {
      auto error = answer.error().to_string();
      log::warn(targets::kTurns, "title generation failed; titling from the message",
                {log::kv("session", session_id), log::kv("error", error)});
    }
    title = turns::fallback_title(seed);
  }
  ev::EventPayload payload = ev::SessionTitle{std::move(title)};
  auto offer = chats->hub().on_event_inner(session_id, session, std::move(payload), std::nullopt, true);
  co_await std::move(offer);
}

}  // namespace

namespace turns {

// Takes the first text block that is not blank and folds each run of white space into one space: "
// fix\n\n the  bug " becomes "fix the bug". Later text blocks are ignored. With no such block
// there is no seed, and prompt then starts no title task.
std::optional<std::string> title_seed(const adapters::ContentBlocks& content) {
  for (const auto& b : content) {
    const auto* t = std::get_if<it::TextBlock>(&b);
    if (t == nullptr || text::trim(t->text).empty()) continue;
    std::string joined;
    for (const auto& word : text::split_white_space(t->text)) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    return first_chars(joined, kSeedChars);
  }
  return std::nullopt;
}

// Only the first issue reference counts; further ones in the same message are not linked.
std::optional<protocol::issues::IssueLink> first_issue_link(const adapters::ContentBlocks& content) {
  for (const auto& b : content)
    if (const auto* ref = b.get_if<it::IssueReferenceBlock>())
      return protocol::issues::IssueLink{ref->provider, ref->key, ref->url, ref->title, std::nullopt};
  return std::nullopt;
}

adapters::ContentBlocks chat_references_of(const adapters::ContentBlocks& content) {
  adapters::ContentBlocks refs;
  for (const auto& b : content)
    if (b.holds<it::ChatReferenceBlock>()) refs.push_back(b);
  return refs;
}

// The sizes compared are bytes, which works because first_chars returns the whole seed when it
// fits. A seed of 60 characters stays as it is; one of 61 becomes its first 60 plus the ellipsis.
std::string fallback_title(std::string_view seed) {
  std::string title = first_chars(seed, kFallbackTitleChars);
  if (title.size() < seed.size()) title += "\u2026";
  return title;
}

}  // namespace turns

// Order matters here: wait for the setup, lower the references, bring up the harness, then send
// and log under the turn lock. Grants, the issue link and the title follow only after the harness
// took the prompt, so a refused prompt causes none of them. Answers the turn id the adapter gave.
rt::awaitable<Result<std::string>> Chats::prompt(std::string session_id, adapters::ContentBlocks content) {
  // Keeps this object alive across the suspensions below and is handed on to the title task.
  auto self = shared_from_this();
  SessionPtr session = get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);

  auto waiting = ports_.setups->wait(session_id);
  auto setup = co_await std::move(waiting);
  if (!setup.ok()) co_return internal(setup.error().to_string());

  // Lowered before the harness is touched: a bad reference never starts one.
  adapters::ContentBlocks lowered;
  if (text_and_images_only(content)) {
    // A copy, because `content` is still needed for the hints, the title seed and the log.
    lowered = content;
  } else {
    std::optional<file_references::ResolvedWorkspace> ws;
    // Resolved only when a file reference is present, so `ws` has a value whenever the loop below
    // reaches its dereference.
    if (has_file_reference(content)) {
      auto resolving = resolve_workspace(workspaces_, session);
      auto resolved = co_await std::move(resolving);
      if (!resolved.ok()) co_return resolved.error();
      ws = std::move(*resolved);
    }
    // Puts out exactly one block for each input block, in the same order. The hints below rely on
    // this, since they address `lowered` by positions in `content`. The first bad file reference
    // refuses the whole prompt.
    auto lower = [ws, content]() -> Result<adapters::ContentBlocks> {
      adapters::ContentBlocks out;
      out.reserve(content.size());
      for (const auto& b : content) {
        if (const auto* f = b.get_if<it::FileReferenceBlock>()) {
          auto file = file_references::validate_reference(*ws, f->workspace_path, f->path);
          if (!file.ok()) return invalid_params(file.error().message());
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
    Result<adapters::ContentBlocks> r = adapters::ContentBlocks{};
    if (ws) {
      auto lowering = rt::spawn_blocking(std::move(lower));
      auto done = co_await std::move(lowering);
      r = std::move(done);
    } else {
      r = lower();
    }
    if (!r.ok()) co_return r.error();
    lowered = std::move(*r);
  }

  auto bringing = launcher_->ensure_live(session_id, session);
  auto brought = co_await std::move(bringing);
  if (!brought.ok()) co_return brought.error();
  LiveAdapter live = std::move(*brought);

  // The hint goes into the lowered copy, so the log does not show it. With content of a text and a
  // chat reference, a hint for index 1 is appended to lowered[1], the text block made from that
  // reference.
  for (const auto& [index, hint] : hints_for(*ports_.collab, session, live, content))
    if (index < lowered.size())
      if (auto* t = std::get_if<it::TextBlock>(&lowered[index])) t->text += "\n\n" + hint;

  // What the rest needs of the content is taken now, so the content itself moves into the log: a huge
  // prompt is not held twice more.
  auto chat_refs = turns::chat_references_of(content);
  auto issue = turns::first_issue_link(content);
  // Taken from `content` rather than `lowered`, so text expanded from references does not end up
  // in the title.
  auto seed = turns::title_seed(content);

  // Declared outside the block because it is returned after the lock has been released.
  std::string turn_id;
  {
    // Held from sending until the message is logged, so no other holder of the turn lock can send
    // or log in between.
    auto turn = co_await session->hold_turn();
    if (live.handle->ended()) {
      // The harness died after the chat was brought up. Its event pump lets it go (it needs the turn for
      // that); then the chat comes up on a new harness, which gets the prompt.
      turn.unlock();
      // Until this completes, the ended harness may still be the chat's live adapter, so asking
      // for a live one earlier could yield the same dead one.
      auto retiring = Retirement::wait(live.retired);
      co_await std::move(retiring);
      auto again = launcher_->ensure_live(session_id, session);
      auto brought_again = co_await std::move(again);
      if (!brought_again.ok()) co_return brought_again.error();
      // Replaces the dead adapter for the send below and for the title task as well.
      live = std::move(*brought_again);
      auto held = co_await session->hold_turn();
      // The new lock moves into the outer guard, so it lasts to the end of the block just as on
      // the usual path.
      turn = std::move(held);
    }
    auto sending = live.adapter->prompt(live.handle, std::move(lowered));
    auto sent = co_await std::move(sending);
    // Leaving here releases the lock with nothing marked or logged.
    if (!sent.ok()) co_return adapter_err(sent.error());
    turn_id = std::move(*sent);
    mark_prompted(*this, session_id);
    auto logging = hub_->log_user_message(session_id, session, std::move(content));
    co_await std::move(logging);
  }

  auto resuming = ports_.collab->resume_reception(session_id);
  co_await std::move(resuming);
  turns::grant_chat_references(session_id, chat_refs, ports_.collab->chat_access());
  auto linking = hub_->link_first_issue(session_id, session, std::move(issue));
  co_await std::move(linking);

  // A chat that already has a title of its own keeps it. The task belongs to the chat's task
  // group, and the answer does not wait for it.
  if (seed && has_default_title(*session))
    session->tasks.spawn(ex_, title_task(self, session, live, session_id, std::move(*seed)));
  co_return turn_id;
}

// Plain steering is the case without references: nothing is lowered, and the text is sent and
// logged unchanged.
rt::awaitable<Result<void>> Chats::steer(std::string session_id, std::string text) {
  auto op = steer_with_file_references(std::move(session_id), std::move(text), {});
  auto r = co_await std::move(op);
  co_return r;
}

// References may be lowered twice: first without hints, which checks them before a harness is
// started and fixes what is logged, then with hints once the live adapter is known, which changes
// only what is sent.
rt::awaitable<Result<void>> Chats::steer_with_file_references(std::string session_id, std::string text,
                                                               adapters::ContentBlocks refs) {
  auto self = shared_from_this();
  SessionPtr session = get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);

  std::string to_send = text;
  adapters::ContentBlocks to_log{it::TextBlock{text}};
  std::optional<file_references::ResolvedWorkspace> ws;
  if (!refs.empty()) {
    if (has_file_reference(refs)) {
      auto resolving = resolve_workspace(workspaces_, session);
      auto resolved = co_await std::move(resolving);
      if (!resolved.ok()) co_return resolved.error();
      ws = std::move(*resolved);
    }
    // Passes copies of `text` and `refs`, because the second lowering starts again from the
    // originals.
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
    adapters::ContentBlocks hinted = refs;
    // Here the hints go into the chat reference blocks themselves, before lowering turns them into
    // text; prompt adds them to blocks already lowered.
    for (const auto& [index, hint] : hints)
      if (index < hinted.size())
        if (auto* c = hinted[index].get_if<it::ChatReferenceBlock>()) c->text += "\n\n" + hint;
    if (has_file_reference(hinted)) {
      auto resolving = resolve_workspace(workspaces_, session);
      auto resolved = co_await std::move(resolving);
      if (!resolved.ok()) co_return resolved.error();
      ws = std::move(*resolved);
    }
    auto lowering = lower_steer_blocking(ws, text, hinted);
    auto lowered = co_await std::move(lowering);
    // A failure here refuses the steering after the harness was brought up, but before anything
    // was sent to it.
    if (!lowered.ok()) co_return lowered.error();
    to_send = std::move(lowered->text);
  }

  {
    auto turn = co_await session->hold_turn();
    // The harness gets a single text block however many references there were; they are already
    // part of the lowered text.
    auto sending = live.adapter->steer(live.handle, adapters::ContentBlocks{it::TextBlock{std::move(to_send)}});
    auto sent = co_await std::move(sending);
    if (!sent.ok()) co_return adapter_err(sent.error());
    mark_prompted(*this, session_id);
    // Not moved, unlike in prompt: the grants and the issue link below still read `to_log`.
    auto logging = hub_->log_user_message(session_id, session, to_log);
    co_await std::move(logging);
  }

  auto resuming = ports_.collab->resume_reception(session_id);
  co_await std::move(resuming);
  turns::grant_chat_references(session_id, to_log, ports_.collab->chat_access());
  auto linking = hub_->link_first_issue(session_id, session, turns::first_issue_link(to_log));
  co_await std::move(linking);
  co_return ok();
}

// Does not take the turn lock, so a prompt or steering that holds it does not delay the interrupt.
// It never starts a harness either.
rt::awaitable<Result<void>> Chats::interrupt(std::string session_id, bool cancel_queued) {
  auto self = shared_from_this();
  SessionPtr session = get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);
  std::optional<LiveAdapter> live = session->live_copy();
  if (!live) {
    // Only to word the refusal: it reads whether the chat could be resumed.
    auto refuse = [self, session, session_id] { return self->table_->require_live(session, session_id); };
    auto refusing = rt::spawn_blocking(std::move(refuse));
    auto r = co_await std::move(refusing);
    if (!r.ok()) co_return r.error();
    // A harness may have come up since the first look; the interrupt then goes to that one instead
    // of being refused.
    live = std::move(*r);
  }
  auto interrupting = live->adapter->interrupt(live->handle, cancel_queued);
  auto done = co_await std::move(interrupting);
  if (!done.ok()) co_return adapter_err(done.error());
  co_return ok();
}

rt::awaitable<Result<void>> Chats::rewind(std::string session_id, std::string turn) {
  SessionPtr session = get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);
  // Never starts a harness: the running one goes back, or the call is refused.
  auto self = shared_from_this();
  // On the blocking pool because require_live reads the database.
  auto finding = rt::spawn_blocking([self, session, session_id] { return self->table_->require_live(session, session_id); });
  auto live = co_await std::move(finding);
  if (!live.ok()) co_return std::move(live).error();
  // `turn` is the caller's string, handed to the adapter as it is, not the lock guard that has
  // this name in prompt and steering.
  auto op = live->adapter->rewind(live->handle, std::move(turn));
  auto back = co_await std::move(op);
  if (!back.ok()) co_return adapter_err(back.error());
  co_return ok();
}

}  // namespace qz::engine
