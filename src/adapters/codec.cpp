/*
 * Outgoing messages are assembled here as JSON objects and incoming lines are sorted by the
 * members they carry. The encoders each build their own members and hand the object to `line`,
 * which alone decides about the version member and produces the text. `classify` goes the other
 * way: it parses a line, reads `id` and `method` first, and moves the larger values out only once
 * the kind is known. Both directions share `RequestId`, so an id the peer sent as text goes back
 * as text and a number as a number.
 */
#include "adapters/codec.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "support/json/json.hpp"
#include "support/json/writer.hpp"

namespace qz::adapters::codec {

std::optional<RequestId> RequestId::from_value(const json::Value& v) {
  if (v.is_string()) return RequestId(v.get<std::string>());
  // Unsigned values are left to the range check below: 9223372036854775807 still becomes an id,
  // while 9223372036854775808 gives none instead of wrapping to a negative number.
  if (v.is_number_integer() && !v.is_number_unsigned()) return RequestId(v.get<std::int64_t>());
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return RequestId(static_cast<std::int64_t>(u));
  }
  return std::nullopt;
}

std::string RequestId::display() const {
  if (is_number()) return std::to_string(number());
  return text();
}

json::Value RequestId::to_value() const {
  if (is_number()) return json::Value(number());
  return json::Value(text());
}

std::string Codec::encode_request(std::uint64_t id, std::string_view method, json::Value params) const {
  json::Value f = json::Value::object();
  f["id"] = id;
  f["method"] = std::string(method);
  f["params"] = std::move(params);
  return line(std::move(f));
}

std::string Codec::encode_response(const RequestId& id, json::Value result) const {
  json::Value f = json::Value::object();
  f["id"] = id.to_value();
  f["result"] = std::move(result);
  return line(std::move(f));
}

std::string Codec::encode_error_response(const RequestId& id, std::int64_t code, std::string_view message) const {
  json::Value err = json::Value::object();
  err["code"] = code;
  err["message"] = std::string(message);
  json::Value f = json::Value::object();
  f["id"] = id.to_value();
  f["error"] = std::move(err);
  return line(std::move(f));
}

std::string Codec::line(json::Value frame) const {
  if (!jsonrpc_) return json::dump(frame);
  if (!frame.is_object()) {
    // Every encoder builds an object; nothing a peer sends reaches here.
    std::fprintf(stderr, "encoders build JSON objects, got %s\n", json::dump(frame).c_str());
    std::abort();
  }
  // Built anew so that the version member is inserted before the frame's own. A frame that already
  // has a `jsonrpc` member overwrites the value set here.
  json::Value out = json::Value::object();
  out["jsonrpc"] = "2.0";
  for (auto& [k, v] : frame.items()) out[k] = std::move(v);
  return json::dump(out);
}

Result<Frame> classify(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed.ok()) return std::move(parsed).error();
  json::Value& v = *parsed;
  if (!v.is_object()) return Error(ErrorKind::parse, "frame is not a JSON object: " + std::string(line));

  // An id that `from_value` refuses counts as absent, so {"id":null,"method":"x"} becomes a
  // notification, not an error.
  std::optional<RequestId> id;
  if (auto it = v.find("id"); it != v.end()) id = RequestId::from_value(*it);
  std::optional<std::string> method;
  if (auto it = v.find("method"); it != v.end() && it->is_string()) method = it->get<std::string>();

  // Moves the member out of the parsed value, so take each key only once. A member that is present
  // but null comes back as a null value, not as none.
  auto take = [&](const char* key) -> std::optional<json::Value> {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    return std::move(*it);
  };

  if (method) {
    json::Value params = take("params").value_or(json::Value());
    if (id) return Frame(Request{std::move(*id), std::move(*method), std::move(params)});
    return Frame(Notification{std::move(*method), std::move(params)});
  }
  // Reached also when `method` is present but not a string. Nothing requires exactly one of the
  // two members: {"id":1} gives a response with neither.
  if (id) {
    auto result = take("result");
    auto error = take("error");
    return Frame(Response{std::move(*id), std::move(result), std::move(error)});
  }
  return Error(ErrorKind::parse, "frame has neither id nor method: " + std::string(line));
}

}  // namespace qz::adapters::codec
