#pragma once
// The stream-JSON lines exchanged with a Claude Code child: the three kinds of line written to it (user
// messages, control requests, successful control responses) and the sorting of every line it writes into
// one frame kind. Pure; reading and writing belong to the stdio tasks. Every written line is one compact
// JSON value: the CLI exits on a line that is not.

#include <string>
#include <string_view>
#include <variant>

#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::claude::control {

enum class FrameKind {
  system_init,
  task_notification,
  background_tasks_changed,
  system,  // any other system subtype, or none
  user,
  assistant,
  stream_event,
  result,
  rate_limit_event,
  control_request,
  control_response,
  control_cancel_request,
  other,
};

struct Frame {
  FrameKind kind = FrameKind::other;
  json::Value body;        // the whole object; for control_request the `request` value (null when absent)
  std::string request_id;  // the three control kinds
  std::string type;        // other: the `type` text
  // control_response: the answer on success, else the error text.
  bool success = false;
  std::string error;
};

// The member `key` of `v`, or null when `v` is no object or has no such member.
const json::Value* member(const json::Value& v, const char* key);

std::string encode_user_message(std::string_view uuid, json::Value content);
std::string encode_control_request(std::string_view request_id, json::Value request);
std::string encode_control_response_success(std::string_view request_id, json::Value response);

// Errors (kind parse): the JSON reader's message, or "frame has no \"type\": " + line, or the control
// kinds' "... with no request_id" texts.
Result<Frame> classify(std::string_view line);

}  // namespace qz::adapters::agents::claude::control
