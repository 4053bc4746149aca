#include "daemon/wire/frames.hpp"

namespace qz::wire {

namespace {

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
  if (auto v = json::parse(line); v.ok() && v->is_array() && v->size() > 3)
    return Error(ErrorKind::parse, "invalid length " + std::to_string(v->size()) + ", expected fewer elements in array");
  return json::from_text<Request>(line);
}

std::optional<std::uint64_t> request_id_of(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("id");
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string write_response(const Response& r) { return json::to_text(r); }

std::string error_frame_line(std::optional<std::uint64_t> id, std::int64_t code, std::string_view message) {
  return json::to_text(ErrorFrame{id, RpcError{code, std::string(message)}});
}

std::string json_string(std::string_view s) { return json::to_text(std::string(s)); }

}  // namespace qz::wire
