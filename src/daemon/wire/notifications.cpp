/*
 * Builds each pushed line by joining fixed JSON text around values already serialised. Ids and
 * reasons pass through json_string, which quotes them; event and session texts go in verbatim, so
 * each must already be one complete JSON value. The separate halves of a line are valid JSON only
 * once joined in order.
 */
#include "daemon/wire/notifications.hpp"

#include <charconv>
#include <memory>

#include "daemon/wire/frames.hpp"

namespace qz::wire {

std::string event_line_prefix(std::string_view subscription_id) {
  std::string out = R"({"method":"event","params":{"subscription_id":)";
  out += json_string(subscription_id);
  out += R"(,"seq":)";
  return out;
}

// For seq 7 and event {"a":1} this gives 7,"event":{"a":1}}}, where the last two braces close
// params and the whole line.
std::string event_line_tail(std::uint64_t seq, std::string_view event_json) {
  constexpr std::string_view kEventMember = R"(,"event":)";
  // A 64-bit seq has at most 20 digits, so to_chars cannot run out of room and ec goes unread.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
  std::string out;
  out.reserve(static_cast<std::size_t>(end - digits) + kEventMember.size() + event_json.size() + 2);
  out.append(digits, end);
  out += kEventMember;
  out += event_json;
  out += std::string_view("}}");
  return out;
}

text::SharedText share_event(std::uint64_t seq, std::string_view event_json) {
  return std::make_shared<const std::string>(event_line_tail(seq, event_json));
}

std::string detached_line(std::string_view subscription_id, std::string_view reason) {
  std::string out = R"({"method":"detached","params":{"subscription_id":)";
  out += json_string(subscription_id);
  out += R"(,"reason":)";
  out += json_string(reason);
  out += "}}";
  return out;
}

std::string replay_line(std::string_view subscription_id, std::span<const std::string_view> event_jsons,
                        std::uint64_t high_water_seq) {
  // Only a reservation: 96 bytes stand for the fixed text and number, plus one comma per event. An
  // id lengthened by escaping just makes the string grow.
  std::size_t size = 96 + subscription_id.size();
  for (const auto& e : event_jsons) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  out += replay_line_head(subscription_id);
  for (std::size_t i = 0; i < event_jsons.size(); ++i) {
    // The comma goes before every event but the first, so an empty span leaves a valid empty
    // array.
    if (i) out += ',';
    out += event_jsons[i];
  }
  out += replay_line_tail(high_water_seq);
  return out;
}

std::string replay_line_head(std::string_view subscription_id) {
  std::string out = R"({"method":"replay","params":{"subscription_id":)";
  out += json_string(subscription_id);
  out += R"(,"events":[)";
  return out;
}

std::string replay_line_tail(std::uint64_t high_water_seq) {
  std::string out = R"(],"high_water_seq":)";
  out += std::to_string(high_water_seq);
  out += "}}";
  return out;
}

std::string snapshot_line(std::string_view subscription_id, std::string_view session_json, std::uint64_t event_seq) {
  std::string out;
  out.reserve(96 + subscription_id.size() + session_json.size());
  begin_snapshot_line(out, subscription_id);
  out += session_json;
  end_snapshot_line(out, event_seq);
  return out;
}

// Appends without clearing out; the caller must add the session's JSON before calling
// end_snapshot_line.
void begin_snapshot_line(std::string& out, std::string_view subscription_id) {
  out += R"({"method":"snapshot","params":{"subscription_id":)";
  out += json_string(subscription_id);
  out += R"(,"session":)";
}

void end_snapshot_line(std::string& out, std::uint64_t event_seq) {
  out += R"(,"event_seq":)";
  out += std::to_string(event_seq);
  out += "}}";
}

}  // namespace qz::wire
