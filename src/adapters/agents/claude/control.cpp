/*
 * Builds the JSON lines for the child and sorts the lines it writes back. The encoders wrap their
 * argument in an envelope and dump it; `classify` goes the other way, parsing one line and
 * choosing a kind from its `type`. The control kinds return early with their id copied out and,
 * where there is one, the inner payload as body, while the other kinds share the end of the
 * function, where the whole object becomes the body. No state is kept between calls.
 */
#include "adapters/agents/claude/control.hpp"

#include "support/json/json.hpp"
#include "support/json/writer.hpp"

namespace qz::adapters::agents::claude::control {

namespace {

// Moves the member out but leaves its key in `v` with a moved-from value, so `v` should not be
// read for that key again. An absent key gives null.
json::Value take(json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return json::Value();
  return std::move(*it);
}

}  // namespace

// The object check lets callers chain lookups on whatever an earlier one returned. The result
// points into `v` and lives only as long as that value stays in place.
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string encode_user_message(std::string_view uuid, json::Value content) {
  json::Value message = json::Value::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  json::Value f = json::Value::object();
  f["type"] = "user";
  f["message"] = std::move(message);
  f["uuid"] = std::string(uuid);
  return json::dump(f);
}

std::string encode_control_request(std::string_view request_id, json::Value request) {
  json::Value f = json::Value::object();
  f["type"] = "control_request";
  f["request_id"] = std::string(request_id);
  f["request"] = std::move(request);
  return json::dump(f);
}

// The id goes inside the inner `response`, not beside `type`; `classify` reads incoming control
// responses in the same shape.
std::string encode_control_response_success(std::string_view request_id, json::Value response) {
  json::Value inner = json::Value::object();
  inner["subtype"] = "success";
  inner["request_id"] = std::string(request_id);
  inner["response"] = std::move(response);
  json::Value f = json::Value::object();
  f["type"] = "control_response";
  f["response"] = std::move(inner);
  return json::dump(f);
}

Result<Frame> classify(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed.ok()) return std::move(parsed).error();
  json::Value v = std::move(parsed).value();
  // A line such as `42` or `[1]` is valid JSON but has no members, so it ends in the same error as
  // an object without a `type`.
  const json::Value* type = member(v, "type");
  if (type == nullptr || !type->is_string())
    return Error(ErrorKind::parse, "frame has no \"type\": " + std::string(line));
  const std::string t = type->get<std::string>();
  Frame f;
  // Points into `holder` rather than copying, so the id must be copied before `holder` changes. A
  // number as id counts as missing.
  auto request_id = [&](const json::Value& holder) -> const std::string* {
    const json::Value* id = member(holder, "request_id");
    return id != nullptr && id->is_string() ? id->get_ptr<const std::string*>() : nullptr;
  };
  if (t == "system") {
    const json::Value* sub = member(v, "subtype");
    const std::string s = sub != nullptr && sub->is_string() ? sub->get<std::string>() : std::string();
    f.kind = s == "init"                       ? FrameKind::system_init
             : s == "task_notification"        ? FrameKind::task_notification
             : s == "background_tasks_changed" ? FrameKind::background_tasks_changed
                                               : FrameKind::system;
  } else if (t == "user") {
    f.kind = FrameKind::user;
  } else if (t == "assistant") {
    f.kind = FrameKind::assistant;
  } else if (t == "stream_event") {
    f.kind = FrameKind::stream_event;
  } else if (t == "result") {
    f.kind = FrameKind::result;
  } else if (t == "rate_limit_event") {
    f.kind = FrameKind::rate_limit_event;
  } else if (t == "control_request") {
    const std::string* id = request_id(v);
    if (id == nullptr) return Error(ErrorKind::parse, "control_request with no request_id: " + std::string(line));
    f.kind = FrameKind::control_request;
    f.request_id = *id;
    f.body = take(v, "request");
    return f;
  } else if (t == "control_response") {
    // An absent `response` comes back as null, in which no id is found, so it is reported as a
    // missing request_id.
    json::Value response = take(v, "response");
    const std::string* id = request_id(response);
    if (id == nullptr) return Error(ErrorKind::parse, "control_response with no request_id: " + std::string(line));
    f.kind = FrameKind::control_response;
    f.request_id = *id;
    const json::Value* sub = member(response, "subtype");
    if (sub != nullptr && sub->is_string() && sub->get<std::string>() == "success") {
      f.success = true;
      f.body = take(response, "response");
    } else {
      const json::Value* err = member(response, "error");
      f.error = err != nullptr && err->is_string() ? err->get<std::string>() : "control_response with no error message";
    }
    return f;
  } else if (t == "control_cancel_request") {
    const std::string* id = request_id(v);
    if (id == nullptr) return Error(ErrorKind::parse, "control_cancel_request with no request_id");
    f.kind = FrameKind::control_cancel_request;
    f.request_id = *id;
    return f;
  } else {
    f.kind = FrameKind::other;
    f.type = t;
  }
  // `t` and `f.type` are copies, so moving the object away here leaves them intact.
  f.body = std::move(v);
  return f;
}

}  // namespace qz::adapters::agents::claude::control
