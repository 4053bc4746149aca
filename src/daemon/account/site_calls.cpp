/*
 * Builds the JSON bodies for linking, polling and unlinking and sends each through the signed
 * POST, which reads the answer into the result type. Starting a link yields an answer, and
 * poll_link then asks about it by user code.
 */
#include "daemon/account/site_calls.hpp"

#include <algorithm>

namespace qz::account {

namespace pa = protocol::account;

rt::awaitable<site::SiteResult<pa::LinkStarted>> request_link(IdentityKey key, std::string origin, std::string label,
                                                              std::vector<std::string> relays) {
  json::Value body = json::Value::object();
  body["label"] = std::move(label);
  body["relays"] = json::Value::array();
  // relays is an array even when the list is empty.
  for (auto& r : relays) body["relays"].push_back(std::move(r));
  co_return co_await site::signed_post<pa::LinkStarted>(std::move(origin), "/api/machines/link", std::move(key),
                                                        std::move(body));
}

rt::awaitable<site::SiteResult<pa::LinkPoll>> poll_link(IdentityKey key, std::string origin, std::string user_code) {
  json::Value body = json::Value::object();
  body["user_code"] = std::move(user_code);
  co_return co_await site::signed_post<pa::LinkPoll>(std::move(origin), "/api/machines/link/poll", std::move(key),
                                                     std::move(body));
}

rt::awaitable<site::SiteResult<json::Value>> request_unlink(IdentityKey key, std::string origin) {
  // The body is empty because the signed headers already name the machine.
  co_return co_await site::signed_post<json::Value>(std::move(origin), "/api/machines/unlink", std::move(key),
                                                    json::Value::object());
}

std::chrono::seconds poll_interval(std::uint64_t interval_s) {
  if (interval_s == 0) return std::chrono::seconds(1);
  // Capped while still unsigned, so a huge value cannot overflow the seconds type: 15 stays 15, 90
  // becomes 60.
  return std::chrono::seconds(std::min<std::uint64_t>(interval_s, 60));
}

}  // namespace qz::account
