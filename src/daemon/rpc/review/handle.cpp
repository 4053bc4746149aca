// The review methods' table.

#include <array>
#include <string_view>

#include "daemon/rpc/review/frame.hpp"

namespace qz::rpc::review {

namespace {

struct Entry {
  std::string_view name;
  Method method;
};

constexpr std::array kMethods{
    Entry{"review.diff", diff},
    Entry{"review.send", send},
    Entry{"review.list", list},
    Entry{"review.queue", queue},
    Entry{"review.forward", forward},
    Entry{"review.dispatch", dispatch},
    Entry{"review.comment_add", comment_add},
    Entry{"review.comment_list", comment_list},
    Entry{"review.comment_delete", comment_delete},
    Entry{"session.set_reviewed", set_reviewed},
};

}  // namespace

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params) {
  for (const auto& entry : kMethods) {
    if (entry.name != method) continue;
    auto op = entry.method(ctx.engine, std::move(params));
    Outcome out = co_await std::move(op);
    co_return out;
  }
  co_return unknown_method(method);
}

}  // namespace qz::rpc::review
