/*
 * Parses the request lines a client sends and builds every line written back. Requests, replies
 * and error frames go through the JSON record reader and writer, while the pushed notifications
 * are assembled by hand, so that event and session text that is already JSON is copied in without
 * being parsed again. Those functions escape only the subscription id and the reason, and rely on
 * the caller for spliced text that is valid JSON on one line. A whole event line is
 * event_line_prefix followed by event_line_tail.
 */
#include "daemon/server/wire.hpp"

#include <charconv>

namespace qz::server {

namespace {

// `id` isn't declared as omitted when empty, so a missing id is written as null, unlike the
// optional members of Response.
struct ErrorFrame {
  std::optional<std::uint64_t> id;
  RpcError error;
};
QZ_JSON_RECORD(ErrorFrame, (id, error))

}  // namespace

Result<Request> read_request(std::string_view line) {
  // The text reader stops at the fourth element; the wire names the array's length instead. Only an array
  // is parsed twice.
  std::size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '[') return json::from_text<Request>(line);
  // [1,"m",{},0] has size 4 and is refused with "invalid length 4". Text that fails to parse falls
  // through, so its error comes from the text reader.
  if (auto v = json::parse(line); v.ok() && v->is_array() && v->size() > 3)
    return Error(ErrorKind::parse, "invalid length " + std::to_string(v->size()) + ", expected fewer elements in array");
  return json::from_text<Request>(line);
}

std::optional<std::uint64_t> request_id_of(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("id");
  // A negative number, a fraction or a string gives no id, and the error frame then carries null.
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string write_response(const Response& r) { return json::to_text(r); }

std::string error_frame_line(std::optional<std::uint64_t> id, std::int64_t code, std::string_view message) {
  return json::to_text(ErrorFrame{id, RpcError{code, std::string(message)}});
}

std::string json_string(std::string_view s) { return json::to_text(std::string(s)); }

std::string event_line_prefix(std::string_view subscription_id) {
  std::string out = R"({"method":"event","params":{"subscription_id":)";
  out += json_string(subscription_id);
  out += R"(,"seq":)";
  return out;
}

std::string event_line_tail(std::uint64_t seq, std::string_view event_json) {
  constexpr std::string_view kEventMember = R"(,"event":)";
  // The largest u64 has 20 digits, so the conversion can't run out of room and `ec` needs no
  // check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
  std::string out;
  out.reserve(static_cast<std::size_t>(end - digits) + kEventMember.size() + event_json.size() + 2);
  out.append(digits, end);
  out += kEventMember;
  out += event_json;
  out += "}}";
  return out;
}

std::string detached_line(std::string_view subscription_id, std::string_view reason) {
  std::string out = R"({"method":"detached","params":{"subscription_id":)";
  out += json_string(subscription_id);
  out += R"(,"reason":)";
  out += json_string(reason);
  out += "}}";
  return out;
}

std::string replay_line(std::string_view subscription_id, std::span<const std::string> event_jsons,
                        std::uint64_t high_water_seq) {
  // An estimate that saves reallocations, with one extra byte per event for its comma. If escapes
  // in the id make the line longer, the string just grows.
  std::size_t size = 96 + subscription_id.size();
  for (const auto& e : event_jsons) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  out += R"({"method":"replay","params":{"subscription_id":)";
  out += json_string(subscription_id);
  out += R"(,"events":[)";
  for (std::size_t i = 0; i < event_jsons.size(); ++i) {
    if (i) out += ',';
    out += event_jsons[i];
  }
  out += R"(],"high_water_seq":)";
  out += std::to_string(high_water_seq);
  out += "}}";
  return out;
}

std::string snapshot_line(std::string_view subscription_id, std::string_view session_json, std::uint64_t event_seq) {
  std::string out;
  out.reserve(96 + subscription_id.size() + session_json.size());
  out += R"({"method":"snapshot","params":{"subscription_id":)";
  out += json_string(subscription_id);
  out += R"(,"session":)";
  out += session_json;
  out += R"(,"event_seq":)";
  out += std::to_string(event_seq);
  out += "}}";
  return out;
}

}  // namespace qz::server
