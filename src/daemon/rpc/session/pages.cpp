// Reading what a chat did, page by page, and following it live: transcript pages, event-log pages and the
// connection's subscriptions.

#include <algorithm>
#include <memory>
#include <string>

#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/rpc/session/frame.hpp"
#include "protocol/params/session.hpp"

namespace qz::rpc::session {

namespace {

constexpr std::uint32_t kDefaultItems = 300;
// An event page's byte budget: the default, and the bounds a client's own budget is clamped to.
constexpr std::uint64_t kDefaultPageBytes = 512 * 1024;
constexpr std::uint64_t kMinPageBytes = 1024;
constexpr std::uint64_t kMaxPageBytes = 4 * 1024 * 1024;
constexpr std::int64_t kReadFailed = -32603;

}  // namespace

rt::awaitable<Outcome> items(RequestCtx ctx, pp::SessionItemsParams p) {
  auto engine = ctx.engine();
  std::string id = std::move(p.session_id);
  const auto before = p.before;
  const auto max = p.max_items.value_or(kDefaultItems);
  auto read = [engine, id, before, max]() -> Outcome {
    auto page = engine->chats().hub().snapshot_items(id, before, max);
    if (!page.ok()) return engine_failure(page.error());
    return Outcome(std::move(*page));
  };
  auto op = blocking(std::move(read));
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> events(RequestCtx ctx, pp::SessionEventsParams p) {
  auto engine = ctx.engine();
  std::string id = std::move(p.session_id);
  const std::uint64_t budget =
      p.max_bytes ? std::clamp<std::uint64_t>(*p.max_bytes, kMinPageBytes, kMaxPageBytes) : kDefaultPageBytes;
  const auto after = p.after_seq;
  const auto offset = p.offset;
  // The page's events are JSON text already: the reply carries them without a copy.
  auto answer = [](core::eventlog::EventPage& page) {
    std::string tail =
        "],\"next_offset\":" + std::to_string(page.next_offset) + ",\"more\":" + (page.more ? "true}" : "false}");
    return Outcome::text("{\"events\":[", std::make_shared<const Bytes>(std::move(page.events)), std::move(tail));
  };
  // A page of a modest budget that the page cache holds is read here: the hop to the pool and back costs
  // more than the read. Any other goes to the pool.
  if (budget <= kDefaultPageBytes) {
    if (auto page = engine->chats().hub().cached_events_page(id, after, offset, budget); page && page->ok())
      co_return answer(**page);
  }
  auto read = [engine, id, after, offset, budget, answer]() -> Outcome {
    auto page = engine->chats().hub().events_page(id, after, offset, budget);
    if (!page) return unknown_session(id);
    if (!page->ok()) return Outcome::fail(kReadFailed, page->error().to_string());
    return answer(**page);
  };
  auto op = blocking(std::move(read));
  Outcome out = co_await std::move(op);
  co_return out;
}

namespace {

Outcome attached(const Result<void>& r, std::string subscription_id) {
  if (!r.ok()) return engine_failure(r.error());
  json::Value out = json::Value::object();
  out["subscription_id"] = std::move(subscription_id);
  return out;
}

rt::awaitable<Outcome> attached_when_done(rt::awaitable<Result<void>> op, std::string subscription_id) {
  auto r = co_await std::move(op);
  co_return attached(r, std::move(subscription_id));
}

}  // namespace

Started attach(RequestCtx ctx, pp::SessionAttachParams p) {
  if (!ctx.conn) return Outcome::fail(kInternal, "connection closed while attaching subscription");
  const bool status_only = p.level && *p.level == "status";
  std::optional<std::uint64_t> tail;
  if (p.tail_items) tail = *p.tail_items;
  auto now_or_later = ctx.engine()->chats().hub().attach(p.session_id, p.subscription_id, p.since_seq, status_only,
                                                         tail, ctx.conn->conn_id, ctx.conn->tx);
  if (auto* now = std::get_if<Result<void>>(&now_or_later)) return attached(*now, std::move(p.subscription_id));
  return attached_when_done(std::move(std::get<rt::awaitable<Result<void>>>(now_or_later)),
                            std::move(p.subscription_id));
}

rt::awaitable<Outcome> detach(RequestCtx ctx, pp::SessionDetachParams p) {
  if (ctx.conn) ctx.engine()->chats().hub().detach(ctx.conn->conn_id, p.subscription_id);
  co_return json::Value::object();
}

}  // namespace qz::rpc::session
