#include "daemon/rpc/collab/reading.hpp"

#include "daemon/collab/directory/agents.hpp"
#include "daemon/collab/directory/attachment.hpp"
#include "daemon/collab/directory/chats.hpp"
#include "daemon/collab/directory/read.hpp"
#include "daemon/rpc/collab/answer.hpp"

namespace qz::rpc::collab {

rt::awaitable<Outcome> read_method(::qz::collab::PartsPtr parts, protocol::params::CollabReadParams p) {
  auto reading = ::qz::collab::read(std::move(parts), std::move(p));
  auto answer = co_await std::move(reading);
  co_return to_outcome(std::move(answer));
}

rt::awaitable<Outcome> transcript_method(::qz::collab::PartsPtr parts, protocol::params::CollabTranscriptParams p) {
  auto attaching = ::qz::collab::attachment(std::move(parts), std::move(p.session_id), std::move(p.reader));
  auto attached = co_await std::move(attaching);
  if (!attached.ok()) co_return refused(std::move(attached).error());
  json::Value out = json::Value::object();
  out["handle"] = attached->handle;
  out["session_id"] = attached->session_id;
  out["title"] = attached->title;
  out["agent_id"] = attached->agent_id;
  out["machine_name"] = attached->machine_name;
  out["text"] = std::move(attached->text);
  out["truncated"] = attached->truncated;
  co_return Outcome(std::move(out));
}

rt::awaitable<Outcome> chats_method(::qz::collab::PartsPtr parts, protocol::params::CollabChatsParams p) {
  auto listing = ::qz::collab::chats(std::move(parts), std::move(p));
  auto page = co_await std::move(listing);
  co_return to_outcome(std::move(page));
}

rt::awaitable<Outcome> agents_method(RequestCtx ctx, protocol::params::CollabAgentsParams p) {
  auto listing = ::qz::collab::agents(ctx.service<const ::qz::collab::Parts>(),
                                      ctx.service<harness_status::Detection>(), std::move(p));
  auto agents = co_await std::move(listing);
  co_return to_outcome(std::move(agents));
}

}  // namespace qz::rpc::collab
