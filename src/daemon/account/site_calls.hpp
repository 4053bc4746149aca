#pragma once
// The site exchanges of linking, unlinking and relay admission, shared by the daemon's account and by
// `qz login` / `qz logout` when no daemon runs.

#include <string>
#include <vector>

#include "daemon/account/identity.hpp"
#include "daemon/account/site.hpp"
#include "protocol/account.hpp"

namespace qz::account {

rt::awaitable<site::SiteResult<protocol::account::LinkStarted>> request_link(IdentityKey key, std::string origin,
                                                                             std::string label,
                                                                             std::vector<std::string> relays);
rt::awaitable<site::SiteResult<protocol::account::LinkPoll>> poll_link(IdentityKey key, std::string origin,
                                                                       std::string user_code);
rt::awaitable<site::SiteResult<json::Value>> request_unlink(IdentityKey key, std::string origin);

// The polling interval a link start asks for: 1 s for 0, at most 60 s.
std::chrono::seconds poll_interval(std::uint64_t interval_s);

}  // namespace qz::account
