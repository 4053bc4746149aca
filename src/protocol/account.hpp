#pragma once
// The account link's records: account.json with its users, the account site's answers to the link, poll
// and heartbeat requests, and the `account.status` answer. The site's answers are read leniently: unknown
// keys are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json/json.hpp"

namespace qz::protocol::account {

struct AccountUser {
  std::string id;  // the user's id at the site
  std::string name;
  std::string email;
  bool operator==(const AccountUser&) const = default;
};
QZ_JSON_RECORD(AccountUser, (id, name, email), .defaulted("name", "email"))

// The content of account.json.
struct AccountFile {
  std::string site_origin;
  std::vector<AccountUser> users;
  std::uint64_t linked_at_ms = 0;
  bool operator==(const AccountFile&) const = default;
};
QZ_JSON_RECORD(AccountFile, (site_origin, users, linked_at_ms))

inline constexpr std::uint64_t kDefaultPollIntervalS = 5;

// The answer to a link request.
struct LinkStarted {
  std::string user_code;
  std::string verification_url;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t interval_s = kDefaultPollIntervalS;  // seconds between polls
  bool operator==(const LinkStarted&) const = default;
};
QZ_JSON_RECORD(LinkStarted, (user_code, verification_url, expires_at_ms, interval_s), .defaulted("interval_s"))

// The answer to a link poll, tagged by `status`.
struct LinkPending {
  bool operator==(const LinkPending&) const = default;
};
QZ_JSON_RECORD(LinkPending, (), .kind("pending"))

// The user who approved the link, under `user`.
struct LinkApproved {
  AccountUser user;
  bool operator==(const LinkApproved&) const = default;
};
QZ_JSON_RECORD(LinkApproved, (user), .kind("approved"))

struct LinkExpired {
  bool operator==(const LinkExpired&) const = default;
};
QZ_JSON_RECORD(LinkExpired, (), .kind("expired"))

struct LinkDenied {
  bool operator==(const LinkDenied&) const = default;
};
QZ_JSON_RECORD(LinkDenied, (), .kind("denied"))

struct LinkPoll : std::variant<LinkPending, LinkApproved, LinkExpired, LinkDenied> {
  using variant::variant;
};
QZ_JSON_TAGGED_BY(LinkPoll, "status")

// A user under whose account the site still lists this machine.
struct LinkedUser {
  std::string user_id;
  bool operator==(const LinkedUser&) const = default;
};
QZ_JSON_RECORD(LinkedUser, (user_id))

// The answer to a heartbeat.
struct Heartbeat {
  std::vector<LinkedUser> linked;
  std::optional<bool> relay;              // whether the relay admits this machine; none: no verdict
  std::vector<json::Value> push_devices;  // read one by one by the account service
  bool operator==(const Heartbeat&) const = default;
};
QZ_JSON_RECORD(Heartbeat, (linked, relay, push_devices), .defaulted("push_devices"))

// A link that waits for the user's confirmation.
struct AccountPending {
  std::string user_code;
  std::string verification_url;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const AccountPending&) const = default;
};
QZ_JSON_RECORD(AccountPending, (user_code, verification_url, expires_at_ms))

// The `account.status` answer: always all seven keys. `qz login` reads it back needing only `linked`.
struct AccountStatus {
  bool linked = false;
  std::vector<AccountUser> users;
  std::string site_origin;
  std::optional<std::string> endpoint_id;  // this machine's P2P endpoint id, when it has a P2P key
  bool p2p = false;
  std::optional<AccountPending> pending;
  std::optional<std::string> last_error;
  bool operator==(const AccountStatus&) const = default;
};
QZ_JSON_RECORD(AccountStatus, (linked, users, site_origin, endpoint_id, p2p, pending, last_error),
               .defaulted("users", "site_origin", "p2p"))

}  // namespace qz::protocol::account

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::account::AccountUser)
QZ_JSON_SHARED_CODECS(qz::protocol::account::AccountFile)
QZ_JSON_SHARED_CODECS(qz::protocol::account::LinkStarted)
QZ_JSON_SHARED_CODECS(qz::protocol::account::LinkPoll)
QZ_JSON_SHARED_CODECS(qz::protocol::account::LinkedUser)
QZ_JSON_SHARED_CODECS(qz::protocol::account::Heartbeat)
QZ_JSON_SHARED_CODECS(qz::protocol::account::AccountPending)
QZ_JSON_SHARED_CODECS(qz::protocol::account::AccountStatus)
