#pragma once
// Parameter records of the `account.` and `slack.` methods and of `push.register` and `push.unregister`;
// every record refuses keys it does not declare.

#include <optional>
#include <string>

#include "protocol/params/one_text.hpp"
#include "support/json/codec.hpp"

namespace qz::protocol::params {

struct AccountLinkStartParams {
  std::optional<std::string> label;  // none or blank: the machine's host label
};
QZ_JSON_RECORD(AccountLinkStartParams, (label), .closed())

struct PushRegisterParams {
  std::string device_id;
  std::string platform;
  std::string grant;
  std::string device_pubkey;
  std::string label;
  std::string host_id;
};
QZ_JSON_RECORD(PushRegisterParams, (device_id, platform, grant, device_pubkey, label, host_id), .closed())

QZ_ONE_TEXT_RECORD(PushUnregisterParams, device_id)

struct SlackSetParams {
  std::string bot_token;
  std::string user_id;
  std::string team;
  std::optional<std::string> machine;  // none: the host's own name
};
QZ_JSON_RECORD(SlackSetParams, (bot_token, user_id, team, machine), .closed())

}  // namespace qz::protocol::params

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_READER(qz::protocol::params::AccountLinkStartParams)
QZ_JSON_SHARED_READER(qz::protocol::params::PushRegisterParams)
QZ_JSON_SHARED_READER(qz::protocol::params::PushUnregisterParams)
QZ_JSON_SHARED_READER(qz::protocol::params::SlackSetParams)
